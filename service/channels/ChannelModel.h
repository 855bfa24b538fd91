#pragma once

// The channel model: the in-memory picture of every gateway's channels per carrier
// (LAIN:SubId), fed by the channel-info server, read by gateway selection (which books its
// calls into it) and by the gateway list view.
//
// Locks (process-wide order; the same order is written next to every lock of this folder):
//   1. the channel-model lock (ChannelModel::mutex(), re-entrant for its holder) is taken
//      first; it guards carriers, gateway objects, the gateway index, the call counters,
//      the customer table and the VoIP profile statistics;
//   2. under it a thread may take the customer-routing lock, the active-call table lock,
//      the statistics-settings lock, the Sub Id priority lock or the channel-info server's
//      database lock;
//   3. the known-gateway lock is taken last (inside threshold checks), and no path takes
//      the channel-model lock while it holds the known-gateway lock;
//   4. the global iMNP lock is taken with none of these held.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cv::channels {

inline constexpr std::size_t kStatisticsWindow = 60;

// Cumulative counters of the latest statistic records, oldest first, at most 60 samples.
template <std::size_t Fields>
class StatisticsHistory {
 public:
  using Sample = std::array<std::uint32_t, Fields>;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Sample& oldest() const { return samples_[head_]; }
  const Sample& newest() const { return samples_[(head_ + count_ - 1) % kStatisticsWindow]; }
  void dropOldest() {
    head_ = static_cast<std::uint8_t>((head_ + 1) % kStatisticsWindow);
    --count_;
  }
  void push(const Sample& sample) {
    samples_[(head_ + count_) % kStatisticsWindow] = sample;
    ++count_;
    restarted_ = false;
  }
  // The counters restarted: the new sample alone, whose values count in full.
  void restart(const Sample& sample) {
    head_ = 0;
    count_ = 0;
    push(sample);
    restarted_ = true;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
    restarted_ = false;
  }
  // Newest minus oldest; right after a restart the newest value itself.
  std::uint32_t difference(std::size_t field) const {
    if (count_ == 0) {
      return 0;
    }
    return restarted_ ? newest()[field] : newest()[field] - oldest()[field];
  }

 private:
  std::array<Sample, kStatisticsWindow> samples_{};
  std::uint8_t head_ = 0;
  std::uint8_t count_ = 0;
  bool restarted_ = false;
};

// Fields of a gateway channel object's history.
enum CarrierSample : std::size_t {
  kRoutedCalls,
  kCallAttempts,
  kCounterA,
  kUnconnectedFirst,
  kCounterC,
  kUnconnectedSecond,
  kConnectedSeconds,
  kCarrierSampleFields
};
// Fields of a VoIP gateway object's history.
enum VoipSample : std::size_t {
  kVoipCallAttempts,
  kVoipCounterA,
  kVoipUnconnectedFirst,
  kVoipCounterC,
  kVoipUnconnectedSecond,
  kVoipConnectedSeconds,
  kVoipSampleFields
};

class CLAINObj;

// 1 January 1970 12:00 local time: "never selected".
std::int64_t NeverSelectedTime();

// One gateway and carrier.
struct CGWObj {
  std::string ip_address;        // sender of the latest record
  std::string response_address;  // RadiusResponseIpAddr
  std::string lain;
  std::string serial_number;
  std::uint32_t gateway_id = 0;  // 0: not in the database, not in the gateway index
  std::int32_t extra_channels = 0;
  std::uint32_t calls_in_window = 0;
  std::int32_t gateway_wide_active = 0;
  std::int32_t gateway_wide_free = 0;
  std::int32_t reported_free = 0;
  std::int32_t routed_calls = 0;
  std::uint32_t group_id = 1;
  std::uint32_t customer_id = 1;
  double asr = 0.0;  // percent
  double acd = 0.0;  // seconds
  std::int32_t signal_level = 0;
  std::int32_t sub_id = 0;
  bool removed = false;
  bool voip_routing_mark = false;
  bool voip_selection_mark = false;
  std::int64_t last_selected = NeverSelectedTime();
  std::int64_t last_report = 0;
  StatisticsHistory<kCarrierSampleFields> history;
  bool window_full = false;
  std::int32_t channels = 0;
  std::int32_t free = 0;  // what routing may use; never below 0 after an update
  std::int32_t free_as_reported = 0;
  std::int32_t active = 0;
  std::int32_t permitted = 0;
  double reduction = 100.0;  // percent
  std::int32_t maximum = 32;
  int threshold_state = 0;  // 0 no figures, 1 figures from a window not full, 2 full window
  CLAINObj* carrier = nullptr;
};

// One carrier (LAIN:SubId) and the gateways that report it, in order of first report.
class CLAINObj {
 public:
  CLAINObj(std::string_view technology, std::string_view lain, std::int32_t sub_id);

  const std::string& technology() const { return technology_; }
  const std::string& lain() const { return lain_; }
  std::int32_t subId() const { return sub_id_; }
  const std::vector<std::unique_ptr<CGWObj>>& gateways() const { return gateways_; }

