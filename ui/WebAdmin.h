#pragma once

// The web administration: the embedded HTTP server on "WebAdminAddress":"WebAdminPort",
// the gateway list view, menus, status panes, notices and the trace window for the page.
//
// Threads: every piece of state (rows, panes, the settings record) lives on the main
// thread. HTTP requests arrive on the HTTP server's own threads; they check the session
// there and hand their work to the main thread (post, then wait for the result). The
// channel-info server's messages arrive through viewEvents() and are posted the same way.
// Live changes reach the browsers as Server-Sent Events: the main thread collects changed
// rows and sends them every 200 ms in one event.
//
// Life: construct (nothing runs), start() (view initialisation on the main thread, then the
// listener), stop() (listener and event streams closed; waits for the HTTP threads).
// stop() and the destructor may run on the main thread or after it has ended.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include "app/CDlgTrace.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "service/channels/ChannelEvents.h"
#include "ui/AdminDialog.h"

namespace cv::channels {
class ChannelModel;
class KnownGateways;
}  // namespace cv::channels

namespace cv::ui {

class COstraRedeZidadorView;

struct WebAdminLinks {
  asio::io_context&
      main_loop;         // the main thread's loop: owns all view state; HTTP work is posted here
  SettingsStore& store;  // layout, sort state, password hash, remote tool
  app::SSettings& settings;  // the main window's record: read and toggled on the main thread
  app::CDlgTrace& trace;     // the trace window's model (fed by the log thread)
  channels::ChannelModel& model;
  channels::KnownGateways* known_gateways = nullptr;  // the channel-info server's, once it runs
  const Clock& clock;
  app::Logger logger = app::Logger();
  // Hands a toggled setting to the running threads (under the lock the toggle names).
  app::ToggleCopy copy_toggle;
  // View "ResetTrace": posts the clear request to the log thread (CLogThread::resetTrace).
  std::function<void()> reset_trace;
  // File "Exit", after the operator confirmed: runs the main window's close sequence.
  std::function<void()> request_exit;
  // After the gateway list changed down or excluded gateways: returns once routing sees it.
  std::function<void()> gateways_changed = {};
  // Folder with index.html, login.html and assets/; empty: "web" next to the program,
  // else the source tree's ui/web.
  std::filesystem::path web_root = {};
  // The administration dialogs' server sides; each is attached at start.
  AdminDialogs dialogs = {};
};

class WebAdmin {
 public:
  explicit WebAdmin(WebAdminLinks links);
  ~WebAdmin();

  WebAdmin(const WebAdmin&) = delete;
  WebAdmin& operator=(const WebAdmin&) = delete;

  // Initialises the gateway list on the main thread (runs it directly when called there)
  // and starts listening. False when the address could not be bound (logged and shown).
  bool start();
  void stop();

  // The bound port (0 before start or after a failed bind).
  unsigned short port() const;

  // The gateway-list part of the channel-info server's messages (ChannelRefresh for the
  // view, GatewayDown, GatewayAppeared, GatewayBad, ReduceRequest, RestoreRequest); the
  // other calls are ignored. Any thread; every call only posts to the main thread.
  channels::IChannelEvents& viewEvents();

  // ---- Main thread only -------------------------------------------------------------
  COstraRedeZidadorView& view();
  // Status bar panes 0 to 2 ("Initializing", "Active", the daily minutes, ...).
  void setStatusPane(int index, std::string text);
  // The checked and enabled state of the menus changed outside the page.
  void menuChanged();

  // ---- Any thread --------------------------------------------------------------------
  // A message box of the server, shown as a notice in every open page.
  void notice(std::string text, bool error = false);
  // Remote maintenance tool processes still running (the close sequence warns).
  int runningRemoteTools() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::ui
