#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cv {

// Makes sure only one instance of the program runs: an exclusive flock on a lock file named
// after the instance name in $XDG_RUNTIME_DIR (else /tmp). The lock is held as long as the
// object lives and is released by the kernel if the process dies.
class SingleInstanceLock {
 public:
  static constexpr std::string_view kInstanceName = "KARVO Callvane";
  // What the program prints (to standard error) before it ends when another instance runs.
  static constexpr std::string_view kAlreadyRunningText = "The program is already running.\n";

  enum class Failure { AlreadyRunning, CannotOpen };
  struct Error {
    Failure failure;
    std::string text;  // kAlreadyRunningText, or the reason the lock file could not be opened
  };

  static std::expected<SingleInstanceLock, Error> Acquire(
      std::string_view instance_name = kInstanceName);

  // "<runtime dir>/<instance name>.lock".
  static std::filesystem::path LockFilePath(std::string_view instance_name = kInstanceName);

  SingleInstanceLock(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  ~SingleInstanceLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  SingleInstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release();

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace cv
