/*
 * Closes owned descriptors on reset and writes buffers completely.
 */
#include "platform/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace cv {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      // An interrupted write is retried.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A partial write advances past the bytes written, and the rest is written next.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace cv
