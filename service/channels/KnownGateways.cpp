/*
 * Keeps the known gateways in a list in order of addition, with a hash map from a normalized
 * serial key to each list node, all under one mutex. Every lookup first turns the serial into a
 * SerialKey so spellings with and without "QSN" meet at one entry. Touch combines Refresh and Add,
 * the operator commands change the flag and the reference time, and RemoveSilent drops entries
 * that stopped reporting. std::list keeps the map's iterators valid while other entries are added
 * or erased.
 */
#include "service/channels/KnownGateways.h"

#include <cstring>

#include "db/GatewaySerial.h"

namespace cv::channels {

namespace {

// The key of a serial: the serial as the gateways table stores it (db::SerialWithQsn), so a
// gateway is found whether it is named with or without "QSN". Built on the stack for
// serials of usual length: it runs for every datagram.
class SerialKey {
 public:
  // A serial already holding "QSN" anywhere is its own key; otherwise "QSN" is prepended in
  // buffer_ when serial and prefix fit in 64 bytes (serials up to 61 characters), else the key is
  // built on the heap.
  explicit SerialKey(std::string_view serial) {
    if (serial.find("QSN") != std::string_view::npos) {
      view_ = serial;
    } else if (serial.size() + 3 <= sizeof buffer_) {
      std::memcpy(buffer_, "QSN", 3);
      if (!serial.empty()) {  // an empty view may be null, which memcpy must not see
        std::memcpy(buffer_ + 3, serial.data(), serial.size());
      }
      view_ = std::string_view(buffer_, serial.size() + 3);
    } else {
      long_ = db::SerialWithQsn(serial);
      view_ = long_;
    }
  }
  // Copying is deleted because view_ may point into this object's own buffer_.
  SerialKey(const SerialKey&) = delete;
  SerialKey& operator=(const SerialKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buffer_[64] = {};
  std::string long_;
  std::string_view view_;
};

}  // namespace

KnownGateways::TouchResult KnownGateways::Touch(std::string_view serial,
                                                std::string_view ip_address, std::int64_t now) {
  // Refresh and Add each take the lock on their own; Add checks the key again, so an entry added
  // in between is not duplicated.
  if (const std::optional<bool> excluded = Refresh(serial, now)) {
    return {.appeared = false, .excluded = *excluded};
  }
  Add(serial, ip_address, now, false);
  return {.appeared = true, .excluded = false};
}

std::optional<bool> KnownGateways::Refresh(std::string_view serial, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // The transparent hash and equal_to<> let the map be searched with a string_view without
  // building a std::string.
  if (const auto found = by_serial_.find(SerialKey(serial).view()); found != by_serial_.end()) {
    found->second->last_report = now;
    return found->second->excluded;
  }
  return std::nullopt;
}

void KnownGateways::Add(std::string_view serial, std::string_view ip_address, std::int64_t now,
                        bool unknown) {
  std::lock_guard lock(mutex_);
  // The map needs an owned std::string key; the entry itself keeps the serial as given.
  std::string key(SerialKey(serial).view());
  // A duplicate leaves the entry, its times and unknown_count_ unchanged.
  if (by_serial_.contains(key)) {
    return;
  }
  entries_.push_back({.serial_number = std::string(serial),
                      .ip_address = std::string(ip_address),
                      .last_report = now,
                      .reference_time = now,
                      .excluded = false,
                      .unknown = unknown});
  // std::prev(end) is the node just appended.
  by_serial_.emplace(std::move(key), std::prev(entries_.end()));
  unknown_count_ += unknown ? 1 : 0;
}

std::size_t KnownGateways::unknownCount() const {
  std::lock_guard lock(mutex_);
  return unknown_count_;
}

void KnownGateways::SetExcluded(std::string_view serial, bool excluded) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_serial_.find(SerialKey(serial).view()); found != by_serial_.end()) {
    found->second->excluded = excluded;
  }
}

void KnownGateways::Include(std::string_view serial, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_serial_.find(SerialKey(serial).view()); found != by_serial_.end()) {
    found->second->excluded = false;
    found->second->reference_time = now;
  }
}

void KnownGateways::SetReferenceTime(std::string_view serial, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_serial_.find(SerialKey(serial).view()); found != by_serial_.end()) {
    found->second->reference_time = now;
  }
}

bool KnownGateways::Eligible(std::string_view serial, std::int64_t now, std::int64_t window) const {
  std::lock_guard lock(mutex_);
  const auto found = by_serial_.find(SerialKey(serial).view());
  // The comparison is strict: with reference time 1000 and window 600, now 1600 is not yet
  // eligible and 1601 is.
  return found != by_serial_.end() && now - found->second->reference_time > window &&
         !found->second->excluded;
}

bool KnownGateways::KnownLongerThan(std::string_view serial, std::int64_t now,
                                    std::int64_t window) const {
  std::lock_guard lock(mutex_);
  const auto found = by_serial_.find(SerialKey(serial).view());
  return found != by_serial_.end() && now - found->second->reference_time > window;
}

void KnownGateways::RemoveSilent(std::int64_t now, std::int64_t limit,
                                 const std::function<void(const SKnownGateway&)>& on_down) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->last_report > limit) {
      // on_down sees the entry before it is erased; the key is rebuilt from the stored serial by
      // the same SerialKey rule used when it was added, so it finds the map entry.
      on_down(*it);
      unknown_count_ -= it->unknown ? 1 : 0;
      by_serial_.erase(std::string(SerialKey(it->serial_number).view()));
      // erase returns the next node, so the loop goes on without a dangling iterator.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<SKnownGateway> KnownGateways::Find(std::string_view serial) const {
  std::lock_guard lock(mutex_);
  const auto found = by_serial_.find(SerialKey(serial).view());
  if (found == by_serial_.end()) {
    return std::nullopt;
  }
  // A copy is returned, so the caller may use it after the lock is released.
  return *found->second;
}

std::size_t KnownGateways::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void KnownGateways::Clear() {
  std::lock_guard lock(mutex_);
  by_serial_.clear();
  entries_.clear();
  unknown_count_ = 0;
}

}  // namespace cv::channels
