#include "app/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

namespace cv::app {

namespace {

int OpenAppend(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Local time as "%y%m%d%H%M%S", the rotated file's stamp.
std::string RotationStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  const auto length = std::strftime(text, sizeof text, "%y%m%d%H%M%S", &local);
  return std::string(text, length);
}

}  // namespace

void LogFile::create(std::filesystem::path base_path) {
  base_path_ = std::move(base_path);
  enabled_ = !base_path_.empty();
}

std::filesystem::path LogFile::currentPath() const {
  std::filesystem::path path = base_path_;
  path += ".log";
  return path;
}

int LogFile::openForAppend() const {
  const auto current = currentPath();
  int fd = OpenAppend(current);
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return -1;
  }
  if (static_cast<std::uintmax_t>(info.st_size) <= kRotateSize) {
    return fd;
  }
  ::close(fd);
  std::filesystem::path rotated = base_path_;
  rotated += "_" + RotationStamp() + ".log";
  // A rotated file of the same second is never overwritten: the attempt fails and the
  // retry a pause later gets a new stamp.
  std::error_code error;
  if (std::filesystem::exists(rotated, error) || error) {
    return -1;
  }
  if (std::rename(current.c_str(), rotated.c_str()) != 0) {
    return -1;
  }
  return OpenAppend(current);
}

bool LogFile::write(std::string_view line) {
  if (!enabled_ || line.empty()) {
    return true;
  }
  std::string block;
  block.reserve(line.size() + 1);
  block.append(line);
  block.push_back('\n');
  return writeBlock(block);
}

bool LogFile::writeBlock(std::string_view block) {
  if (!enabled_ || block.empty()) {
    return true;
  }
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const int fd = openForAppend();
    if (fd >= 0) {
      const bool written = WriteAll(fd, block);
      ::close(fd);
      return written;
    }
    if (attempt < kAttempts) {
      std::this_thread::sleep_for(retry_pause_);
    }
  }
  return false;
}

std::filesystem::path PathFromSetting(std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
  return std::filesystem::path(std::move(path));
}

}  // namespace cv::app
