#pragma once

// The main frame of the running server: the composition root that loads the settings,
// connects the databases, starts the log thread and the service threads in their order,
// drives the maintenance timers and runs the orderly close. It runs on the main thread with
// its own event loop; the service threads reach it only through posted messages.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CLogThread.h"
#include "app/CServerAlarmThread.h"
#include "app/LogFile.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "platform/TimerSet.h"
#include "server/ImnpSupervisor.h"
#include "server/MaintenanceJobs.h"
#include "service/accounting/CRadiusAccountThread.h"
#include "service/channels/CUdpChannelInfoServer.h"
#include "service/channels/ChannelEvents.h"
#include "service/protocols/SipResponseCodes.h"
#include "service/routing/ActiveCallTable.h"
#include "service/routing/CRadiusSrvThread.h"
#include "service/routing/GatewaySelection.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/routing/RoutingSnapshot.h"
#include "service/routing/StatisticsWriter.h"
#include "service/rules/ExtRoutingRules.h"
#include "ui/WebAdmin.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::server {

// Hourly removal of active calls whose accounting stop never came.
inline constexpr TimerSet::TimerId kActiveCallPruneTimer = 1839;

inline constexpr std::string_view kImnpQuestion =
    "Do you really want to start Cvn disabling iMNP connection?";
inline constexpr std::string_view kAuthenticationServerFailed =
    "It's not possible to initialize authentication server.";
inline constexpr std::string_view kAccountingServerFailed =
    "It's not possible to initialize accounting server.";
inline constexpr std::string_view kCloseRemoteTools =
    "Please close the remote maintenance program(s)";
// Kept under the log's line length.
inline constexpr std::string_view kDefaultSecretOpen =
    "The built-in default RADIUS secret is in use with IpAddressWhitelist off: any host that "
    "reaches the RADIUS port can test passwords and get routes. Set a secret of your own.";

// Status panes, kept for the web administration.
struct SStatusPanes {
  std::string state;          // pane 1: "Initializing", "Active", "VoIP Profile Empty"
  std::string daily_minutes;  // pane 2: the daily call time in minutes
};

struct SMainFrameOptions {
  // The working directory (already the process's current directory).
  std::filesystem::path application_directory;
  // Asks a yes/no question at start-up; returns the answer.
  std::function<bool(std::string_view question)> ask;
  // Message boxes: the text also goes to standard error (default) and the log.
  std::function<void(std::string_view text)> show_message;
  const Clock* clock = &SystemClock();
};

