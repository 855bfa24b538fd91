/*
 * Helpers for tests that run the program and a database as separate processes: free loopback
 * ports, polling with a limit, file and shell output, a forked child and a private database
 * instance. Child forks and execs in its constructor. running, wait and the destructor all go
 * through poll, which reaps the child once and caches its status, so no later call waits on a
 * reaped pid. DbInstance drives a shell script and remembers whether start succeeded, so the
 * destructor stops only a started instance.
 */
#include "support/Processes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/SanitizerReport.h"
#include "support/TempDir.h"

namespace cv::test {

using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads it back. Once the
// socket is closed another process may take the port, so it is free only at the moment of the
// call.
unsigned FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A free UDP port is tried with a TCP bind on the same number, up to 50 times. After that a
// UDP-only port is returned without the TCP check.
unsigned FreeUdpAndTcpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const unsigned port = FreePort(SOCK_DGRAM);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) {
      return port;
    }
  }
  return FreePort(SOCK_DGRAM);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before each look at the clock, so it gets one last try once the limit
  // has passed. With 50 ms steps the call can overrun the limit by about one step.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search restarts one byte past each hit, so overlapping hits count: "aa" occurs 3 times in
  // "aaaa". An empty needle counts text.size() + 1.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::string ReadIfThere(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

// popen runs the command through /bin/sh, and only standard output is read, not standard error.
// When popen fails the result is empty.
std::string Shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[1024];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      output.append(chunk, n);
    }
    ::pclose(pipe);
  }
  return output;
}

Child::Child(const std::vector<std::string>& arguments, const std::string& runtime_dir,
             std::filesystem::path output)
    : output_(std::move(output)) {
  pid_ = ::fork();
  // In the child: standard input comes from /dev/null, and standard output and error both go to
  // the truncated output file. arguments[0] is used as a path with no PATH search. _exit(127) ends
  // the child if execv fails, so it never returns into the test's code.
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

// A still-running child is killed and reaped first, so the output file is complete before it is
// checked for a sanitizer report.
Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  // Under the sanitizer build a report fails the test, whatever the test looked at.
  EXPECT_FALSE(HasSanitizerReport(output())) << output();
}

// pid_ > 0 excludes a failed fork (-1). A cached status means the child is already reaped.
bool Child::running() { return pid_ > 0 && !status_ && poll(); }

void Child::signal(int number) { ::kill(pid_, number); }

// Returns status_ as poll left it: empty when the child still runs after the limit.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  WaitFor([&] { return !poll(); }, limit);
  return status_;
}

bool Child::poll() {
  if (status_) {
    return false;
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A normal exit gives its exit code, and a signal gives 128 plus its number, e.g. SIGKILL (9)
    // gives 137. Once set, status_ makes poll return false without calling waitpid again.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

namespace {
std::string InstanceScript() {
  return std::string(CALLVANE_SOURCE_DIR) + "/scripts/db-instance.sh";
}
}  // namespace

DbInstance::DbInstance(std::filesystem::path folder, unsigned port, std::string user,
                       std::string password)
    : folder_(std::move(folder)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)) {}

DbInstance::~DbInstance() {
  if (running_) {
    stop();
  }
}

// Arguments are joined with blanks and no quoting, so folder, user and password must be free of
// blanks and shell characters. running_ is true only when the script exits with 0.
bool DbInstance::start() {
  const std::string command = InstanceScript() + " start " + folder_.string() + " " +
                              std::to_string(port_) + " " + user_ + " " + password_ + " >/dev/null";
  running_ = std::system(command.c_str()) == 0;
  return running_;
}

bool DbInstance::stop() {
  // running_ is cleared before the script runs, even if stop fails, so the destructor never tries
  // a second stop.
  running_ = false;
  return std::system((InstanceScript() + " stop " + folder_.string() + " >/dev/null").c_str()) == 0;
}

}  // namespace cv::test
