#pragma once

// Slows down password guessing per client address without ever sleeping: an address gets
// one login attempt at a time, and each failure in a row doubles the delay before its
// answer (1, 2, 4, 8, 16 s). Until that answer is due, further attempts of the address are
// turned away. Password checks cost CPU on purpose, so few run at once, and an address that
// has failed gets one only while no other check runs: guessers from many addresses cannot
// starve a first attempt of the operator. Nothing here waits. Any thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace cv::ui {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Claims the address's turn to have its password checked; false while an earlier attempt
  // is checked or awaits its delayed answer, or while the checks are busy.
  bool begin(const std::string& address, Clock::time_point now);
  // Ends the claimed turn. A success forgets the address; a failure returns the delay
  // before the answer, during which the address stays blocked.
  std::chrono::seconds finish(const std::string& address, bool success, Clock::time_point now);

  std::size_t addresses() const;

 private:
  struct Entry {
    int failures = 0;
    bool checking = false;
    Clock::time_point blocked_until;
  };
  void makeRoom(Clock::time_point now);  // mutex_ held

  int checking_ = 0;  // guarded by mutex_

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace cv::ui
