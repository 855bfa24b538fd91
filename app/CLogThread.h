#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/Log.h"
#include "platform/WorkerThread.h"

namespace cv::app {

class CDlgTrace;

// The log thread: the only thread that touches the log file. It reads a LogQueue (by
// default the process's, which Log()/LogText()/Logger write to), appends each line to
// "RedeZidador.log" in the log directory (size-rotated, see LogFile) and forwards it to the
// trace window while one is set.
//
// The first line after an idle spell wakes the thread; while lines keep coming it takes
// them every kBatchPause by itself. Lines already queued are appended with one open-append-close
// (at most kBatchBytes per open): the file still receives every line within moments of the
// log call, can be moved or deleted by the operator at any time, and rotates at the first
// write after 100 MiB, but a burst of lines costs one open instead of one per line.
//
// Lifecycle (main window): construct (the queue accepts lines from now on), start(),
// openLog(); at close stop(), which writes every line logged before it and ends the thread.
// Lines that arrive before openLog() has been handled only go to the trace window.
class CLogThread {
 public:
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  // While lines keep coming, the thread takes them every this often instead of being
  // woken for each: a routing thread that logs every request never waits for a wake-up.
  static constexpr std::chrono::milliseconds kBatchPause{5};
  static constexpr const char* kDefaultLogPath = "./logfiles";
  static constexpr const char* kLogFileName = "RedeZidador";

  // Reads/writes the "LogPath" key of section "Settings" (the settings store is safe for
  // use from several threads; these run on the log thread).
  using ReadLogPath = std::function<std::string()>;
  using WriteLogPath = std::function<void(const std::string&)>;

  explicit CLogThread(LogQueue& queue = ProcessLogQueue());
  ~CLogThread();

  CLogThread(const CLogThread&) = delete;
  CLogThread& operator=(const CLogThread&) = delete;

  void start();

  // OpenLog: reads "LogPath" (empty: "./logfiles", written back), creates the directory
  // (failure ignored; writes then fail and lines are lost) and opens the log writer with
  // base path "<dir>/RedeZidador".
  void openLog(ReadLogPath read_log_path, WriteLogPath write_log_path = {});

  // ResetTrace (View menu): clears the trace window, in order with the queued lines.
  void resetTrace();

  // The trace window reference: set when the trace window opens, cleared (nullptr) when it
  // goes away. Any thread.
  void setTraceWindow(std::shared_ptr<CDlgTrace> trace);

  // Waits until every line queued before the call has been handled. For tests and
  // benchmarks; false when the limit passed first.
  bool flush(std::chrono::milliseconds limit);

  // StopWorker: stops accepting lines, writes every line still queued (cut to 255
  // characters, not forwarded to the trace window), closes the writer and joins the thread
  // within limit. Returns false when the thread did not end in time (it is then forgotten).
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The log directory resolved by openLog (empty before).
  std::filesystem::path logDirectory() const;

 private:
  struct Core;
  WorkerThread worker_;
  std::shared_ptr<Core> core_;
  bool stopped_ = false;
};

// The log directory for a stored "LogPath": backslashes become "/", empty gives the
// default.
std::filesystem::path LogDirectoryFromSetting(const std::string& log_path);

}  // namespace cv::app
