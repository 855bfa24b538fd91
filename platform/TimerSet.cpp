/*
 * Runs timer jobs by the injected clock. Each armed id maps to a shared Entry that holds its Asio
 * timer, job, period and due time. arm() drops any entry of the same id, then wait() starts an
 * Asio wait. The wait's handler keeps only a weak pointer and acts only for a live entry whose
 * newest wait it is. fire() runs the job and then sets the next due time as the Repeat mode says.
 * runDue() fires due entries straight from the clock, so tests need no Asio wake-up.
 */
#include "platform/TimerSet.h"

#include <algorithm>
#include <vector>

namespace cv {

struct TimerSet::Entry {
  Entry(asio::io_context& io, TimerId timer_id) : id(timer_id), timer(io) {}

  TimerId id;
  asio::steady_timer timer;
  Job job;
  Duration period{};
  Repeat repeat = Repeat::Once;
  Clock::SteadyTime due{};
  std::uint64_t wait_seq = 0;  // only the newest wait may act
  bool cancelled = false;      // cancelled or replaced: the entry is no longer in the set
};

TimerSet::TimerSet(asio::io_context& io, const Clock& clock) : io_(io), clock_(clock) {}

TimerSet::~TimerSet() { cancelAll(); }

void TimerSet::arm(TimerId id, Duration first, Duration period, Job job, Repeat repeat) {
  cancel(id);
  auto entry = std::make_shared<Entry>(io_, id);
  entry->job = std::move(job);
  entry->period = period;
  // A zero or negative period always gives Once, so a repeating entry always has a positive
  // period.
  entry->repeat = period <= Duration::zero() ? Repeat::Once : repeat;
  // A negative first delay is clamped to zero, so the job is due at once.
  entry->due = clock_.steadyNow() + std::max(first, Duration::zero());
  timers_.emplace(id, entry);
  wait(entry);
}

bool TimerSet::cancel(TimerId id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) {
    return false;
  }
  found->second->cancelled = true;
  found->second->timer.cancel();
  timers_.erase(found);
  return true;
}

void TimerSet::cancelAll() {
  for (auto& [id, entry] : timers_) {
    entry->cancelled = true;
    entry->timer.cancel();
  }
  timers_.clear();
}

std::optional<Clock::SteadyTime> TimerSet::dueTime(TimerId id) const {
  const auto found = timers_.find(id);
  if (found == timers_.end()) {
    return std::nullopt;
  }
  return found->second->due;
}

void TimerSet::wait(const std::shared_ptr<Entry>& entry) {
  // Raising the sequence voids any older wait of this entry still in the queue, for example one
  // left over after runDue() fired and re-waited it.
  const auto seq = ++entry->wait_seq;
  entry->timer.expires_after(std::max(entry->due - clock_.steadyNow(), Duration::zero()));
  entry->timer.async_wait([this, weak = std::weak_ptr<Entry>(entry), seq](std::error_code ec) {
    const auto self = weak.lock();
    // cancel() aborts the wait with an error code; the weak pointer is empty once the entry was
    // dropped.
    if (ec || !self || self->cancelled || self->wait_seq != seq) {
      return;
    }
    if (clock_.steadyNow() < self->due) {
      wait(self);  // woke early by the injected clock: sleep the rest
      return;
    }
    fire(self);
  });
}

void TimerSet::fire(const std::shared_ptr<Entry>& entry) {
  // Runs after the job, also when it throws, so that a failing job keeps its timer.
  auto reschedule = [this, &entry] {
    if (entry->cancelled) {
      return;  // the job cancelled or re-armed its own timer
    }
    const auto now = clock_.steadyNow();
    switch (entry->repeat) {
      case Repeat::Once:
        entry->cancelled = true;
        timers_.erase(entry->id);
        return;
      case Repeat::FixedRate:
        // Example: due 10 s with a period of 5 s. A run at 12 s gives 15 s. A run at 27 s gives 15
        // s, still past, so 32 s: missed runs are not caught up.
        entry->due += entry->period;
        if (entry->due <= now) {
          entry->due = now + entry->period;
        }
        break;
      case Repeat::AfterJob:
        entry->due = now + entry->period;
        break;
    }
    wait(entry);
  };
  try {
    entry->job();
  } catch (...) {
    reschedule();
    // The exception goes on to io.run() or runDue() with the timer already rescheduled.
    throw;
  }
  reschedule();
}

std::size_t TimerSet::runDue() {
  const auto now = clock_.steadyNow();
  std::vector<std::shared_ptr<Entry>> due;
  for (const auto& [id, entry] : timers_) {
    if (entry->due <= now) {
      due.push_back(entry);
    }
  }
  // A stable sort keeps equal due times in id order, the order of the map.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a->due < b->due; });
  std::size_t ran = 0;
  for (const auto& entry : due) {
    // An earlier job may have cancelled or re-armed this one.
    if (!entry->cancelled && entry->due <= now) {
      fire(entry);
      ++ran;
    }
  }
  return ran;
}

}  // namespace cv