  // Serial compared case-insensitively on at most 16 characters, with or without "QSN".
  CGWObj* findGateway(std::string_view serial) const;
  CGWObj& append(std::unique_ptr<CGWObj> gateway);
  // Takes the object out of the list; returns it.
  std::unique_ptr<CGWObj> remove(CGWObj& gateway);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::string technology_;
  std::string lain_;
  std::int32_t sub_id_;
  std::vector<std::unique_ptr<CGWObj>> gateways_;
  // Lower-case serial (16 characters at most) -> object; the list above stays the order.
  std::unordered_map<std::string, CGWObj*, KeyHash, std::equal_to<>> by_serial_;
};

// A customer of customer-prefix routing.
struct SCustomerInfo {
  std::uint32_t CustomerId = 0;
  std::string CustomerName{};
  std::string CustomerPrefix{};
  std::uint32_t MaxOverlapChannels = 0;
  std::string PriorityOrder{};  // customer ids separated by ","
  std::uint32_t ChannelsInUse = 0;
};
using CustomerMap = std::unordered_map<std::uint32_t, SCustomerInfo>;

// Calls that selection booked on a gateway, and the active total it reported last.
struct SGatewayCallCounters {
  std::uint32_t calls_in_progress = 0;
  std::int32_t active_total = 0;
};

// Statistics of one gateway for one VoIP profile.
struct CVoIPGWObj {
  std::string serial_number;
  std::string ip_address;
  std::int64_t last_report = 0;
  StatisticsHistory<kVoipSampleFields> history;
  bool window_full = false;
  std::uint32_t calls_in_window = 0;
  double asr = 0.0;
  double acd = 0.0;
  std::uint32_t packets_lost = 0;
  std::uint32_t jitter = 0;
  std::uint32_t round_trip_delay = 0;
  std::uint32_t further_voip_value = 0;
};

// One VoIP profile and its gateways by serial number.
struct CVoIPProfileObj {
  std::string technology;
  std::string profile_name;  // at most 12 characters
  std::map<std::string, std::unique_ptr<CVoIPGWObj>, std::less<>> gateways;
};

// Fixed-width texts of the refresh records: cut and NUL-terminated.
template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}

// One gateway's figures for the gateway list view (ChannelRefresh).
struct CViewRefreshObj {
  char serial_number[64] = {};
  char ip_address[20] = {};
  std::int32_t free_total = 0;
  std::int32_t maximum = 0;
  std::int32_t active_total = 0;
  std::int32_t permitted_total = 0;
  double asr = 0.0;
  double acd = 0.0;  // seconds
  std::int32_t signal_level = 0;
  bool voip_selection_mark = false;
  bool statistics_valid = false;
  bool threshold_state = false;
  std::uint32_t call_attempts = 0;
  std::uint32_t unconnected_first = 0;
  std::uint32_t unconnected_second = 0;
  std::uint32_t group_id = 0;
  std::uint32_t customer_id = 0;
};

// One carrier's totals for the main window (ChannelRefresh).
struct CLainRefreshObj {
  char lain[13] = {};
  std::int32_t free_total = 0;
  std::int32_t active_total = 0;
  std::int32_t permitted_total = 0;
  std::int32_t sub_id = 0;
};

// Sub Ids of one LAIN in ascending prefix priority (a Sub Id may occur more than once).
struct CSubIdPriorityInfo {
  std::int32_t sub_id = 0;
};
struct CLAINSubIdPriorityInfo {
  std::string lain;
  std::vector<CSubIdPriorityInfo> sub_ids;
};

// The Sub Id priority lists with their own lock (taken inside the channel-model lock, or
// alone by the carriers dialog when it rebuilds them).
class SubIdPriorityLists {
 public:
  std::mutex& mutex() { return mutex_; }
  // Under mutex(): appends a Sub Id to its LAIN's list, creating the list on first sight.
  void append(std::string_view lain, std::int32_t sub_id);
  void clear() { lists_.clear(); }
  // Under mutex(): the LAIN's list (exact LAIN), or nullptr.
  const CLAINSubIdPriorityInfo* find(std::string_view lain) const;
  const std::vector<CLAINSubIdPriorityInfo>& lists() const { return lists_; }

 private:
  std::mutex mutex_;
  std::vector<CLAINSubIdPriorityInfo> lists_;  // guarded by mutex_
};

// Free and permitted counts summed over a gateway's objects.
struct SChannelTotals {
  std::int32_t free = 0;
  std::int32_t permitted = 0;
};

// Channel counts summed over many objects in 64 bits, so no report can overflow them;
// SaturatedSum brings a sum back into the 32-bit fields of the refresh records.
struct SChannelSums {
  std::int64_t free = 0;  // free counts below 0 count as 0
  std::int64_t active = 0;
  std::int64_t permitted = 0;
  void add(const CGWObj& gateway) {
    free += gateway.free > 0 ? gateway.free : 0;
    active += gateway.active;
    permitted += gateway.permitted;
  }
};
std::int32_t SaturatedSum(std::int64_t sum);

// Where a booked call was taken from.
enum class BookingKind {
  Advanced,      // free and free as reported -1, each not below 0
  FreeChannel,   // the same, only when free is above 0
  ExtraChannel,  // extra channels -1 when above 0
};

