#pragma once

// Quality figures from the gateways' cumulative call counters: the sliding windows of 60
// samples, ASR (percent), ACD (seconds), the signal level, the per-gateway aggregate and
// the daily window of the threshold checks. Pure computations over the model's objects;
// callers hold the channel-model lock.

#include <cstdint>
#include <string_view>

#include "platform/DailyWindow.h"
#include "service/channels/ChannelInfoDatagram.h"
#include "service/channels/ChannelModel.h"

namespace cv::channels {

// Level 2 counts (0 or above 31 as 0); a level 1 between 1 and 31 is averaged in.
std::int32_t SignalLevel(std::uint32_t level_1, std::uint32_t level_2);

// Applies one statistic record to a gateway channel object: the window (restart when a
// counter went back), calls in window, ASR and ACD when more than min_calls attempts lie
// in a full window, and the signal level.
void ApplyCarrierSample(CGWObj& gateway, const StatisticRecordView& record,
                        std::string_view ip_address, std::int64_t now, std::int32_t min_calls);

// The same for a VoIP gateway object (no routed calls, no signal level; the VoIP values of
// the record are stored).
void ApplyVoipSample(CVoIPGWObj& gateway, const StatisticRecordView& record,
                     std::string_view ip_address, std::int64_t now, std::int32_t min_calls);

// The quality of one gateway over all its carrier objects.
struct SGatewayQuality {
  double asr = 0.0;
  double acd = 0.0;  // seconds
  std::int32_t signal_level = 0;
  std::uint64_t attempts = 0;  // summed window differences
  std::uint64_t unconnected_first = 0;
  std::uint64_t unconnected_second = 0;
  std::uint64_t connected_seconds = 0;
  std::uint64_t routed_calls = 0;
  bool statistics_valid = false;  // some object has a full window
  bool threshold_state = false;   // the last object's figures came from a partial window
  std::size_t objects = 0;
  const CGWObj* first = nullptr;
  const CGWObj* last = nullptr;
};

SGatewayQuality GatewayQuality(ChannelModel::GatewayIndex::const_iterator begin,
                               ChannelModel::GatewayIndex::const_iterator end,
                               std::int32_t min_calls);

// The thresholds' daily window follows the same rule as the selection's.
using cv::InsideDailyWindow;

}  // namespace cv::channels
