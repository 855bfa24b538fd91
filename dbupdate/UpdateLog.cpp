#include "dbupdate/UpdateLog.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace cv::dbupdate {

UpdateLog::UpdateLog(std::filesystem::path path) : path_(std::move(path)) {}

void UpdateLog::clear() const {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void UpdateLog::write(std::string line) const {
  if (line.size() >= 256) {
    line.resize(254);
  }
  line += '\n';
  // Another program (an installer, an editor) may hold the file for a moment.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (std::FILE* file = std::fopen(path_.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace cv::dbupdate
