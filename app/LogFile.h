#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace cv::app {

// A size-rotated, append-only text file: "<base>.log", renamed to
// "<base>_<yymmddHHMMSS>.log" at the first write after it has grown past 100 MiB. Old files
// are never deleted. Files are created 0640 (they hold user names and phone numbers). The file is
// opened, appended and closed for every write, so an operator may move or delete it at any time.
// Serves the log (owned by the log thread) and the CDR file (owned by the main thread); one owner
// thread per instance.
class LogFile {
 public:
  static constexpr std::uintmax_t kRotateSize = 104857600;
  static constexpr int kAttempts = 10;
  static constexpr std::chrono::milliseconds kDefaultRetryPause{100};

  LogFile() = default;
  explicit LogFile(std::filesystem::path base_path) { create(std::move(base_path)); }

  // Stores the base path (without extension); an empty path disables the writer. Touches
  // no file.
  void create(std::filesystem::path base_path);

  bool enabled() const { return enabled_; }
  const std::filesystem::path& basePath() const { return base_path_; }
  // "<base>.log"
  std::filesystem::path currentPath() const;

  // Appends line + "\n". A disabled writer or an empty line succeeds without touching the
  // disk. Up to kAttempts opens, a retry pause apart; false when all failed (line lost).
  bool write(std::string_view line);

  // Appends a block of complete lines (each already ending in "\n") with one
  // open-append-close and the same retry and rotation rules as write().
  bool writeBlock(std::string_view block);

  // At start: a killed process may have left the current file's last line without its
  // "\n"; the line end is added so that the next line is not glued to the torn one. True
  // when the file is whole afterwards (or missing, or the writer disabled).
  bool completeLastLine();

  void setRetryPause(std::chrono::milliseconds pause) { retry_pause_ = pause; }

 private:
  // One open attempt with the rotation check; the descriptor or -1.
  FileDescriptor openForAppend() const;

  std::filesystem::path base_path_;
  bool enabled_ = false;
  std::chrono::milliseconds retry_pause_ = kDefaultRetryPause;
};

// Creates the missing folders of a path with mode 0750 (folders that exist keep theirs),
// for the log and CDR folders; true when the path is a folder afterwards.
bool CreatePrivateFolders(const std::filesystem::path& folder);

// A path from the settings as this platform's path: backslashes (".\logfiles",
// ".\CDR\CDR") become "/", so the path stays relative to the working directory.
std::filesystem::path PathFromSetting(std::string_view text);

}  // namespace cv::app
