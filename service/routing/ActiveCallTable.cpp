/*
 * Stores an answered call's data under its session id, one entry per id, with the steady time of
 * its put. All three operations lock the same mutex, which guards the map. Entries leave only
 * through take() or dropOlderThan().
 */
#include "service/routing/ActiveCallTable.h"

#include <utility>

namespace cv::routing {

ActiveCallTable::ActiveCallTable(const Clock& clock) : clock_(clock) {}

void ActiveCallTable::put(std::uint32_t session_id, SActiveCallInfo info) {
  // The clock is read before the lock is taken, so nothing but the map work runs under it.
  const Clock::SteadyTime now = clock_.steadyNow();
  std::lock_guard lock(lock_);
  entries_.insert_or_assign(session_id, Entry{std::move(info), now});
}

std::optional<SActiveCallInfo> ActiveCallTable::take(std::uint32_t session_id) {
  std::lock_guard lock(lock_);
  const auto found = entries_.find(session_id);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  std::optional<SActiveCallInfo> info(std::move(found->second.info));
  entries_.erase(found);
  return info;
}

std::size_t ActiveCallTable::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

std::size_t ActiveCallTable::dropOlderThan(std::chrono::seconds age) {
  // The cutoff is on steady time, so wall-clock changes do not affect it; an entry put exactly age
  // ago stays, since the comparison is strict.
  const Clock::SteadyTime limit = clock_.steadyNow() - age;
  std::lock_guard lock(lock_);
  return std::erase_if(entries_,
                       [limit](const auto& entry) { return entry.second.put_at < limit; });
}

}  // namespace cv::routing