class CMainFrame final : public routing::IMainWindow,
                         public channels::IChannelEvents,
                         public accounting::ICallRecordSink {
 public:
  CMainFrame(SettingsStore& store, SMainFrameOptions options);
  ~CMainFrame() override;

  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // The start sequence. False when it ended the program (the start-up question answered
  // No); the close sequence has then run.
  bool Create();
  // Runs the main loop until the close sequence has run (SIGTERM, SIGINT or PostClose()).
  void Run();
  // A close request from any thread.
  void PostClose();
  // The close sequence (main thread); runs once.
  void Close();

  // ---- Messages from the service threads (any thread) --------------------------------
  // ServerStartResult: `server` 1 the authentication (routing) server, else accounting.
  void serverStartResult(int server, int result) override;
  void raiseAlarm(std::string text, std::string system) override;
  // CallMinutes from the accounting thread: seconds of a finished call and its CDR line.
  // The lines at hand are written in one go and confirmed to the accounting thread.
  void postCallRecord(accounting::SCallRecord record) override;

  // Channel-info server events. The main window's half is handled here; the gateway list
  // view's half goes to the view once one has subscribed (setViewEvents).
  void gatewayAppeared(std::string_view serial) override;
  void gatewayDown(std::string_view serial) override;
  void channelRefresh(const channels::CViewRefreshObj& gateway) override;
  void carrierRefresh(const channels::CLainRefreshObj& carrier) override;
  void gatewayBad(std::string_view serial) override;
  void reduceRequest(std::string_view serial, double percent) override;
  void restoreRequest(std::string_view serial) override;
  void voipProfileAppeared(std::string_view profile_name) override;
  void alarmRequest(const channels::SAlarmRecord& alarm) override;

  // ---- Hooks and state for the web administration (any thread) -----------------------
  // The gateway list view: receives its half of the channel events on the channel-info
  // thread, under the same rules as this class (copy, post, never block). Events that come
  // before a view is first set wait for it (up to kMaxPendingViewEvents) and reach it in
  // order; after it is set to nullptr they are dropped.
  void setViewEvents(std::shared_ptr<channels::IChannelEvents> view);
  static constexpr std::size_t kMaxPendingViewEvents = 10000;
  // The open prefix-based usage windows: carrier totals, called on the main thread.
  void setCarrierRefreshListener(std::function<void(const channels::CLainRefreshObj&)> listener);

  SStatusPanes statusPanes() const;
  std::vector<std::string> voipProfileNames() const;
  std::vector<std::string> notices() const;  // message boxes shown so far
  bool additionalPriorities() const { return additional_priorities_; }
  bool closing() const { return closing_.load(); }

  // ---- For tests and diagnostics (main thread) --------------------------------------
  TimerSet& timers() { return timers_; }
  asio::io_context& context() { return io_; }
  CMaintenanceJobs& jobs() { return *jobs_; }
  const app::SSettings& settings() const { return settings_; }
  routing::CRadiusSrvThread* routingThread() { return routing_thread_.get(); }
  accounting::CRadiusAccountThread* accountingThread() { return accounting_thread_.get(); }
  channels::CUdpChannelInfoServer* channelServer() { return channel_server_.get(); }
  ui::WebAdmin* webAdmin() { return web_admin_.get(); }
  routing::ActiveCallTable& activeCalls() { return active_calls_; }
  // The SIP status code of each reject reason (read by the routing thread, edited by the
  // configuration dialog).
  protocols::SipResponseCodes& sipResponseCodes() { return sip_response_codes_; }

  // Hands a toggled menu setting to the running threads under the lock it names (main
  // thread; the web administration's menu calls it through app::RunToggle).
  void CopyToggle(app::SettingsToggle toggle, const app::SSettings& settings);

 private:
  // Posts work to the main loop; dropped once the frame has closed its mailbox.
  class Mailbox;
  void PostToMain(std::function<void()> work);

  void MessageBox(std::string_view text);
  void SetPane(std::string SStatusPanes::*pane, std::string text);

  void ConnectCMDB();
  void ReadImnpServers();
  void CreateImnpClients();
  // No iMNP server could be reached at start: everything stops, the operator is told, and
  // the next start asks before running without iMNP.
  void GiveUpImnp(const std::string& text);
  void CreateServiceThreads();
  void CreateWebAdmin();
  void ArmTimers();

  // Timer jobs.
  void OnDailyTimer();
  void OnImnpSweepTimer();
  void OnActiveCallPruneTimer();

  // Message handlers (main thread).
  void OnServerStartResult(int server, int result);
  // Writes the call records waiting in cdr_batch_ (main thread).
  void OnCallMinutes();
  void OnVoipProfileAppeared(std::string name);
  void OnCarrierRefresh(const channels::CLainRefreshObj& carrier);
  // AlarmRequest on the main thread: to the alarm thread when "SendMail" is on.
  void OnAlarmRequest(std::unique_ptr<app::SAlarmRecord> alarm);
  // Mail settings (4233) to the alarm thread, created first when there is none.
  void StartAlarmThread();

  // call owns copies of what it passes: it may wait in the queue.
  template <class Call>
  void ForwardToView(Call&& call);

  // Stops a service thread with its limit and logs when it did not end in time.
  template <class Thread>
  void StopThread(std::unique_ptr<Thread>& thread, const char* name,
                  std::chrono::milliseconds limit);

  SettingsStore& store_;
  SMainFrameOptions options_;
  const Clock& clock_;
  app::SSettings settings_;

  // Declared in start order, so destruction runs in reverse by itself.
  asio::io_context io_;
  std::shared_ptr<Mailbox> mailbox_;
  TimerSet timers_;
  asio::signal_set signals_;
  std::unique_ptr<app::CLogThread> log_thread_;
  std::unique_ptr<app::LogFile> cdr_;
  db::DbConnection routing_db_;
  db::DbConnection ostra_db_;
  std::unique_ptr<CMaintenanceJobs> jobs_;

  routing::ImnpGlobal imnp_;  // the global iMNP lock and the switches it guards
  // The iMNP client threads and their server list (made in Create, once the settings are read).
  std::unique_ptr<ImnpSupervisor> imnp_supervisor_;
  // Where the iMNP clients' answers go: set while the routing thread runs (the clients
  // report from their own threads, also before the routing thread exists).
  std::atomic<routing::CRadiusSrvThread*> imnp_receiver_{nullptr};
  routing::CustomerRoutingSwitch customer_routing_;
  routing::ActiveCallTable active_calls_;
  protocols::SipResponseCodes sip_response_codes_;
  // The channel model: fed by the channel-info server, read and booked by the routing
  // thread, shown by the gateway list view.
  channels::ChannelModel channel_model_;
  // The routing tables in memory, kept fresh on a thread of its own.
  std::unique_ptr<routing::RoutingDataRefresher> routing_data_;

  std::unique_ptr<channels::CUdpChannelInfoServer> channel_server_;
  std::unique_ptr<routing::CGatewaySelector> selector_;
  std::unique_ptr<routing::StatisticsWriter> statistics_writer_;
  // The extended routing rules: evaluated on the routing thread, reloaded by the rule editor.
  std::unique_ptr<rules::CExtRoutingRules> routing_rules_;
  std::unique_ptr<routing::CRadiusSrvThread> routing_thread_;
  std::unique_ptr<accounting::CRadiusAccountThread> accounting_thread_;
  std::unique_ptr<app::CServerAlarmThread> alarm_thread_;  // main thread only
  std::mutex cdr_mutex_;
  std::vector<accounting::SCallRecord> cdr_batch_;  // guarded by cdr_mutex_
  // The trace window's model (fed by the log thread) and the web administration.
  std::shared_ptr<app::CDlgTrace> trace_;
  std::unique_ptr<ui::DialogServices> dialog_services_;  // what the dialogs work with
  std::unique_ptr<ui::WebAdmin> web_admin_;
  bool routing_forgotten_ = false;  // its start failed: no messages, no stop at close

  bool additional_priorities_ = false;
  bool created_ = false;
  std::atomic<bool> closing_{false};
  bool closed_ = false;

  mutable std::mutex state_mutex_;  // guards the web administration's state below
  SStatusPanes panes_;
  std::vector<std::string> voip_profile_names_;
  std::vector<std::string> notices_;

  // The view's half of the channel events. Calls to the view are made under view_mutex_,
  // so those held back and those that follow keep their order.
  std::mutex view_mutex_;
  std::shared_ptr<channels::IChannelEvents> view_events_;  // guarded by view_mutex_
  std::deque<std::function<void(channels::IChannelEvents&)>> pending_view_events_;
  bool view_set_once_ = false;       // guarded by view_mutex_
  bool pending_overflowed_ = false;  // guarded by view_mutex_
  std::function<void(const channels::CLainRefreshObj&)> carrier_listener_;
  std::atomic<bool> carrier_listener_set_{false};
};

}  // namespace cv::server
