/*
 * Appends text to "<base>.log" by opening, writing and closing the file on each call. Every open
 * checks the file's size, and a file past the limit is renamed aside with a time stamp before the
 * write. writeBlock loops over openForAppend with pauses and passes the open descriptor to
 * WriteAll; write only adds the line end. completeLastLine is meant for start-up, and the folder
 * and path helpers prepare where the files go.
 */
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

// The log and the CDR file hold user names and phone numbers: owner and group only.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;

// Repeats only an open that a signal interrupted. O_CREAT makes a missing file, and O_CLOEXEC
// keeps the descriptor out of child processes.
int OpenAppend(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Local time as "%y%m%d%H%M%S", the rotated file's stamp.
std::string RotationStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  // Twelve digits; strftime returns 0 on failure, which leaves an empty stamp.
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

FileDescriptor LogFile::openForAppend() const {
  const auto current = currentPath();
  FileDescriptor fd(OpenAppend(current));
  if (!fd.valid()) {
    return fd;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return FileDescriptor();
  }
  // A file of exactly the limit still counts as small. Only a larger one is rotated, and the line
  // then goes into a freshly created current file.
  if (static_cast<std::uintmax_t>(info.st_size) <= kRotateSize) {
    return fd;
  }
  // The descriptor is closed before the rename.
  fd.reset();
  std::filesystem::path rotated = base_path_;
  rotated += "_" + RotationStamp() + ".log";
  // A rotated file of the same second is never overwritten: the attempt fails and the
  // retry a pause later gets a new stamp.
  std::error_code error;
  if (std::filesystem::exists(rotated, error) || error) {
    return FileDescriptor();
  }
  // A failed rename is one failed attempt, and writeBlock tries again after its pause.
  if (std::rename(current.c_str(), rotated.c_str()) != 0) {
    return FileDescriptor();
  }
  return FileDescriptor(OpenAppend(current));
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
  // At most kAttempts opens, with a pause only between them: ten attempts sleep nine times, 900 ms
  // at the default pause. A write that fails after a good open is returned as is and not retried.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (const FileDescriptor fd = openForAppend(); fd.valid()) {
      return WriteAll(fd.get(), block);
    }
    if (attempt < kAttempts) {
      std::this_thread::sleep_for(retry_pause_);
    }
  }
  return false;
}

bool LogFile::completeLastLine() {
  if (!enabled_) {
    return true;
  }
  int raw;
  do {
    // Without O_CREAT a missing file fails with ENOENT, which counts as whole. O_RDWR is needed
    // for the pread.
    raw = ::open(currentPath().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return errno == ENOENT;
  }
  const FileDescriptor fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return false;
  }
  if (info.st_size == 0) {
    return true;
  }
  char last = 0;
  // pread reads the last byte at an explicit offset, and O_APPEND still sends the added "\n" to
  // the end.
  if (::pread(fd.get(), &last, 1, info.st_size - 1) != 1) {
    return false;
  }
  return last == '\n' || WriteAll(fd.get(), "\n");
}

bool CreatePrivateFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  // Creates each prefix in turn, starting at "/" for an absolute path. EEXIST is accepted for any
  // prefix, so the final check is what catches a part that exists as a plain file.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return false;
    }
  }
  std::error_code error;
  return std::filesystem::is_directory(folder, error);
}

std::filesystem::path PathFromSetting(std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    // ".\logfiles" becomes "./logfiles".
    if (c == '\\') {
      c = '/';
    }
  }
  return std::filesystem::path(std::move(path));
}

}  // namespace cv::app
