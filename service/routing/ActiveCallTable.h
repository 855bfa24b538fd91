#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Clock.h"

namespace cv::routing {

// One answered call waiting for its accounting stop.
struct SActiveCallInfo {
  std::string calling_number;
  std::int32_t imnp_request_number = 0;  // 0 when no iMNP server was asked
  std::uint16_t imnp_id = 0;
};

// The calls that a redirect answer opened, keyed by session id: the routing thread puts an
// entry on every redirect answer, the accounting thread takes it out at the call's
// accounting stop. One instance per process, created by the main window and handed to both
// threads by reference.
//
// Lock order: the active-call table lock may be taken while the channel-model lock is held
// (the routing thread records an answered call under it); nothing else is taken while the
// active-call table lock is held, and no callback or I/O runs under it.
class ActiveCallTable {
 public:
  explicit ActiveCallTable(const Clock& clock = SystemClock());

  ActiveCallTable(const ActiveCallTable&) = delete;
  ActiveCallTable& operator=(const ActiveCallTable&) = delete;

  // Inserts the entry, or overwrites the one a previous call with the same session id left
  // (session ids start again after a restart).
  void put(std::uint32_t session_id, SActiveCallInfo info);

  // Finds the entry and removes it; nothing when the session id is unknown.
  std::optional<SActiveCallInfo> take(std::uint32_t session_id);

  std::size_t size() const;

  // Removes the entries put longer than age ago, whose accounting stop never came (a lost
  // datagram, a gateway restarted mid-call). Meant for a periodic timer of the main window
  // with an age well above the longest call, e.g. 24 hours. Returns how many were removed.
  std::size_t dropOlderThan(std::chrono::seconds age);

 private:
  struct Entry {
    SActiveCallInfo info;
    Clock::SteadyTime put_at;
  };

  const Clock& clock_;
  mutable std::mutex lock_;                           // the active-call table lock
  std::unordered_map<std::uint32_t, Entry> entries_;  // guarded by lock_
};

}  // namespace cv::routing
