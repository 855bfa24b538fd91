#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/SettingsStore.h"
#include "platform/WorkerThread.h"

namespace cv::routing {

// Writes the routing thread's counters (CvnSessionId, iMNPRequestId) to the settings store
// on a thread of its own: a store write syncs a file to disk, which the request path must
// not wait for. Writes of one key that pile up collapse into the latest value.
class CounterWriter {
 public:
  explicit CounterWriter(SettingsStore& store);
  ~CounterWriter();

  CounterWriter(const CounterWriter&) = delete;
  CounterWriter& operator=(const CounterWriter&) = delete;

  // Any thread; the value reaches section "Settings" soon after.
  void write(std::string_view key, std::int32_t value);
  // Writes what is pending now, on the calling thread (at stop).
  void flush();

 private:
  void writePending();

  SettingsStore& store_;
  std::mutex mutex_;
  std::map<std::string, std::int32_t, std::less<>> pending_;  // guarded by mutex_
  bool posted_ = false;                                       // guarded by mutex_
  std::mutex write_mutex_;  // one writer at a time, so an older value never lands last
  WorkerThread thread_;
};

}  // namespace cv::routing
