/*
 * Collects the latest value per key and stores each batch in the settings section on a worker
 * thread. write posts at most one pending task at a time, and the destructor flushes leftovers
 * after stopping the thread.
 */
#include "service/routing/CounterWriter.h"

#include "app/Settings.h"

namespace cv::routing {

CounterWriter::CounterWriter(SettingsStore& store) : store_(store), thread_("CounterWriter") {
  thread_.setBackground();
  thread_.start();
}

CounterWriter::~CounterWriter() {
  thread_.requestStop();
  thread_.join(std::chrono::seconds(10));
  // Stores whatever is still pending on the destructing thread. write_mutex_ keeps this from
  // interleaving with a worker write that outlived the join.
  flush();
}

void CounterWriter::write(std::string_view key, std::int32_t value) {
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(key);
  if (found != pending_.end()) {
    found->second = value;
  } else {
    pending_.emplace(std::string(key), value);
  }
  if (!posted_) {
    posted_ = true;
    thread_.post([this] { writePending(); });
  }
}

void CounterWriter::flush() { writePending(); }

void CounterWriter::writePending() {
  std::lock_guard writing(write_mutex_);
  std::map<std::string, std::int32_t, std::less<>> values;
  {
    std::lock_guard lock(mutex_);
    values.swap(pending_);
    posted_ = false;
  }
  for (const auto& [key, value] : values) {
    store_.setInt(app::kSettingsSection, key, value);
  }
}

}  // namespace cv::routing
