/*
 * Lets only one process per instance name run. Acquire opens or creates a lock file and takes a
 * non-blocking exclusive flock on it. The returned object keeps the descriptor open, and with it
 * the lock, until release, destruction or move assignment. Moving transfers the descriptor and
 * leaves -1 behind, so only one object unlocks it.
 */
#include "platform/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace cv {

std::filesystem::path SingleInstanceLock::LockFilePath(std::string_view instance_name) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative or unset runtime folder falls back to /tmp.
  std::filesystem::path dir =
      runtime_dir != nullptr && runtime_dir[0] == '/' ? runtime_dir : "/tmp";
  return dir / (std::string(instance_name) + ".lock");
}

std::expected<SingleInstanceLock, SingleInstanceLock::Error> SingleInstanceLock::Acquire(
    std::string_view instance_name) {
  auto path = LockFilePath(instance_name);
  // O_NOFOLLOW refuses a symbolic link in place of the lock file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(Error{Failure::CannotOpen, "Cannot open the lock file " + path.string() +
                                                          ": " + std::strerror(errno) + "\n"});
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    // EWOULDBLOCK means another process holds the lock; any other error is reported as a plain
    // failure to lock.
    if (error == EWOULDBLOCK) {
      return std::unexpected(Error{Failure::AlreadyRunning, std::string(kAlreadyRunningText)});
    }
    return std::unexpected(Error{
        Failure::CannotOpen, "Cannot lock " + path.string() + ": " + std::strerror(error) + "\n"});
  }
  return SingleInstanceLock(fd, std::move(path));
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SingleInstanceLock::~SingleInstanceLock() { release(); }

// The file itself stays: removing it would let a third process lock a new file while the
// second still holds the old one.
void SingleInstanceLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace cv
