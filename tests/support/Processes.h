#pragma once

// What the program tests share: free loopback ports, polling with a limit, child processes
// with their output in a file, and small text helpers.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cv::test {

// A loopback port free at the moment of the call (SOCK_DGRAM or SOCK_STREAM).
unsigned FreePort(int type = SOCK_DGRAM);
// A loopback port free for UDP and for TCP at the moment of the call (the SIP port).
unsigned FreeUdpAndTcpPort();

// Polls the condition every 50 ms; false when the limit passed first.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// How often needle occurs in text (overlapping occurrences count).
std::size_t Count(const std::string& text, const std::string& needle);

// The file's contents, or empty when it does not exist.
std::string ReadIfThere(const std::filesystem::path& path);

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command);

// One child process (no shell) with standard output and error in a file and its own
// XDG_RUNTIME_DIR; killed at the end if still running. A sanitizer report in its output
// fails the test.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::string& runtime_dir,
        std::filesystem::path output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running();
  void signal(int number);
  // The exit status (128 + signal when killed), or nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string output() const { return ReadIfThere(output_); }

 private:
  // True while the process runs.
  bool poll();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

// A private MariaDB of a test's own (scripts/db-instance.sh) that the test stops and starts
// again; stopped at the end in any case.
class DbInstance {
 public:
  DbInstance(std::filesystem::path folder, unsigned port, std::string user, std::string password);
  ~DbInstance();
  DbInstance(const DbInstance&) = delete;
  DbInstance& operator=(const DbInstance&) = delete;

  bool start();
  bool stop();

 private:
  std::filesystem::path folder_;
  unsigned port_;
  std::string user_;
  std::string password_;
  bool running_ = false;
};

}  // namespace cv::test
