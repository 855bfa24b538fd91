#pragma once

// What the channel-info server tells the gateway list view and the main window. The main
// window and the web administration implement it; every call comes from the channel-info
// thread, some with the channel-model lock held, so an implementation only copies what it
// needs and posts it to its own thread (never takes the channel-model lock here, never
// blocks).

#include <cstdint>
#include <string_view>

#include "app/AlarmMail.h"
#include "service/channels/ChannelModel.h"

namespace cv::channels {

// An alarm for the alarm mail (AlarmRequest): fixed fields, texts cut at 254 characters.
using app::MakeAlarmRecord;
using app::SAlarmRecord;

class IChannelEvents {
 public:
  virtual ~IChannelEvents() = default;

  // ServerStartResult (27232) to the main window: (0, 1) when binding the socket failed.
  virtual void serverStartResult(int wparam, int lparam) = 0;
  // GatewayAppeared (27332): the first datagram of a serial not in the known-gateway list.
  virtual void gatewayAppeared(std::string_view serial) = 0;
  // GatewayDown (27331): a known gateway was silent longer than the timeout.
  virtual void gatewayDown(std::string_view serial) = 0;
  // ChannelRefresh (27329) to the gateway list view: one gateway's figures.
  virtual void channelRefresh(const CViewRefreshObj& gateway) = 0;
  // ChannelRefresh (27329) to the main window: the totals of the changed carrier.
  virtual void carrierRefresh(const CLainRefreshObj& carrier) = 0;
  // GatewayBad (27334): exclude the gateway from routing for low ACD/ASR.
  virtual void gatewayBad(std::string_view serial) = 0;
  // ReduceRequest (27341): the gateway's channels were reduced to the percentage.
  virtual void reduceRequest(std::string_view serial, double percent) = 0;
  // RestoreRequest (27342): the gateway uses all channels again.
  virtual void restoreRequest(std::string_view serial) = 0;
  // VoIPProfileAppeared (27340): the first statistic record of a VoIP profile name.
  virtual void voipProfileAppeared(std::string_view profile_name) = 0;
  // AlarmRequest (4235) to the main window; only sent when alarm mail is on.
  virtual void alarmRequest(const SAlarmRecord& alarm) = 0;
};

// Nobody listens (a server without view or main window, benchmarks).
class NoChannelEvents final : public IChannelEvents {
 public:
  void serverStartResult(int, int) override {}
  void gatewayAppeared(std::string_view) override {}
  void gatewayDown(std::string_view) override {}
  void channelRefresh(const CViewRefreshObj&) override {}
  void carrierRefresh(const CLainRefreshObj&) override {}
  void gatewayBad(std::string_view) override {}
  void reduceRequest(std::string_view, double) override {}
  void restoreRequest(std::string_view) override {}
  void voipProfileAppeared(std::string_view) override {}
  void alarmRequest(const SAlarmRecord&) override {}
};

}  // namespace cv::channels
