#pragma once

#include <filesystem>
#include <string>

namespace cv::dbupdate {

// The updater's log file "DBUpd.log". Every line opens the file for appending, writes the
// line and a line feed and closes it again, so the log is complete whenever the program
// stops. Lines of 256 characters or more are cut to 254.
class UpdateLog {
 public:
  explicit UpdateLog(std::filesystem::path path);

  // Deletes the file: each run starts a fresh log.
  void clear() const;
  void write(std::string line) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace cv::dbupdate
