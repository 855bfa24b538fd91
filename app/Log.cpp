/*
 * Turns each message into a time-stamped line on the calling thread and hands it to a LogQueue
 * that one reader drains. LogTo classifies the text against the process-wide mask, FormatLogLine
 * puts the cached local time in front and strips "[MUST]" tags, and push appends the entry under
 * the queue's mutex. The reader must attach before any line is accepted, then takes with takeAll
 * or takeAllStayingAwake, and detaches when it stops. AppendLogSafe and SafeValue escape control
 * bytes in network values before they reach a format.
 */
#include "app/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/Beeper.h"

namespace cv::app {

namespace {

constexpr std::string_view kErrTag = "[ERR]";
constexpr std::string_view kDbgTag = "[DBG]";
constexpr std::string_view kMustTag = "[MUST]";

std::atomic<int> g_log_mask{kDefaultLogMask};

// Removes every occurrence and keeps the text on both sides, so "a [MUST] b" becomes "a  b" with
// two blanks.
void AppendWithoutMust(std::string& out, std::string_view text) {
  for (;;) {
    const auto at = text.find(kMustTag);
    if (at == std::string_view::npos) {
      out.append(text);
      return;
    }
    out.append(text.substr(0, at));
    text.remove_prefix(at + kMustTag.size());
  }
}

// Writes exactly width digits, zero-padded, and drops any higher digits, so 7 with width 2 gives
// "07"; the callers pass non-negative tm fields and millis of 0..999.
void PutDigits(char* at, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD HH:MM:SS" of the last second a thread formatted: localtime_r runs once per
// second and thread, not once per line.
struct SecondText {
  std::int64_t second = -1;
  char text[19] = {};
};

// Formats into the 512-byte stack buffer first, working on a copy of args so args stays unread;
// only a longer message, whose length the first call reports, is formatted a second time into a
// string of that size.
bool VLogTo(LogQueue& queue, const char* format, va_list args) {
  char stack[512];
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  // A negative result is a format error, and nothing is queued.
  if (length < 0) {
    return false;
  }
  if (static_cast<std::size_t>(length) < sizeof stack) {
    return LogTo(queue, std::string_view(stack, static_cast<std::size_t>(length)));
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return LogTo(queue, text);
}

// Bytes 0x00..0x1F and 0x7F; bytes of 0x80 and above are not control bytes here and pass
// unchanged.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

void AppendLogSafe(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsControl(byte)) {
      out.push_back(c);
      continue;
    }
    // Each control byte becomes four characters with lowercase hex: a line feed (0x0A) gives
    // "\x0a".
    const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
    out.append(escaped, sizeof escaped);
  }
}

std::string LogSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendLogSafe(out, value);
  return out;
}

SafeValue::SafeValue(std::string_view value) : text_(value) {
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
    // Room for four escapes, each three bytes longer than the byte it replaces. text_ then points
    // into escaped_, which is why copying is deleted.
    escaped_.reserve(value.size() + 12);
    AppendLogSafe(escaped_, value);
    text_ = escaped_;
  }
}

int LogMask() { return g_log_mask.load(std::memory_order_relaxed); }

void SetLogMask(int mask) { g_log_mask.store(mask, std::memory_order_relaxed); }

// The first tag found in the order ERR, DBG, MUST decides. So "[ERR] [MUST] x" under mask 2 is
// dropped even though it carries [MUST].
LogVerdict ClassifyLogText(std::string_view text, int mask) {
  if (text.find(kErrTag) != std::string_view::npos) {
    return (mask & kLogErrorBit) != 0 ? LogVerdict::Keep : LogVerdict::Drop;
  }
  if (text.find(kDbgTag) != std::string_view::npos) {
    return (mask & kLogDebugBit) != 0 ? LogVerdict::Keep : LogVerdict::Drop;
  }
  if (text.find(kMustTag) != std::string_view::npos) {
    return LogVerdict::KeepMust;
  }
  return (mask & kLogDetailBit) != 0 ? LogVerdict::Keep : LogVerdict::Drop;
}

