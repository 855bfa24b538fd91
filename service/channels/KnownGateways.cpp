#include "service/channels/KnownGateways.h"

namespace cv::channels {

KnownGateways::TouchResult KnownGateways::Touch(std::string_view serial,
                                                std::string_view ip_address, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_serial_.find(serial); found != by_serial_.end()) {
    found->second->last_report = now;
    return {.appeared = false, .excluded = found->second->excluded};
  }
  entries_.push_back({.serial_number = std::string(serial),
                      .ip_address = std::string(ip_address),
                      .last_report = now,
                      .reference_time = now,
                      .excluded = false});
  by_serial_.emplace(std::string(serial), std::prev(entries_.end()));
  return {.appeared = true, .excluded = false};
}

void KnownGateways::SetExcluded(std::string_view serial, bool excluded) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_serial_.find(serial); found != by_serial_.end()) {
    found->second->excluded = excluded;
  }
}

void KnownGateways::Include(std::string_view serial, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_serial_.find(serial); found != by_serial_.end()) {
    found->second->excluded = false;
    found->second->reference_time = now;
  }
}

void KnownGateways::SetReferenceTime(std::string_view serial, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_serial_.find(serial); found != by_serial_.end()) {
    found->second->reference_time = now;
  }
}

bool KnownGateways::Eligible(std::string_view serial, std::int64_t now, std::int64_t window) const {
  std::lock_guard lock(mutex_);
  const auto found = by_serial_.find(serial);
  return found != by_serial_.end() && now - found->second->reference_time > window &&
         !found->second->excluded;
}

bool KnownGateways::KnownLongerThan(std::string_view serial, std::int64_t now,
                                    std::int64_t window) const {
  std::lock_guard lock(mutex_);
  const auto found = by_serial_.find(serial);
  return found != by_serial_.end() && now - found->second->reference_time > window;
}

void KnownGateways::RemoveSilent(std::int64_t now, std::int64_t limit,
                                 const std::function<void(const SKnownGateway&)>& on_down) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->last_report > limit) {
      on_down(*it);
      by_serial_.erase(it->serial_number);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<SKnownGateway> KnownGateways::Find(std::string_view serial) const {
  std::lock_guard lock(mutex_);
  const auto found = by_serial_.find(serial);
  if (found == by_serial_.end()) {
    return std::nullopt;
  }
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
}

}  // namespace cv::channels
