#pragma once

// Gateway selection: which gateway channel object of the channel model carries a call,
// among the gateways that report the call's carriers.
//
// Two strategies: basic selection ranks the candidates by free channels (or by their free
// share of the permitted channels) and prefers the one selected longest ago on a tie;
// advanced selection first narrows the candidates by quality classes (ASR, ACD, signal
// level, optionally from a VoIP profile's statistics) and then ranks the best ones the
// same way. With customer prefix routing only the gateways of the given customer take
// part, within the customer's channel limit unless the call is exempt from it.
//
// Runs on the routing service thread with the channel-model lock held by the caller. Lock
// order: channel-model lock, then the selection-settings lock of this object; the
// customer-routing lock is taken (and released) before the selection-settings lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/DailyWindow.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/PriorityOrder.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/routing/RoutingLookups.h"

namespace cv::routing {

// The settings gateway selection reads (keys of section "Settings").
struct SGatewaySelectionSettings {
  std::int32_t GeneralRoutingStrategy = 1;  // 1: by channel usage; otherwise by free channels
  std::int32_t EnableAdvancedRouting = 0;
  std::string AdditionalQueryOrder{};
  std::int32_t ActivateDayTimeSpecificPriority = 0;
  std::int64_t StartTime = 0;  // only the local time of day counts
  std::int64_t StopTime = 0;
  std::int32_t EnableVoIPProfileBasedRouting = 0;
  std::string VoIPProfileName{};
  std::int32_t MinOutgoingCallsForPriorityRouting = 6;
  std::int32_t AcdFirstLow = 0;  // minutes
  std::int32_t AcdFirstHigh = 6;
  std::int32_t AcdSecondHigh = 12;
  std::int32_t RssiMin = 2;
  std::int32_t RssiWorse = 7;
  std::int32_t RssiAverage = 11;
  std::int32_t RssiBest = 31;
  std::int32_t AddFreePeltaChan = 0;  // not 0: the extra-channel pass runs

  static SGatewaySelectionSettings From(const app::SSettings& settings);
};

// ---- Score and quality arithmetic ----------------------------------------------------

// A channel count as a percentage of the permitted channels: 0 when either is below 1,
// else min(count / permitted, 1) x 100 in single precision, truncated.
std::uint32_t ChannelShare(std::int32_t count, std::int32_t permitted);
// Score of the free-channel passes: the free share with strategy 1, else the free count
// (negative free counts as 0).
std::int64_t FreeChannelScore(const channels::CGWObj& gateway, std::int32_t strategy);
// Score of the extra-channel pass: the extra channels, as a share with strategy 1.
std::int64_t ExtraChannelScore(const channels::CGWObj& gateway, std::int32_t strategy);

// Window figures of a gateway channel object or of a VoIP profile's gateway.
struct SQualityFigures {
  bool window_full = false;
  std::uint32_t calls_in_window = 0;
  double asr = 0.0;  // percent
  double acd = 0.0;  // seconds
};
// ASR class 0 to 9 (9 = above 90 % and also "no statistics").
int AsrClass(const SQualityFigures& figures, const SGatewaySelectionSettings& settings);
// ACD value 0 (inside the first band) or 1; without statistics 0 when ascending, else 1.
double AcdClass(const SQualityFigures& figures, const SGatewaySelectionSettings& settings,
                bool ascending);
// Signal-level class 0 to 2, or nothing for a level outside every band.
std::optional<int> RssiClass(std::int32_t level, const SGatewaySelectionSettings& settings);

// The selection's daily window (StartTime to StopTime).
using cv::InsideDailyWindow;

// ---- The selector ----------------------------------------------------------------------

struct SGatewaySelectorLinks {
  channels::ChannelModel& model;
  CustomerRoutingSwitch& customer_routing;
  const Clock& clock;
  app::Logger logger = app::Logger();
};

class CGatewaySelector final : public IGatewaySelector {
 public:
  CGatewaySelector(SGatewaySelectionSettings settings, SGatewaySelectorLinks links);

  CGatewaySelector(const CGatewaySelector&) = delete;
  CGatewaySelector& operator=(const CGatewaySelector&) = delete;

  // Any thread (the main window's settings dialogs): replaces the settings under the
  // selection-settings lock and parses the priority order again. Returns whether advanced
  // selection is possible (at least one quality criterion named).
  bool ApplySettings(SGatewaySelectionSettings settings);
  SGatewaySelectionSettings settings() const;
  SPriorityOrder priorityOrder() const;

  // Takes the carrier rows of the first row's priority, collects the gateways that report
  // them and chooses one; books the call on it. Caller holds the channel-model lock.
  // `position` 1 exempts the call from the customer's channel limit.
  std::optional<SSelectedGateway> SelectGatewayForCarriers(
      const IRoutingLookups& data, std::span<const SCarrierPrefixInfo> carriers,
      const GroupMap& groups, std::uint32_t customer_id, int position) override;

 private:
  struct Candidate {
    channels::CGWObj* gateway = nullptr;
    const std::string* label = nullptr;  // its group's label; nullptr: group not allowed
    bool blocked = false;
  };
  template <class Value>
  struct QualityEntry {
    std::size_t candidate = 0;  // index into pool_
    Value value{};
  };
  // What one selection works with.
  struct Selection;

  bool Reachable(const Candidate& candidate) const {
    return candidate.label != nullptr && !candidate.blocked;
  }
  bool Eligible(const Selection& selection, const Candidate& candidate) const;
  bool AdvancedAllowed(std::int64_t now) const;
  void AdvancedFilter(const Selection& selection);
  std::optional<SSelectedGateway> AdvancedChoice(const Selection& selection);
  std::optional<SSelectedGateway> BasicSelection(const Selection& selection);
  SSelectedGateway Result(const Candidate& candidate) const;

  channels::ChannelModel& model_;
  CustomerRoutingSwitch& customer_routing_;
  const Clock& clock_;
  app::Logger log_;

  mutable std::mutex settings_mutex_;   // the selection-settings lock
  SGatewaySelectionSettings settings_;  // guarded by settings_mutex_
  SPriorityOrder order_;                // guarded by settings_mutex_

  // Working storage of the selecting thread, kept between calls to spare allocations.
  std::vector<Candidate> pool_;
  std::vector<std::size_t> filtered_;
  std::vector<QualityEntry<double>> asr_list_;
  std::vector<QualityEntry<double>> acd_list_;
  std::vector<QualityEntry<int>> rssi_list_;
  std::vector<char> kept_;
};

}  // namespace cv::routing
