/*
 * Turns each statistic record of a carrier or VoIP gateway object into a sliding window of
 * cumulative counters and derives ASR, ACD and a signal level from it, then folds the carrier
 * objects of one gateway into a single SGatewayQuality. ApplyCarrierSample and ApplyVoipSample
 * copy the record into a sample and share ApplyWindow, which keeps the window, detects counter
 * restarts and updates calls_in_window, asr and acd on the object. GatewayQuality reads only what
 * those calls left on the objects: history, window_full, asr, acd, signal_level and
 * threshold_state.
 */
#include "service/channels/ChannelQuality.h"

#include <ctime>

namespace cv::channels {

namespace {

// Steps shared by carrier and VoIP samples: window, restart, calls, ASR and ACD. Indexes
// name the fields of the history.
template <std::size_t Fields, class Object>
void ApplyWindow(Object& object, const typename StatisticsHistory<Fields>::Sample& sample,
                 std::size_t attempts, std::size_t first, std::size_t second, std::size_t seconds,
                 std::int32_t min_calls, bool& restarted) {
  auto& history = object.history;
  // The oldest sample is dropped before the restart test, so a full window is compared against the
  // sample that becomes its new oldest; reaching the limit marks the window full until a restart
  // clears it.
  if (history.size() >= kStatisticsWindow) {
    history.dropOldest();
    object.window_full = true;
  }
  restarted = false;
  if (!history.empty()) {
    const auto& oldest = history.oldest();
    // Any cumulative counter below the oldest one means the gateway counted from zero again; the
    // window then begins anew from this sample alone and stops being full.
    restarted = sample[attempts] < oldest[attempts] || sample[second] < oldest[second] ||
                sample[first] < oldest[first] || sample[seconds] < oldest[seconds];
  }
  if (restarted) {
    history.restart(sample);
    object.window_full = false;
  } else {
    history.push(sample);
  }
  const std::uint32_t calls = history.difference(attempts);
  object.calls_in_window = calls;
  // ASR and ACD are recomputed only from a full window holding more than min_calls attempts (a
  // negative min_calls counts as 0); otherwise the object keeps its previous figures. Example: 100
  // attempts, 15 + 5 unconnected and 4000 connected seconds give ASR (1 - 20/100) * 100 = 80 and
  // ACD 4000 / 80 = 50.
  if (calls > static_cast<std::uint32_t>(min_calls < 0 ? 0 : min_calls) && object.window_full) {
    const float unconnected = static_cast<float>(history.difference(first)) +
                              static_cast<float>(history.difference(second));
    const float total = static_cast<float>(calls);
    object.asr = (1.0f - unconnected / total) * 100.0f;
    // With every attempt unconnected ACD would divide by zero, so it keeps its earlier value.
    if (total != unconnected) {
      object.acd = static_cast<float>(history.difference(seconds)) / (total - unconnected);
    }
  }
}

}  // namespace

std::int32_t SignalLevel(std::uint32_t level_1, std::uint32_t level_2) {
  // Only values 1 to 31 count as levels; the mean uses integer division, so 21 and 10 give 15.
  std::int32_t level = (level_2 == 0 || level_2 > 31) ? 0 : static_cast<std::int32_t>(level_2);
  if (level_1 >= 1 && level_1 <= 31) {
    level = (static_cast<std::int32_t>(level_1) + level) / 2;
  }
  return level;
}

void ApplyCarrierSample(CGWObj& gateway, const StatisticRecordView& record,
                        std::string_view ip_address, std::int64_t now, std::int32_t min_calls) {
  gateway.ip_address.assign(ip_address);
  gateway.last_report = now;
  StatisticsHistory<kCarrierSampleFields>::Sample sample{};
  // Routed calls come from the object's own count, not from the record, and take no part in the
  // restart test.
  sample[kRoutedCalls] = static_cast<std::uint32_t>(gateway.routed_calls);
  sample[kCallAttempts] = record.call_attempts;
  sample[kCounterA] = record.counter_a;
  sample[kUnconnectedFirst] = record.unconnected_first;
  sample[kCounterC] = record.counter_c;
  sample[kUnconnectedSecond] = record.unconnected_second;
  sample[kConnectedSeconds] = record.connected_seconds;
  // A restart is judged on the gateway's own counters; routed calls start again at 0.
  bool restarted = false;
  ApplyWindow<kCarrierSampleFields>(gateway, sample, kCallAttempts, kUnconnectedFirst,
                                    kUnconnectedSecond, kConnectedSeconds, min_calls, restarted);
  // ApplyWindow restarted the history with the old routed count; resetting it to 0 and restarting
  // again makes the new window start from 0 routed calls.
  if (restarted) {
    gateway.routed_calls = 0;
    sample[kRoutedCalls] = 0;
    gateway.history.restart(sample);
  }
  gateway.signal_level = SignalLevel(record.signal_level_1, record.signal_level_2);
  // State 2 means figures from a full window with enough calls; state 1 means ASR or ACD still
  // hold values while the window is not full or holds too few calls; state 0 means no figures yet.
  if (gateway.window_full && gateway.calls_in_window > static_cast<std::uint32_t>(min_calls)) {
    gateway.threshold_state = 2;
  } else if (gateway.asr != 0.0 || gateway.acd != 0.0) {
    gateway.threshold_state = 1;
  } else {
    gateway.threshold_state = 0;
  }
}

void ApplyVoipSample(CVoIPGWObj& gateway, const StatisticRecordView& record,
                     std::string_view ip_address, std::int64_t now, std::int32_t min_calls) {
  gateway.ip_address.assign(ip_address);
  gateway.last_report = now;
  StatisticsHistory<kVoipSampleFields>::Sample sample{};
  sample[kVoipCallAttempts] = record.call_attempts;
  sample[kVoipCounterA] = record.counter_a;
  sample[kVoipUnconnectedFirst] = record.unconnected_first;
  sample[kVoipCounterC] = record.counter_c;
  sample[kVoipUnconnectedSecond] = record.unconnected_second;
  sample[kVoipConnectedSeconds] = record.connected_seconds;
  bool restarted = false;
  ApplyWindow<kVoipSampleFields>(gateway, sample, kVoipCallAttempts, kVoipUnconnectedFirst,
                                 kVoipUnconnectedSecond, kVoipConnectedSeconds, min_calls,
                                 restarted);
  // The VoIP values are copied as they arrive, not windowed.
  gateway.packets_lost = record.packets_lost;
  gateway.jitter = record.jitter;
  gateway.round_trip_delay = record.round_trip_delay;
  gateway.further_voip_value = record.further_voip_value;
}

SGatewayQuality GatewayQuality(ChannelModel::GatewayIndex::const_iterator begin,
                               ChannelModel::GatewayIndex::const_iterator end,
                               std::int32_t min_calls) {
  SGatewayQuality out;
  // m is the per-object minimum of attempts; it is compared with attempts summed over the objects
  // seen so far, so with min_calls 10 the bar after three objects is 30.
  const std::uint64_t m = min_calls < 0 ? 0 : static_cast<std::uint64_t>(min_calls);
  double asr_sum = 0.0;
  double acd_sum = 0.0;
  std::size_t counted = 0;
  std::int64_t level_sum = 0;
  std::int64_t level_count = 0;
  for (auto it = begin; it != end; ++it) {
    const CGWObj& gateway = *it->second;
    if (out.first == nullptr) {
      out.first = &gateway;
    }
    out.last = &gateway;
    ++out.objects;
    const auto& history = gateway.history;
    if (!history.empty()) {
      out.attempts += history.difference(kCallAttempts);
      out.unconnected_first += history.difference(kUnconnectedFirst);
      out.unconnected_second += history.difference(kUnconnectedSecond);
      out.connected_seconds += history.difference(kConnectedSeconds);
      out.routed_calls += history.difference(kRoutedCalls);
      // The unconnected total and the ASR below use the running sums, so each qualifying object
      // overwrites the aggregate with figures covering itself and every object before it.
      const std::uint64_t unconnected = out.unconnected_first + out.unconnected_second;
      // size > kStatisticsWindow - 1 asks for this object's history to hold at least
      // kStatisticsWindow samples.
      if (m * out.objects < out.attempts && history.size() > kStatisticsWindow - 1) {
        out.asr =
            (1.0 - static_cast<double>(unconnected) / static_cast<double>(out.attempts)) * 100.0;
        if (out.attempts != unconnected) {
          out.acd = static_cast<double>(out.connected_seconds) /
                    static_cast<double>(out.attempts - unconnected);
        }
      }
      // While the summed attempts stay at or below the bar, each object with both ASR and ACD
      // nonzero adds its own figures toward a plain mean.
      if (m * out.objects >= out.attempts && gateway.asr != 0.0 && gateway.acd != 0.0) {
        asr_sum += gateway.asr;
        acd_sum += gateway.acd;
        ++counted;
      }
    }
    if (gateway.window_full) {
      out.statistics_valid = true;
    }
    if (gateway.signal_level != 0) {
      level_sum += gateway.signal_level;
      ++level_count;
    }
  }
  // The fallback mean applies when the final totals stay at or below the bar; if any object lacked
  // figures, ASR and ACD become 0 rather than a mean over part of the objects, so three objects
  // with two counted give 0.
  if (out.objects > 0 && m * out.objects >= out.attempts && asr_sum != 0.0 && acd_sum != 0.0) {
    const bool all = counted == out.objects;
    out.asr = all ? asr_sum / static_cast<double>(counted) : 0.0;
    out.acd = all ? acd_sum / static_cast<double>(counted) : 0.0;
  }
  // Objects reporting level 0 are left out of the integer mean.
  out.signal_level = level_count > 0 ? static_cast<std::int32_t>(level_sum / level_count) : 0;
  out.threshold_state = out.last != nullptr && out.last->threshold_state == 1;
  return out;
}

}  // namespace cv::channels
