/*
 * Keeps one entry per client address in a map guarded by mutex_, plus a count of checks under way.
 * begin claims a check for an address and finish releases it: a success erases the entry, and a
 * failure raises the failure count and sets blocked_until. Each begin that returned true must be
 * followed by a finish for the same address. makeRoom keeps the map below its cap before a new
 * address is added.
 */
#include "ui/LoginThrottle.h"

#include <algorithm>

namespace cv::ui {

namespace {

// finish caps failures here, so the delay 1 << (failures - 1) seconds stays at 16 s from the fifth
// failure in a row onward.
constexpr int kMaxDoublings = 5;  // 1, 2, 4, 8, 16 s
constexpr std::size_t kMaxAddresses = 4096;
constexpr int kMaxChecks = 2;  // password checks at once
// A quiet address starts again from one second.
constexpr auto kForgetAfter = std::chrono::minutes(15);

}  // namespace

bool LoginThrottle::begin(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    makeRoom(now);
    found = entries_.emplace(address, Entry{}).first;
  } else if (found->second.checking || now < found->second.blocked_until) {
    return false;
  } else if (now - found->second.blocked_until > kForgetAfter) {
    found->second.failures = 0;
  }
  // An address with failures may start a check only while no other check runs; a clean address may
  // start one while fewer than kMaxChecks run. Example: one check running and failures 2 gives 1
  // >= 1, so it is refused. checking was not set yet, so nothing needs undoing.
  if (checking_ >= (found->second.failures > 0 ? 1 : kMaxChecks)) {
    return false;
  }
  found->second.checking = true;
  ++checking_;
  return true;
}

std::chrono::seconds LoginThrottle::finish(const std::string& address, bool success,
                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(address);
  if (found != entries_.end() && found->second.checking) {
    --checking_;
  }
  if (success) {
    if (found != entries_.end()) {
      entries_.erase(found);
    }
    return std::chrono::seconds(0);
  }
  // When the entry is missing, operator[] adds a fresh one, so the count starts again from one
  // failure.
  Entry& entry = found != entries_.end() ? found->second : entries_[address];
  entry.checking = false;
  entry.failures = std::min(entry.failures + 1, kMaxDoublings);
  const auto delay = std::chrono::seconds(1 << (entry.failures - 1));
  entry.blocked_until = now + delay;
  return delay;
}

std::size_t LoginThrottle::addresses() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  if (entries_.size() < kMaxAddresses) {
    return;
  }
  std::erase_if(entries_, [now](const auto& item) {
    return !item.second.checking && now - item.second.blocked_until > kForgetAfter;
  });
  if (entries_.size() >= kMaxAddresses) {
    // Still full: the address that was blocked longest ago loses its count.
    const auto oldest = std::ranges::min_element(entries_, {}, [](const auto& item) {
      // A checking entry ranks as the latest possible time, so an idle entry is chosen before it.
      return item.second.checking ? Clock::time_point::max() : item.second.blocked_until;
    });
    entries_.erase(oldest);
  }
}

}  // namespace cv::ui
