#pragma once

// The gateways that have reported since start, in order of first report, with the
// operator's exclude flag and the reference time from which the quality thresholds count.
// Guarded by the known-gateway lock, which is last in the lock order: it may be taken under
// the channel-model and statistics-settings locks, and nothing takes the channel-model lock
// while holding it.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cv::channels {

struct SKnownGateway {
  std::string serial_number;
  std::string ip_address;
  std::int64_t last_report = 0;
  std::int64_t reference_time = 0;
  bool excluded = false;
  bool unknown = false;  // no row in the gateways table when it appeared
};

class KnownGateways {
 public:
  struct TouchResult {
    bool appeared = false;  // a new entry was appended
    bool excluded = false;
  };

  // Serials compare by the gateways table's rule: with or without "QSN" is one gateway.

  // A datagram of this serial: refreshes its last report, or appends a new entry (last
  // report and reference time now, not excluded).
  TouchResult Touch(std::string_view serial, std::string_view ip_address, std::int64_t now);
  // The same in two steps: a known serial's last report refreshed (its excluded flag
  // returned), else nothing; and a new entry appended.
  std::optional<bool> Refresh(std::string_view serial, std::int64_t now);
  void Add(std::string_view serial, std::string_view ip_address, std::int64_t now, bool unknown);
  // Entries added as unknown (without a gateways row) and not yet removed.
  std::size_t unknownCount() const;

  // The operator's commands (gateway list view).
  void SetExcluded(std::string_view serial, bool excluded);
  // Include in routing: clears the flag and sets the reference time to now.
  void Include(std::string_view serial, std::int64_t now);
  void SetReferenceTime(std::string_view serial, std::int64_t now);

  // Known, reference time more than window seconds back, and not excluded.
  bool Eligible(std::string_view serial, std::int64_t now, std::int64_t window) const;
  // Known with its reference time more than window seconds back (excluded or not).
  bool KnownLongerThan(std::string_view serial, std::int64_t now, std::int64_t window) const;

  // Removes every entry whose last report lies more than limit seconds back, calling
  // on_down for each first (under the lock: it must only post).
  void RemoveSilent(std::int64_t now, std::int64_t limit,
                    const std::function<void(const SKnownGateway&)>& on_down);

  std::optional<SKnownGateway> Find(std::string_view serial) const;
  std::size_t size() const;
  void Clear();

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using Entries = std::list<SKnownGateway>;

  mutable std::mutex mutex_;
  Entries entries_;                // guarded by mutex_
  std::size_t unknown_count_ = 0;  // guarded by mutex_
  std::unordered_map<std::string, Entries::iterator, KeyHash, std::equal_to<>> by_serial_;
};

}  // namespace cv::channels
