#include "app/CLogThread.h"

#include <asio/steady_timer.hpp>

#include <future>
#include <mutex>
#include <vector>

#include "app/CDlgTrace.h"
#include "app/LogFile.h"

namespace cv::app {

namespace {

// A line of 256 characters or more is cut to 254; while draining at stop, above 255.
constexpr std::size_t kCutFrom = 256;
constexpr std::size_t kCutTo = 254;
constexpr std::size_t kStopCutTo = 255;

}  // namespace

// Everything the loop's handlers use, shared with them so that a thread which outlives its
// join limit never reaches a destroyed CLogThread.
struct CLogThread::Core {
  Core(LogQueue& q, asio::io_context& loop) : queue(q), pause_timer(loop) {}

  // Woken by the first line after an idle spell. While lines keep coming the thread
  // drains every kBatchPause by itself, so the threads that log never have to signal it.
  void wake(const std::shared_ptr<Core>& self) {
    if (queue.takeAllStayingAwake(batch)) {
      write();
      pause(self);
    }
  }
  void pause(const std::shared_ptr<Core>& self) {
    pause_timer.expires_after(kBatchPause);
    pause_timer.async_wait([self](const std::error_code& error) {
      if (!error) {
        self->wake(self);
      }
    });
  }

  std::shared_ptr<CDlgTrace> trace() {
    std::lock_guard lock(trace_mutex);
    return trace_window;
  }

  // Writes the collected block (one open-append-close).
  void flushBlock() {
    if (file && !block.empty()) {
      file->writeBlock(block);
    }
    block.clear();
  }

  void appendToBlock(const std::string& line) {
    if (!file || !file->enabled() || line.empty()) {
      return;
    }
    if (block.size() + line.size() + 1 > kBatchBytes) {
      flushBlock();
    }
    block.append(line);
    block.push_back('\n');
  }

  // OpenLog.
  void openLog() {
    flushBlock();
    std::string stored = read_log_path ? read_log_path() : std::string();
    if (stored.empty()) {
      stored = kDefaultLogPath;
      if (write_log_path) {
        write_log_path(stored);
      }
    }
    const auto resolved = LogDirectoryFromSetting(stored);
    CreatePrivateFolders(resolved);
    file = std::make_unique<LogFile>(resolved / kLogFileName);
    std::lock_guard lock(directory_mutex);
    directory = resolved;
  }

  // LogLine handling for everything queued now.
  // Whatever is queued now (flush), without touching the pause.
  void drain() {
    queue.takeAll(batch);
    write();
  }

  void write() {
    const auto window = trace();
    for (auto& entry : batch) {
      if (entry.kind == LogEntryKind::ResetTrace) {
        if (window) {
          window->onTraceClear();
        }
        continue;
      }
      if (entry.kind == LogEntryKind::OpenLog) {
        openLog();
        continue;
      }
      if (entry.line.size() >= kCutFrom) {
        entry.line.resize(kCutTo);
      }
      appendToBlock(entry.line);
      if (window) {
        window->onTraceLine(std::move(entry.line));
      }
    }
    flushBlock();
    batch.clear();
  }

  // StopWorker: the rest of the queue goes to the file only.
  void drainAtStop() {
    pause_timer.cancel();
    queue.detach(batch);
    for (auto& entry : batch) {
      if (entry.kind == LogEntryKind::OpenLog) {
        openLog();
        continue;
      }
      if (entry.kind != LogEntryKind::Line) {
        continue;
      }
      if (entry.line.size() > kStopCutTo) {
        entry.line.resize(kStopCutTo);
      }
      appendToBlock(entry.line);
    }
    flushBlock();
    batch.clear();
    file.reset();
  }

  LogQueue& queue;
  asio::steady_timer pause_timer;  // loop thread only
  ReadLogPath read_log_path;       // set before the OpenLog entry is queued
  WriteLogPath write_log_path;
  std::unique_ptr<LogFile> file;  // loop thread only
  std::vector<LogEntry> batch;    // loop thread only
  std::string block;              // loop thread only
  std::filesystem::path directory;
  mutable std::mutex directory_mutex;
  std::mutex trace_mutex;
  std::shared_ptr<CDlgTrace> trace_window;  // guarded by trace_mutex
};

std::filesystem::path LogDirectoryFromSetting(const std::string& log_path) {
  return PathFromSetting(log_path.empty() ? std::string(CLogThread::kDefaultLogPath) : log_path);
}

CLogThread::CLogThread(LogQueue& queue)
    : worker_("log"), core_(std::make_shared<Core>(queue, worker_.context())) {
  // The loop's executor stays valid after a detach: the thread keeps its loop alive.
  queue.attach([core = core_, executor = worker_.context().get_executor()] {
    asio::post(executor, [core] { core->wake(core); });
  });
}

CLogThread::~CLogThread() {
  if (!stopped_) {
    stop(std::chrono::seconds(5));
  }
}

void CLogThread::start() {
  worker_.setBackground();
  worker_.start();
}

void CLogThread::openLog(ReadLogPath read_log_path, WriteLogPath write_log_path) {
  // Set before the entry is queued; the queue's lock orders these writes before the loop's
  // reads.
  core_->read_log_path = std::move(read_log_path);
  core_->write_log_path = std::move(write_log_path);
  core_->queue.push(LogEntry{{}, LogEntryKind::OpenLog});
}

void CLogThread::resetTrace() { core_->queue.push(LogEntry{{}, LogEntryKind::ResetTrace}); }

void CLogThread::setTraceWindow(std::shared_ptr<CDlgTrace> trace) {
  std::lock_guard lock(core_->trace_mutex);
  core_->trace_window = std::move(trace);
}

bool CLogThread::flush(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  worker_.post([core = core_, done] {
    core->drain();
    done->set_value();
  });
  return finished.wait_for(limit) == std::future_status::ready;
}

bool CLogThread::stop(std::chrono::milliseconds limit) {
  if (stopped_) {
    return true;
  }
  stopped_ = true;
  if (!worker_.started()) {
    // No loop ever ran: drain here so nothing queued is lost and the queue is free again.
    core_->drainAtStop();
    return true;
  }
  worker_.requestStop([core = core_] { core->drainAtStop(); });
  return worker_.join(limit);
}

std::filesystem::path CLogThread::logDirectory() const {
  std::lock_guard lock(core_->directory_mutex);
  return core_->directory;
}

}  // namespace cv::app
