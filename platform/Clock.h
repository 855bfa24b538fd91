#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace cv {

// The time source of everything that waits, rolls over or sweeps. Production code reads
// SystemClock(); tests hand in a ManualClock and move it instead of sleeping.
class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Calendar time (daily rollovers, stored times).
  virtual SystemTime systemNow() const = 0;
  // Monotonic time (periods, timeouts).
  virtual SteadyTime steadyNow() const = 0;

  // Seconds since 1970, the stored form of times.
  std::int64_t secondsSinceEpoch() const {
    return std::chrono::duration_cast<std::chrono::seconds>(systemNow().time_since_epoch()).count();
  }
};

// The real clocks of the machine; one shared instance.
const Clock& SystemClock();

// A clock that moves only when told to; both times move together. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1'700'000'000)));

  SystemTime systemNow() const override;
  SteadyTime steadyNow() const override;

  void advance(std::chrono::nanoseconds step);
  // Sets the calendar time without moving the monotonic time (a clock correction).
  void setSystemTime(SystemTime time);

 private:
  mutable std::mutex mutex_;
  SystemTime system_;
  SteadyTime steady_;
};

}  // namespace cv
