#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/Messages.h"

namespace cv::dbupdate {

// The updater's dialog on a terminal: names the script it runs, shows the worker's
// progress (a bar on a terminal, "Update %d%% done" lines otherwise) and ends with the
// status text of the result. Silent mode prints nothing but errors.
class COstraDBUpdDlg {
 public:
  COstraDBUpdDlg(std::filesystem::path program_directory, bool silent);

  // Runs one update with script_path (empty: the first "*.sql" of the program's
  // directory) and returns its result code.
  int run(std::string script_path);

 private:
  void onMessage(MsgId id, int value);
  void showProgress(int percent);

  std::filesystem::path program_directory_;
  bool silent_;
  bool terminal_;
  bool bar_shown_ = false;
  int result_ = 7;
  std::FILE* out_ = stdout;
  std::FILE* err_ = stderr;
};

}  // namespace cv::dbupdate
