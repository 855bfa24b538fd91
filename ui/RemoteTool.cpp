/*
 * Spawns the configured tool directly with posix_spawn, passing this process's environment, and
 * hands the child's pid to a detached thread. That thread reaps the child and lowers the shared
 * count.
 */
#include "ui/RemoteTool.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace cv::ui {

bool RemoteTools::start(const std::string& tool, const std::string& address, std::uint32_t port,
                        const std::string& password) {
  if (tool.empty()) {
    return false;
  }
  std::string port_text = std::to_string(port);
  std::string program = tool;
  std::string host = address;
  std::string secret = password;
  // posix_spawn takes non-const char*, which is why local copies are made; argv[0] is the tool
  // path.
  std::vector<char*> argv = {program.data(), host.data(), port_text.data(), secret.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  running_->fetch_add(1);
  // The thread holds its own shared_ptr to the counter, so the count stays valid even if
  // RemoteTools is gone. waitpid is retried while it is interrupted by a signal.
  std::thread([pid, running = running_] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    running->fetch_sub(1);
  }).detach();
  return true;
}

}  // namespace cv::ui
