#pragma once

// The logging entry point of every thread.
//
// A caller formats its message, the level mask decides whether it is wanted, the line gets
// the local date and time in front ("2026-12-12 22:31:05.123 text") and is queued for the
// log thread (CLogThread), which alone touches the log file. The caller never waits on the
// disk: the cost on the calling thread is the formatting, one allocation and one short
// critical section.
//
// Tags: a message containing "[ERR]" needs mask bit 4, else one containing "[DBG]" needs
// bit 2, else one containing "[MUST]" is always kept with every "[MUST]" removed (the
// blanks around it stay), else it needs bit 1 (untagged and "[Detail]" lines). The tests
// are substring tests anywhere in the message, in that order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::app {

// Bits of the level mask ("DetailLog"; Options menu "Log Settings").
inline constexpr int kLogErrorBit = 4;   // "Error": lines tagged "[ERR]"
inline constexpr int kLogDebugBit = 2;   // "Debug": lines tagged "[DBG]"
inline constexpr int kLogDetailBit = 1;  // "Detail": all other lines
inline constexpr int kDefaultLogMask = kLogErrorBit | kLogDebugBit;

// The process-wide level mask, read by every log call and settable at run time.
int LogMask();
void SetLogMask(int mask);

enum class LogVerdict { Drop, Keep, KeepMust };

// Which way the filter goes for one message under a mask.
LogVerdict ClassifyLogText(std::string_view text, int mask);

// The message as it is written (every "[MUST]" removed for KeepMust), or nothing when the
// mask drops it.
std::optional<std::string> FilterLogText(std::string_view text, int mask);

// Appends the local date and time as "YYYY-MM-DD HH:MM:SS.mmm" (fixed, locale-independent).
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point when);

// The whole line for a kept message: date and time, one blank, the message.
std::string FormatLogLine(std::string_view text, LogVerdict verdict,
                          std::chrono::system_clock::time_point when);

// One queued item for the log thread: a line, or one of the log thread's own requests,
// which travel in the same queue so they keep their order with the lines.
enum class LogEntryKind : std::uint8_t {
  Line,
  ResetTrace,  // clear the trace window
  OpenLog,     // open the log file
};

struct LogEntry {
  std::string line;
  LogEntryKind kind = LogEntryKind::Line;
};

// The mailbox between all logging threads and the log thread. Lines wait here; the reader
// is woken (one post to its loop) only when the queue goes from empty to non-empty, and it
// takes everything queued at once.
class LogQueue {
 public:
  // Lines waiting beyond this are refused (the caller beeps and drops the line), so a
  // stuck disk cannot eat the memory.
  static constexpr std::size_t kCapacity = 100000;

  enum class PushResult { Queued, NoReader, Full };

  LogQueue() = default;
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Any thread.
  PushResult push(LogEntry entry);

  // The reader's side. attach() starts accepting lines; wake is called (under the queue's
  // lock, so it must only post) when lines arrive in an empty queue. Throws
  // std::logic_error when a reader is already attached.
  void attach(std::function<void()> wake);
  // Takes every queued entry (swapped into out, which should be empty) and re-arms the
  // wake-up.
  void takeAll(std::vector<LogEntry>& out);
  // Takes every queued entry but leaves the wake-up disarmed: the reader promises to come
  // back by itself (after a short pause), so writers that keep logging never signal it.
  // Returns false, and re-arms the wake-up, when nothing was queued.
  bool takeAllStayingAwake(std::vector<LogEntry>& out);
  // Stops accepting lines and takes what is still queued.
  void detach(std::vector<LogEntry>& out);
  bool attached() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> pending_;  // guarded by mutex_
  std::function<void()> wake_;     // guarded by mutex_
  bool wake_pending_ = false;      // guarded by mutex_
};

// The queue read by the process's log thread.
LogQueue& ProcessLogQueue();

// Filters, formats and queues one message (the level mask at the time of the call).
// Returns true when the line was queued; false when the mask dropped it, no log thread
// reads the queue (line dropped), or the queue was full (beep, line dropped).
bool LogTo(LogQueue& queue, std::string_view text);

// The same into the process's log queue.
bool LogText(std::string_view text);
bool Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Values from the wire --------------------------------------------------------------

// Appends a value received from the network (user name, number, serial, carrier text) with
// every control character written as "\xNN": such a value can neither end the line nor
// forge a further one in the log file and the trace window.
void AppendLogSafe(std::string& out, std::string_view value);
std::string LogSafe(std::string_view value);

// A wire value for "%.*s" in a log format: the value itself when it holds no control
// character (nothing copied), else its escaped copy. Lives for the log call.
class SafeValue {
 public:
  explicit SafeValue(std::string_view value);
  SafeValue(const SafeValue&) = delete;
  SafeValue& operator=(const SafeValue&) = delete;

  int size() const { return static_cast<int>(text_.size()); }
  const char* data() const { return text_.data(); }
  std::string_view view() const { return text_; }

 private:
  std::string escaped_;
  std::string_view text_;
};

// A component's logging entry point: log(text). Holds the queue it writes to, so tests can
// give a component its own queue.
class Logger {
 public:
  explicit Logger(LogQueue& queue = ProcessLogQueue()) : queue_(&queue) {}

  bool log(std::string_view text) const { return LogTo(*queue_, text); }
  bool logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  LogQueue* queue_;
};

}  // namespace cv::app
