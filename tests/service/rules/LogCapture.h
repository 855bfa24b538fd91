#pragma once

// A private log queue for one test: every line is kept, whatever the process's mask.

#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"

namespace cv::rules {

class LogCapture {
 public:
  LogCapture() : previous_mask_(app::LogMask()) {
    queue_.attach([] {});
    app::SetLogMask(app::kLogErrorBit | app::kLogDebugBit | app::kLogDetailBit);
  }
  ~LogCapture() {
    std::vector<app::LogEntry> entries;
    queue_.detach(entries);
    app::SetLogMask(previous_mask_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  app::Logger logger() { return app::Logger(queue_); }

  // The lines logged since the last call.
  std::vector<std::string> Take() {
    std::vector<app::LogEntry> entries;
    queue_.takeAll(entries);
    std::vector<std::string> lines;
    for (app::LogEntry& entry : entries) {
      lines.push_back(std::move(entry.line));
    }
    return lines;
  }

  // How many lines since the last call contain `text`.
  int CountTaken(std::string_view text) {
    int count = 0;
    for (const std::string& line : Take()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

 private:
  app::LogQueue queue_;
  int previous_mask_;
};

}  // namespace cv::rules
