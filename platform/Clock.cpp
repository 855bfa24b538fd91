/*
 * Supplies the real clock as one shared instance, and a manual clock whose times change only
 * through its setters, guarded by a mutex.
 */
#include "platform/Clock.h"

namespace cv {

namespace {
class RealClock final : public Clock {
 public:
  SystemTime systemNow() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

// The function-local static is built once, on first use, even with concurrent callers.
const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

// The monotonic time starts far from zero so that "now minus a period" never underflows.
ManualClock::ManualClock(SystemTime system_start)
    : system_(system_start), steady_(SteadyTime(std::chrono::hours(24 * 365))) {}

Clock::SystemTime ManualClock::systemNow() const {
  std::lock_guard lock(mutex_);
  return system_;
}

Clock::SteadyTime ManualClock::steadyNow() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// Both times move under one lock, so a reader never sees one advanced without the other.
void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  system_ += std::chrono::duration_cast<SystemTime::duration>(step);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(step);
}

void ManualClock::setSystemTime(SystemTime time) {
  std::lock_guard lock(mutex_);
  system_ = time;
}

}  // namespace cv
