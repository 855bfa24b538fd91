/*
 * Drives one update from the calling thread. It starts a CDBUpdateThread, receives its progress
 * and result through an asio io_context used as a mailbox, and prints them as a bar, as plain
 * lines or, in silent mode, as errors only. run returns the code of the handled DbUpdateResult, or
 * 7 if none was handled.
 */
#include "dbupdate/COstraDBUpdDlg.h"

#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <optional>

#include "dbupdate/CDBUpdateThread.h"
#include "dbupdate/UpdateResult.h"

namespace cv::dbupdate {

namespace {
constexpr int kBarWidth = 40;
}

COstraDBUpdDlg::COstraDBUpdDlg(std::filesystem::path program_directory, bool silent)
    : program_directory_(std::move(program_directory)),
      silent_(silent),
      terminal_(isatty(fileno(stdout)) != 0) {}

int COstraDBUpdDlg::run(std::string script_path) {
  if (script_path.empty()) {
    script_path = FindFirstScript(program_directory_).string();
    if (script_path.empty()) {
      // The worker searches again, logs the miss and reports the result.
      std::fprintf(silent_ ? err_ : out_, "No database script found\n");
    }
  }
  if (!silent_ && !script_path.empty()) {
    std::fprintf(out_, "Database script: %s\n", script_path.c_str());
    std::fflush(out_);
  }

  // The dialog's mailbox: the worker's progress and result arrive here, on this thread.
  asio::io_context mailbox(1);
  // The work guard keeps mailbox.run() from returning while no message is queued. The
  // DbUpdateResult handler resets it, so run() returns once that handler and any earlier ones are
  // done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> waiting(
      asio::make_work_guard(mailbox));
  CDBUpdateThread worker(program_directory_, [this, &mailbox, &waiting](MsgId id, int value) {
    // The worker calls this on its own thread; posting moves onMessage onto the thread inside
    // mailbox.run().
    asio::post(mailbox, [this, id, value, &waiting] {
      onMessage(id, value);
      if (id == MsgId::DbUpdateResult) {
        waiting.reset();
      }
    });
  });
  worker.start();
  worker.post(MsgId::DbUpdateStart, script_path);
  mailbox.run();
  worker.end(std::chrono::seconds(1));
  return result_;
}

void COstraDBUpdDlg::onMessage(MsgId id, int value) {
  if (id == MsgId::DbUpdateProgress) {
    showProgress(value);
    return;
  }
  if (id != MsgId::DbUpdateResult) {
    return;
  }
  result_ = value;
  // Ends the bar's line so the status text starts on a fresh line.
  if (bar_shown_) {
    std::fputc('\n', out_);
  }
  const std::string status = StatusText(value);
  if (!silent_) {
    std::fprintf(out_, "%s\n", status.c_str());
  } else if (value != 0) {
    std::fprintf(err_, "%s\n", status.c_str());
  }
  std::fflush(out_);
}

void COstraDBUpdDlg::showProgress(int percent) {
  if (silent_) {
    return;
  }
  if (!terminal_) {
    std::fprintf(out_, "Update %d%% done\n", percent);
    return;
  }
  // Scales to the 40-character bar: 50% gives 20 '#' followed by 20 blanks. Out-of-range percents
  // are clamped for the bar but printed as given.
  const int filled = std::clamp(percent, 0, 100) * kBarWidth / 100;
  std::fprintf(out_, "\r[%.*s%*s] Update %d%% done", filled,
               "########################################", kBarWidth - filled, "", percent);
  std::fflush(out_);
  bar_shown_ = true;
}

}  // namespace cv::dbupdate
