#pragma once

// Starts the gateway system's remote maintenance tool for one gateway: the executable named
// in the settings, without a shell, with the gateway's address, remote port and password
// as separate arguments. A small watcher thread per started process waits for its end and
// counts it down again; the main window asks the count at close.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace cv::ui {

// "RemoteMaintenanceTool" in section "Settings": the tool's path (empty: not configured).
inline constexpr const char* kRemoteToolKey = "RemoteMaintenanceTool";
inline constexpr const char* kRemoteToolFailed = "Remote maintenance cannot be started.";

class RemoteTools {
 public:
  RemoteTools() : running_(std::make_shared<std::atomic<int>>(0)) {}

  // argv: tool, address, port, password. False when the tool could not be started.
  bool start(const std::string& tool, const std::string& address, std::uint32_t port,
             const std::string& password);

  // Tool processes started and not yet ended.
  int running() const { return running_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> running_;  // shared with the watcher threads
};

}  // namespace cv::ui
