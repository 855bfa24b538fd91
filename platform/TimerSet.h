#pragma once

#include "platform/Clock.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace cv {

// The timers of one event loop, keyed by fixed timer ids (the window timers of the main
// thread, reconnect timers with a job kind in the upper 16 bits, ...). Every job runs on
// the loop's thread, one at a time. All calls must come from that thread.
//
// Due times are read from the injected Clock: the Asio timer only wakes the loop, and a
// job runs when the clock says it is due. Tests move a ManualClock and call runDue().
class TimerSet {
 public:
  using TimerId = std::uint32_t;
  using Duration = std::chrono::steady_clock::duration;
  using Job = std::function<void()>;

  enum class Repeat {
    Once,       // runs once, then the id is free again
    FixedRate,  // due times are first, first + period, ... (a late run does not catch up)
    AfterJob,   // the next run is one period after the job ended ("re-armed after the job")
  };

  explicit TimerSet(asio::io_context& io, const Clock& clock = SystemClock());
  ~TimerSet();

  TimerSet(const TimerSet&) = delete;
  TimerSet& operator=(const TimerSet&) = delete;

  // Arms timer `id`, replacing a timer of the same id: the job runs `first` from now, then
  // every `period` as `repeat` says. A job may arm or cancel any timer, its own included.
  void arm(TimerId id, Duration first, Duration period, Job job, Repeat repeat = Repeat::AfterJob);
  void armOnce(TimerId id, Duration delay, Job job) {
    arm(id, delay, Duration::zero(), std::move(job), Repeat::Once);
  }

  // Returns false when no timer of that id was armed.
  bool cancel(TimerId id);
  void cancelAll();

  bool isArmed(TimerId id) const { return timers_.contains(id); }
  std::optional<Clock::SteadyTime> dueTime(TimerId id) const;

  // Runs every job that is due by the clock, earliest first; returns how many ran.
  std::size_t runDue();

  const Clock& clock() const { return clock_; }

 private:
  struct Entry;
  void wait(const std::shared_ptr<Entry>& entry);
  void fire(const std::shared_ptr<Entry>& entry);

  asio::io_context& io_;
  const Clock& clock_;
  std::map<TimerId, std::shared_ptr<Entry>> timers_;
};

}  // namespace cv