std::optional<std::string> FilterLogText(std::string_view text, int mask) {
  const auto verdict = ClassifyLogText(text, mask);
  if (verdict == LogVerdict::Drop) {
    return std::nullopt;
  }
  std::string kept;
  if (verdict == LogVerdict::KeepMust) {
    AppendWithoutMust(kept, text);
  } else {
    kept.assign(text);
  }
  return kept;
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point when) {
  thread_local SecondText cache;
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch().count();
  // Floors toward minus infinity, so millis stay 0..999 before the epoch. ms = -1 gives second -1
  // and millis 999; ms = 1500 gives second 1 and millis 500.
  const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int millis = static_cast<int>(ms - second * 1000);
  // Only a new second calls localtime_r. The 19 cached characters have no terminator and are
  // appended by size.
  if (second != cache.second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    char* p = cache.text;
    PutDigits(p, local.tm_year + 1900, 4);
    p[4] = '-';
    PutDigits(p + 5, local.tm_mon + 1, 2);
    p[7] = '-';
    PutDigits(p + 8, local.tm_mday, 2);
    p[10] = ' ';
    PutDigits(p + 11, local.tm_hour, 2);
    p[13] = ':';
    PutDigits(p + 14, local.tm_min, 2);
    p[16] = ':';
    PutDigits(p + 17, local.tm_sec, 2);
    cache.second = second;
  }
  char fraction[4] = {'.'};
  PutDigits(fraction + 1, millis, 3);
  out.append(cache.text, sizeof cache.text);
  out.append(fraction, sizeof fraction);
}

std::string FormatLogLine(std::string_view text, LogVerdict verdict,
                          std::chrono::system_clock::time_point when) {
  std::string line;
  line.reserve(24 + text.size());
  AppendLogTime(line, when);
  line.push_back(' ');
  if (verdict == LogVerdict::KeepMust) {
    AppendWithoutMust(line, text);
  } else {
    line.append(text);
  }
  return line;
}

LogQueue::PushResult LogQueue::push(LogEntry entry) {
  std::lock_guard lock(mutex_);
  // With no reader attached the line is refused, even when there is room.
  if (!wake_) {
    return PushResult::NoReader;
  }
  if (pending_.size() >= kCapacity) {
    return PushResult::Full;
  }
  pending_.push_back(std::move(entry));
  // Only the first entry after the reader's last take wakes it; later pushes find wake_pending_
  // set and only append.
  if (!wake_pending_) {
    wake_pending_ = true;
    wake_();
  }
  return PushResult::Queued;
}

void LogQueue::attach(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (wake_) {
    throw std::logic_error("LogQueue: a log thread already reads this queue");
  }
  wake_ = std::move(wake);
  wake_pending_ = false;
  // Entries already waiting get one wake-up at once.
  if (!pending_.empty()) {
    wake_pending_ = true;
    wake_();
  }
}

void LogQueue::takeAll(std::vector<LogEntry>& out) {
  std::lock_guard lock(mutex_);
  // The swap hands over the entries without copying them; whatever out held becomes the new
  // pending_.
  out.swap(pending_);
  wake_pending_ = false;
}

bool LogQueue::takeAllStayingAwake(std::vector<LogEntry>& out) {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) {
    // Nothing has arrived since the last take, so the flag is re-armed and the next push wakes the
    // reader again.
    wake_pending_ = false;
    return false;
  }
  out.swap(pending_);
  return true;
}

void LogQueue::detach(std::vector<LogEntry>& out) {
  std::lock_guard lock(mutex_);
  out.swap(pending_);
  // With wake_ cleared, every later push returns NoReader until a new attach.
  wake_ = nullptr;
  wake_pending_ = false;
}

bool LogQueue::attached() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(wake_);
}

LogQueue& ProcessLogQueue() {
  static LogQueue queue;
  return queue;
}

bool LogTo(LogQueue& queue, std::string_view text) {
  const auto verdict = ClassifyLogText(text, LogMask());
  if (verdict == LogVerdict::Drop) {
    return false;
  }
  const auto result =
      queue.push(LogEntry{FormatLogLine(text, verdict, std::chrono::system_clock::now())});
  // A full queue beeps on the calling thread; the line is lost in either case.
  if (result == LogQueue::PushResult::Full) {
    cv::Beep();
  }
  return result == LogQueue::PushResult::Queued;
}

bool LogText(std::string_view text) { return LogTo(ProcessLogQueue(), text); }

bool Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool queued = VLogTo(ProcessLogQueue(), format, args);
  va_end(args);
  return queued;
}

bool Logger::logf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const bool queued = VLogTo(*queue_, format, args);
  va_end(args);
  return queued;
}

}  // namespace cv::app