// The model. Every member expects the caller to hold mutex() unless it says otherwise.
class ChannelModel {
 public:
  using GatewayIndex = std::multimap<std::uint32_t, CGWObj*>;

  ChannelModel() = default;
  ChannelModel(const ChannelModel&) = delete;
  ChannelModel& operator=(const ChannelModel&) = delete;

  // The channel-model lock: first in the lock order; re-entrant for its holder.
  std::recursive_mutex& mutex() { return mutex_; }

  // ---- Carriers and gateways -----------------------------------------------------
  const std::vector<std::unique_ptr<CLAINObj>>& carriers() const { return carriers_; }
  // LAIN case-insensitive on at most 12 characters, Sub Id exact.
  CLAINObj* FindCarrier(std::string_view lain, std::int32_t sub_id) const;
  static CGWObj* FindGatewayInCarrier(const CLAINObj& carrier, std::string_view serial) {
    return carrier.findGateway(serial);
  }
  CLAINObj& AddCarrier(std::string_view technology, std::string_view lain, std::int32_t sub_id);
  // Appends a new object to its carrier; objects with a gateway id enter the index and
  // reset the gateway's call counters.
  CGWObj& AddGateway(CLAINObj& carrier, std::unique_ptr<CGWObj> gateway);
  // Marks the object removed and deletes it (out of the index and its carrier).
  void RemoveGateway(CGWObj& gateway);
  // A gateway that was reporting before its gateways row existed: every object of the
  // serial takes the row's id and enters the index.
  void AdoptGatewayId(std::string_view serial, std::uint32_t gateway_id);
  // Every object of a serial number (case-insensitive), in carrier order.
  void ForEachGatewayOfSerial(std::string_view serial, const std::function<void(CGWObj&)>& visit);
  std::size_t gatewayObjectCount() const;

  const GatewayIndex& gatewayIndex() const { return gateway_index_; }
  // The objects of one gateway id.
  std::pair<GatewayIndex::const_iterator, GatewayIndex::const_iterator> GatewayObjects(
      std::uint32_t gateway_id) const {
    return gateway_index_.equal_range(gateway_id);
  }

  // ---- Call counters -------------------------------------------------------------
  // Calls in progress of a gateway id; 0 when it has none (and always for id 0).
  std::uint32_t CallsInProgress(std::uint32_t gateway_id) const;
  SGatewayCallCounters* CallCounters(std::uint32_t gateway_id);

  // ---- Channel figures -----------------------------------------------------------
  // permitted = round(min(channels, maximum) x reduction / 100); below min(...) free is
  // permitted - active; free never stays negative.
  static void Recompute(CGWObj& gateway);
  // Sets the maximum and recomputes.
  static void SetMaximum(CGWObj& gateway, std::int32_t maximum);
  // Books a selected call on the object (gateway selection, under the lock).
  void BookSelection(CGWObj& gateway, BookingKind kind, std::int64_t now);

  // Totals of one carrier (LAIN case-insensitive, Sub Id exact) over its gateways.
  CLainRefreshObj CarrierTotals(std::string_view lain, std::int32_t sub_id) const;
  // Totals and quality of one gateway id into the record (serial number, IP address,
  // maximum, group and customer are the caller's), then the call counters' resync.
  // min_calls is MinOutgoingCallsForPriorityRouting.
  void GatewayRefresh(std::uint32_t gateway_id, CViewRefreshObj& record, std::int32_t min_calls);

  // Take the lock themselves. Objects of the serial with reduction >= 100 get the
  // percentage; restore gives reduced objects 100 and their reported free again. Both
  // recompute and return the free and permitted totals of all objects of the serial.
  SChannelTotals SetReduction(std::string_view serial, double percent);
  SChannelTotals RestoreReduction(std::string_view serial);
  SChannelTotals ChannelTotalsOfSerial(std::string_view serial);

  // ---- Customers, VoIP profiles, Sub Id priorities --------------------------------
  CustomerMap& customers() { return customers_; }
  // Takes the lock: puts the rows of the customer table in (a customer no longer in the
  // table stays; the channels in use are the model's own count and are kept).
  void MergeCustomers(const std::vector<SCustomerInfo>& rows);
  std::map<std::string, CVoIPProfileObj, std::less<>>& voipProfiles() { return voip_profiles_; }
  const CVoIPProfileObj* FindVoipProfile(std::string_view name) const;
  SubIdPriorityLists& subIdPriorities() { return sub_id_priorities_; }

  // Deletes every gateway and VoIP object (carriers and customers stay). Takes the lock.
  void ClearGateways();

 private:
  void Unindex(CGWObj& gateway);

  std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<CLAINObj>> carriers_;
  GatewayIndex gateway_index_;
  std::unordered_map<std::uint32_t, SGatewayCallCounters> call_counters_;
  CustomerMap customers_;
  std::map<std::string, CVoIPProfileObj, std::less<>> voip_profiles_;
  SubIdPriorityLists sub_id_priorities_;
};

}  // namespace cv::channels
