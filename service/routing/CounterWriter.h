#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/SettingsStore.h"
#include "platform/WorkerThread.h"

namespace cv::routing {

// Where the routing thread's counters and statistics save times go. The request path
// hands them over and never writes the settings file itself: a write syncs a file to disk,
// and the routing thread may hold the channel-model lock meanwhile.
class ICounterSink {
 public:
  virtual ~ICounterSink() = default;
  // Any thread; the value reaches section "Settings" soon after.
  virtual void write(std::string_view key, std::int32_t value) = 0;
  // Writes what is pending now, on the calling thread (at stop).
  virtual void flush() = 0;
};

// Writes the routing thread's counters (CvnSessionId, iMNPRequestId, the statistics save
// times) to the settings store on a thread of its own. Writes of one key that pile up
// collapse into the latest value.
class CounterWriter final : public ICounterSink {
 public:
  explicit CounterWriter(SettingsStore& store);
  ~CounterWriter() override;

  CounterWriter(const CounterWriter&) = delete;
  CounterWriter& operator=(const CounterWriter&) = delete;

  void write(std::string_view key, std::int32_t value) override;
  void flush() override;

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
