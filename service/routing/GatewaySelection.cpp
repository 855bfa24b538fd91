/*
 * Chooses the gateway that carries a call and books the call on it. SelectGatewayForCarriers
 * gathers the gateways of the best-priority carriers into pool_ and marks each with its group
 * label and blocked state. Under the selection-settings lock it then tries the advanced path:
 * AdvancedFilter computes ASR, ACD and signal-level classes and narrows filtered_ rank by rank,
 * and AdvancedChoice picks from what remains. If advanced selection is off, outside its daily
 * window or finds nothing, BasicSelection ranks all of pool_ by free channels, then optionally by
 * extra channels. Both paths prefer, among equal scores, the gateway selected longest ago.
 */
#include "service/routing/GatewaySelection.h"

#include <algorithm>
#include <ctime>

namespace cv::routing {

using channels::BookingKind;
using channels::CGWObj;

namespace {

// The last rank position the filter loop in AdvancedFilter visits; a criterion ranked above it is
// never applied.
constexpr int kLastFilterRank = 4;

SQualityFigures OwnFigures(const CGWObj& gateway) {
  return {.window_full = gateway.window_full,
          .calls_in_window = gateway.calls_in_window,
          .asr = gateway.asr,
          .acd = gateway.acd};
}

// Same fields as OwnFigures, taken from a VoIP profile's per-gateway statistics when profile-based
// routing finds the gateway in the profile.
SQualityFigures ProfileFigures(const channels::CVoIPGWObj& gateway) {
  return {.window_full = gateway.window_full,
          .calls_in_window = gateway.calls_in_window,
          .asr = gateway.asr,
          .acd = gateway.acd};
}

// Fewer calls than the minimum with a zero figure count as no figure, as does a window
// that has not filled yet.
bool WithoutStatistics(const SQualityFigures& figures, double figure,
                       const SGatewaySelectionSettings& settings) {
  // With the default minimum of 6, a full window with 6 calls and a figure of 0 counts as no
  // statistics. 7 calls with 0, or 6 calls with ASR 40, give a real figure.
  return !figures.window_full || (static_cast<std::int64_t>(figures.calls_in_window) <=
                                      settings.MinOutgoingCallsForPriorityRouting &&
                                  figure == 0.0);
}

}  // namespace

SGatewaySelectionSettings SGatewaySelectionSettings::From(const app::SSettings& settings) {
  return {.GeneralRoutingStrategy = settings.GeneralRoutingStrategy,
          .EnableAdvancedRouting = settings.EnableAdvancedRouting,
          .AdditionalQueryOrder = settings.AdditionalQueryOrder,
          .ActivateDayTimeSpecificPriority = settings.ActivateDayTimeSpecificPriority,
          .StartTime = settings.StartTime,
          .StopTime = settings.StopTime,
          .EnableVoIPProfileBasedRouting = settings.EnableVoIPProfileBasedRouting,
          .VoIPProfileName = settings.VoIPProfileName,
          .MinOutgoingCallsForPriorityRouting = settings.MinOutgoingCallsForPriorityRouting,
          .AcdFirstLow = settings.AcdFirstLow,
          .AcdFirstHigh = settings.AcdFirstHigh,
          .AcdSecondHigh = settings.AcdSecondHigh,
          .RssiMin = settings.RssiMin,
          .RssiWorse = settings.RssiWorse,
          .RssiAverage = settings.RssiAverage,
          .RssiBest = settings.RssiBest,
          .AddFreePeltaChan = settings.AddFreePeltaChan};
}

// ---- Score and quality arithmetic ------------------------------------------------------

std::uint32_t ChannelShare(std::int32_t count, std::int32_t permitted) {
  // Guards the division and makes a count of zero or less score 0. Example: 3 free of 4 permitted
  // gives 0.75, so 75.
  if (permitted < 1 || count < 1) {
    return 0;
  }
  // A count above permitted is capped at 100; the float product is truncated, so 1 of 3 gives 33
  // and 1 of 200 gives 0.
  const float share = std::min(static_cast<float>(count) / static_cast<float>(permitted), 1.0f);
  return static_cast<std::uint32_t>(share * 100.0f);
}

std::int64_t FreeChannelScore(const CGWObj& gateway, std::int32_t strategy) {
  // A negative free count scores 0 under either strategy; strategy 1 gives a percentage, any other
  // strategy the count itself.
  const std::int32_t free = std::max(gateway.free, 0);
  return strategy == 1 ? ChannelShare(free, gateway.permitted) : free;
}

std::int64_t ExtraChannelScore(const CGWObj& gateway, std::int32_t strategy) {
  return strategy == 1 ? ChannelShare(gateway.extra_channels, gateway.permitted)
                       : gateway.extra_channels;
}

int AsrClass(const SQualityFigures& figures, const SGatewaySelectionSettings& settings) {
  // Missing statistics give class 9, the class keep_best keeps for ASR, so such gateways compete
  // with those above 90 %.
  if (WithoutStatistics(figures, figures.asr, settings)) {
    return 9;
  }
  for (int i = 0; i < 10; ++i) {
    // ASR 35 fails 10, 20 and 30 and passes 40, giving class 3; ASR 0 with statistics gives class
    // 0.
    if (figures.asr <= 10.0 * (i + 1)) {
      return i;
    }
  }
  // Reached only for an ASR above 100.
  return 9;
}

double AcdClass(const SQualityFigures& figures, const SGatewaySelectionSettings& settings,
                bool ascending) {
  if (WithoutStatistics(figures, figures.acd, settings)) {
    // Missing statistics give the value keep_best keeps: with ascending order it keeps the lowest
    // value, 0, otherwise the highest, 1.
    return ascending ? 0.0 : 1.0;
  }
  // ACD is in seconds and the bands are in minutes. 300 s is 5 minutes, inside 0 to 6 with the
  // defaults, giving 0; 420 s gives 1.
  const double minutes = figures.acd / 60.0;
  return settings.AcdFirstLow <= minutes && minutes <= settings.AcdFirstHigh ? 0.0 : 1.0;
}

std::optional<int> RssiClass(std::int32_t level, const SGatewaySelectionSettings& settings) {
  // Every band starts at RssiMin and the first upper bound that holds wins. With the defaults, a
  // level of 5 gives 0, 9 gives 1 and 20 gives 2, while 1 or 40 give nothing.
  const std::int32_t bounds[] = {settings.RssiWorse, settings.RssiAverage, settings.RssiBest};
  for (int i = 0; i < 3; ++i) {
    if (settings.RssiMin <= level && level <= bounds[i]) {
      return i;
    }
  }
  return std::nullopt;
}

// ---- The selector ----------------------------------------------------------------------

struct CGatewaySelector::Selection {
  // Seconds since the epoch, read once per selection; used as the booking time and as the starting
  // tie bound in BasicSelection.
  std::int64_t now = 0;
  // Whether customer routing was on when this selection started.
  bool customer_variant = false;
  bool exempt = false;  // the customer's channel limit is neither checked nor counted
  channels::SCustomerInfo* customer = nullptr;  // nullptr: not in the customer table
  std::uint32_t customer_id = 0;
  // Refer to settings_ and order_, so a Selection is valid only while settings_mutex_ is held.
  const SGatewaySelectionSettings& settings;
  const SPriorityOrder& order;
};

CGatewaySelector::CGatewaySelector(SGatewaySelectionSettings settings, SGatewaySelectorLinks links)
    : model_(links.model),
      customer_routing_(links.customer_routing),
      clock_(links.clock),
      log_(links.logger) {
  ApplySettings(std::move(settings));
}

bool CGatewaySelector::ApplySettings(SGatewaySelectionSettings settings) {
  // Parsed before locking, so the selection-settings lock is held only for the assignments.
  SPriorityOrder order = ParsePriorityOrder(settings.AdditionalQueryOrder);
  const bool possible = order.advancedPossible();
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
  order_ = order;
  return possible;
}

SGatewaySelectionSettings CGatewaySelector::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

SPriorityOrder CGatewaySelector::priorityOrder() const {
  std::lock_guard lock(settings_mutex_);
  return order_;
}

std::optional<SSelectedGateway> CGatewaySelector::SelectGatewayForCarriers(
    const IRoutingLookups& data, std::span<const SCarrierPrefixInfo> carriers,
    const GroupMap& groups, std::uint32_t customer_id, int position) {
  // Only the carriers of the best priority supply candidates.
  pool_.clear();
  if (carriers.empty()) {
    return std::nullopt;
  }
  // The first row's priority is treated as the best one; any row with another priority is skipped
  // wherever it appears.
  const std::int32_t priority = carriers.front().Priority;
  for (const SCarrierPrefixInfo& row : carriers) {
    if (row.Priority != priority) {
      continue;
    }
    // A carrier the model does not know contributes nothing. A carrier listed in two rows of that
    // priority adds its gateways twice.
    if (const channels::CLAINObj* carrier = model_.FindCarrier(row.LAIN, row.SubId)) {
      for (const auto& gateway : carrier->gateways()) {
        pool_.push_back({.gateway = gateway.get()});
      }
    }
  }
  // With no candidates the call returns before any lock is taken.
  if (pool_.empty()) {
    return std::nullopt;
  }

  for (Candidate& candidate : pool_) {
    const auto group = groups.find(candidate.gateway->group_id);
    // A gateway whose group is absent from groups gets no label, which makes it unreachable for
    // both passes.
    candidate.label = group != groups.end() ? &group->second : nullptr;
    candidate.blocked = data.IsBlocked(candidate.gateway->serial_number);
  }

  // Read before the selection-settings lock is taken, keeping the lock order set for this class.
  const bool customer_variant = customer_routing_.enabled();
  const std::int64_t now = clock_.secondsSinceEpoch();

  // Held to the end of the selection, since Selection refers to settings_ and order_.
  std::lock_guard lock(settings_mutex_);
  Selection selection{.now = now,
                      .customer_variant = customer_variant,
                      .exempt = position == 1,
                      .customer_id = customer_id,
                      .settings = settings_,
                      .order = order_};
  // A customer missing from the table leaves customer null. That makes every candidate ineligible,
  // so only the extra-channel pass can select.
  if (customer_variant) {
    const auto found = model_.customers().find(customer_id);
    selection.customer = found != model_.customers().end() ? &found->second : nullptr;
  }

  // Advanced selection needs the setting, a criterion in the order and, when day-time priority is
  // on, the daily window. When it chooses nothing, basic selection runs over the whole pool_.
  if (settings_.EnableAdvancedRouting != 0 && order_.advancedPossible() && AdvancedAllowed(now)) {
    AdvancedFilter(selection);
    if (auto chosen = AdvancedChoice(selection)) {
      return chosen;
    }
  }
  return BasicSelection(selection);
}

bool CGatewaySelector::AdvancedAllowed(std::int64_t now) const {
  return settings_.ActivateDayTimeSpecificPriority == 0 ||
         InsideDailyWindow(now, settings_.StartTime, settings_.StopTime);
}

// Example: with MaxOverlapChannels 4 and ChannelsInUse 4, a customer gateway is ineligible unless
// position was 1. Without customer routing, only reachability and the gateway's maximum count.
bool CGatewaySelector::Eligible(const Selection& selection, const Candidate& candidate) const {
  if (!Reachable(candidate)) {
    return false;
  }
  const CGWObj& gateway = *candidate.gateway;
  // A gateway whose calls in progress reach its maximum takes no more calls, whatever its free
  // count.
  if (static_cast<std::int64_t>(model_.CallsInProgress(gateway.gateway_id)) >= gateway.maximum) {
    return false;
  }
  if (!selection.customer_variant) {
    return true;
  }
  const channels::SCustomerInfo* customer = selection.customer;
  if (customer == nullptr || gateway.customer_id != selection.customer_id) {
    return false;
  }
  return selection.exempt || customer->ChannelsInUse < customer->MaxOverlapChannels;
}

void CGatewaySelector::AdvancedFilter(const Selection& selection) {
  const SGatewaySelectionSettings& settings = selection.settings;
  const SPriorityOrder& order = selection.order;
  filtered_.clear();
  asr_list_.clear();
  acd_list_.clear();
  rssi_list_.clear();

  const bool voip = settings.EnableVoIPProfileBasedRouting != 0;
  const channels::CVoIPProfileObj* profile = nullptr;
  if (voip) {
    // When the profile is not found, gateways use their own figures. If the order names only RSSI,
    // the branch below then skips all of them, so basic selection decides.
    profile = model_.FindVoipProfile(settings.VoIPProfileName);
    if (profile != nullptr) {
      log_.logf("[DBG] Advanced priority based on VoIP profile enable. Selected VoIP Profile <%s>.",
                app::LogSafe(profile->profile_name).c_str());
    } else if (order.use_asr || order.use_acd) {
      log_.log(
          "[ERR] VoIP Profile statistics not found. Selecting gateway based on gsm statistics.");
    }
  }

  for (std::size_t i = 0; i < pool_.size(); ++i) {
    const Candidate& candidate = pool_[i];
    CGWObj& gateway = *candidate.gateway;
    // Advanced selection considers only gateways reporting at least one free channel.
    if (gateway.free <= 0 || !Eligible(selection, candidate)) {
      continue;
    }
    // Cleared before the checks below, so only gateways that enter filtered_ carry the mark that
    // AdvancedChoice turns into the selection mark.
    gateway.voip_routing_mark = false;
    SQualityFigures figures;
    bool own_statistics = true;
    if (voip && profile != nullptr) {
      const auto found = profile->gateways.find(gateway.serial_number);
      // With a profile, a gateway absent from it is dropped from advanced selection.
      if (found == profile->gateways.end()) {
        continue;
      }
      figures = ProfileFigures(*found->second);
      own_statistics = false;
    } else if (voip && !order.use_asr && !order.use_acd) {
      continue;
    } else {
      figures = OwnFigures(gateway);
    }
    gateway.voip_routing_mark = voip;
    // filtered_ and the quality lists hold indexes into pool_.
    filtered_.push_back(i);
    if (order.use_asr) {
      asr_list_.push_back({i, static_cast<double>(AsrClass(figures, settings))});
    }
    if (order.use_acd) {
      acd_list_.push_back({i, AcdClass(figures, settings, order.acd_ascending)});
    }
    // Gateways measured by a profile, or whose level lies outside every band, get no RSSI entry,
    // so applying the RSSI rank drops them.
    if (order.use_rssi && own_statistics) {
      if (const auto level = RssiClass(gateway.signal_level, settings)) {
        rssi_list_.push_back({i, *level});
      }
    }
  }

  const auto by_value = [](const auto& a, const auto& b) { return a.value < b.value; };
  // Stable sorts keep pool_ order among equal values, and keep_best keeps that order within a
  // class.
  std::stable_sort(asr_list_.begin(), asr_list_.end(), by_value);
  std::stable_sort(acd_list_.begin(), acd_list_.end(), by_value);
  std::stable_sort(rssi_list_.begin(), rssi_list_.end(), by_value);

  // Keeps the candidates of the best class of one list, in the list's order, and drops the
  // others from every list.
  kept_.assign(pool_.size(), 0);
  // Example: ASR values 3, 9, 9 with highest set keep the two class-9 candidates. Their entries
  // survive in the other lists, and the class-3 one is dropped from all three. An empty list
  // empties filtered_, so AdvancedChoice finds nothing.
  const auto keep_best = [&](const auto& list, bool highest) {
    std::fill(kept_.begin(), kept_.end(), 0);
    filtered_.clear();
    if (!list.empty()) {
      const auto best = highest ? list.back().value : list.front().value;
      for (const auto& entry : list) {
        if (entry.value == best) {
          filtered_.push_back(entry.candidate);
          kept_[entry.candidate] = 1;
        }
      }
    }
    const auto dropped = [&](const auto& entry) { return kept_[entry.candidate] == 0; };
    std::erase_if(asr_list_, dropped);
    std::erase_if(acd_list_, dropped);
    std::erase_if(rssi_list_, dropped);
  };

  // Each rank applies the criterion placed there; a rank no criterion holds is skipped until
  // last_rank, where the loop ends. Example: ASR at 0 and RSSI at 1 first keep the best ASR class,
  // then the best signal class among those. If no criterion is applied, filtered_ keeps every
  // gateway added above.
  for (int rank = 0; rank <= kLastFilterRank; ++rank) {
    if (rank == order.asr_rank) {
      keep_best(asr_list_, true);
    } else if (rank == order.acd_rank) {
      keep_best(acd_list_, !order.acd_ascending);
    } else if (rank == order.rssi_rank) {
      keep_best(rssi_list_, true);
    } else if (rank >= order.last_rank) {
      break;
    } else {
      continue;
    }
    // Once one or no candidate is left, later criteria are not applied.
    if (filtered_.size() < 2) {
      break;
    }
  }
}

std::optional<SSelectedGateway> CGatewaySelector::AdvancedChoice(const Selection& selection) {
  const std::int32_t strategy = selection.settings.GeneralRoutingStrategy;
  const Candidate* best = nullptr;
  std::int64_t best_score = 0;
  for (const std::size_t i : filtered_) {
    const Candidate& candidate = pool_[i];
    if (candidate.gateway->free < 1 || !Eligible(selection, candidate)) {
      continue;
    }
    const std::int64_t score = FreeChannelScore(*candidate.gateway, strategy);
    // With >=, a later candidate of equal score replaces an earlier one; the next pass then
    // settles ties by age.
    if (best == nullptr || score >= best_score) {
      best = &candidate;
      best_score = score;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  // Among equal scores the one selected longest ago.
  for (const std::size_t i : filtered_) {
    const Candidate& candidate = pool_[i];
    if (&candidate == best || !Eligible(selection, candidate) ||
        FreeChannelScore(*candidate.gateway, strategy) != best_score) {
      continue;
    }
    // Example: scores 50, 75, 75 with last_selected 100, 200, 150. The first pass keeps the third;
    // the second has 200, which is not older, so the third stays.
    if (candidate.gateway->last_selected < best->gateway->last_selected) {
      best = &candidate;
    }
  }

  CGWObj& gateway = *best->gateway;
  // Booked before the log below, which reads the gateway's free count after booking.
  model_.BookSelection(gateway, BookingKind::Advanced, selection.now);
  // The mark set in AdvancedFilter becomes the selection mark only while profile-based routing is
  // on.
  if (selection.settings.EnableVoIPProfileBasedRouting != 0 && gateway.voip_routing_mark) {
    gateway.voip_routing_mark = false;
    gateway.voip_selection_mark = true;
  }
  // customer is non-null here, since in the customer variant Eligible rejects every candidate when
  // it is null.
  if (selection.customer_variant && !selection.exempt) {
    ++selection.customer->ChannelsInUse;
  }
  log_.logf(
      "[DBG] GW from Group [%u] selected based on advanced priority(current free channels = %u) "
      ": %s, %s",
      gateway.group_id, static_cast<unsigned>(std::max(gateway.free, 0)),
      app::LogSafe(gateway.serial_number).c_str(), gateway.ip_address.c_str());
  return Result(*best);
}

std::optional<SSelectedGateway> CGatewaySelector::BasicSelection(const Selection& selection) {
  const std::int32_t strategy = selection.settings.GeneralRoutingStrategy;
  const Candidate* best = nullptr;
  std::int64_t best_score = 0;
  // Starting at score 0 and now, a candidate with score 0 wins only through the tie test. With
  // strategy 1, 1 free of 200 permitted scores 0 but still wins if selected before now, while a
  // gateway with no free channel never wins.
  std::int64_t best_selected = selection.now;

  // Free-channel pass: the highest score; on a tie the one selected longest ago.
  for (const Candidate& candidate : pool_) {
    if (!Eligible(selection, candidate)) {
      continue;
    }
    const CGWObj& gateway = *candidate.gateway;
    const std::int64_t score = FreeChannelScore(gateway, strategy);
    if (score > best_score ||
        (score == best_score && gateway.free >= 1 && gateway.last_selected < best_selected)) {
      best = &candidate;
      best_score = score;
      best_selected = gateway.last_selected;
    }
  }

  // Extra-channel pass: gateways that report no free channel but may take extra calls.
  bool extra = false;
  // Runs only when the free-channel pass found nothing, so best_score is still 0 and best_selected
  // still now. Candidates need only be reachable here.
  if (best == nullptr && selection.settings.AddFreePeltaChan != 0) {
    for (const Candidate& candidate : pool_) {
      if (!Reachable(candidate)) {
        continue;
      }
      const CGWObj& gateway = *candidate.gateway;
      const std::int64_t score = ExtraChannelScore(gateway, strategy);
      if (score > best_score || (score == best_score && gateway.extra_channels != 0 &&
                                 gateway.last_selected < best_selected)) {
        best = &candidate;
        best_score = score;
        best_selected = gateway.last_selected;
      }
    }
    // Records which pass won, choosing the booking kind and the score shown in the log.
    extra = best != nullptr;
  }
  if (best == nullptr) {
    return std::nullopt;
  }

  CGWObj& gateway = *best->gateway;
  if (extra) {
    model_.BookSelection(gateway, BookingKind::ExtraChannel, selection.now);
  } else {
    const bool had_free = gateway.free > 0;
    model_.BookSelection(gateway, BookingKind::FreeChannel, selection.now);
    if (had_free && selection.customer_variant && !selection.exempt) {
      ++selection.customer->ChannelsInUse;
    }
  }
  // Recomputed after booking for the log. With strategy 1 it logs 100 minus the share as usage, so
  // a share of 30 appears as 70 %.
  const std::int64_t after =
      extra ? ExtraChannelScore(gateway, strategy) : FreeChannelScore(gateway, strategy);
  if (strategy == 1) {
    log_.logf(
        "[DBG] GW from Group [%u] selected only based on channel usage(current channel usage = "
        "%u%%) : %s, %s",
        gateway.group_id, static_cast<unsigned>(100 - after),
        app::LogSafe(gateway.serial_number).c_str(), gateway.ip_address.c_str());
  } else {
    log_.logf(
        "[DBG] GW from Group [%u] selected only based on free channels(current count = %u) : "
        "%s, %s",
        gateway.group_id, static_cast<unsigned>(after), app::LogSafe(gateway.serial_number).c_str(),
        gateway.ip_address.c_str());
  }
  return Result(*best);
}

// label is dereferenced directly. Every path here picks a reachable candidate, whose label is
// non-null.
SSelectedGateway CGatewaySelector::Result(const Candidate& candidate) const {
  const CGWObj& gateway = *candidate.gateway;
  return {.ip_address = gateway.ip_address,
          .response_address = gateway.response_address,
          .lain = gateway.lain,
          .sub_id = gateway.sub_id,
          .serial_number = gateway.serial_number,
          .label = *candidate.label};
}

}  // namespace cv::routing
