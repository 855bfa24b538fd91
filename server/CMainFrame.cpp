#include "server/CMainFrame.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "app/Log.h"
#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "service/channels/ChannelModel.h"

namespace cv::server {

namespace {

constexpr auto kServiceStopLimit = std::chrono::seconds(10);
constexpr auto kLogStopLimit = std::chrono::seconds(60);

void WriteToStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (text.empty() || text.back() != '\n') {
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

}  // namespace

// ---- Mailbox ------------------------------------------------------------------------------

// The service threads post to the main loop through this object, which they may outlive
// (a thread that did not end in time): after close() their posts are dropped instead of
// reaching a loop that is gone.
class CMainFrame::Mailbox {
 public:
  explicit Mailbox(asio::io_context& io) : io_(&io) {}

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (io_ != nullptr) {
      asio::post(*io_, std::move(work));
    }
  }
  void close() {
    std::lock_guard lock(mutex_);
    io_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* io_;  // guarded by mutex_; nullptr once closed
};

// ---- Construction -------------------------------------------------------------------------

CMainFrame::CMainFrame(SettingsStore& store, SMainFrameOptions options)
    : store_(store),
      options_(std::move(options)),
      clock_(*options_.clock),
      mailbox_(std::make_shared<Mailbox>(io_)),
      timers_(io_, clock_),
      signals_(io_),
      active_calls_(clock_) {
  if (!options_.show_message) {
    options_.show_message = WriteToStandardError;
  }
  if (!options_.ask) {
    options_.ask = [](std::string_view) { return false; };
  }
  const std::int64_t check_interval = app::ReadDatabaseConnectionCheckInterval(store_);
  routing_db_.setCheckInterval(check_interval);
  ostra_db_.setCheckInterval(check_interval);
}

CMainFrame::~CMainFrame() {
  if (created_ && !closed_) {
    Close();
  }
}

void CMainFrame::PostToMain(std::function<void()> work) { mailbox_->post(std::move(work)); }

// ---- Start sequence -----------------------------------------------------------------------

bool CMainFrame::Create() {
  created_ = true;
  // The log thread first, so every later step can log.
  log_thread_ = std::make_unique<app::CLogThread>();
  log_thread_->start();
  log_thread_->openLog(
      [this] { return store_.getString(app::kSettingsSection, "LogPath").value_or(""); },
      [this](const std::string& path) {
        store_.setString(app::kSettingsSection, "LogPath", path);
      });

  SetPane(&SStatusPanes::state, "Initializing");
  sip_response_codes_.load(store_);
  app::LoadSettings(settings_, store_, clock_, options_.application_directory.string());
  app::SetLogMask(settings_.DetailLog);
  SetPane(&SStatusPanes::daily_minutes,
          db::Format("%u", static_cast<std::uint32_t>(settings_.DailyCallTime) / 60u));

  // Call records hold phone numbers: the folder is private to the server's group.
  app::CreatePrivateFolders("CDR");
  cdr_ = std::make_unique<app::LogFile>(app::PathFromSetting(".\\CDR\\CDR"));
  // A record torn by a killed process gets its line end, so the next one starts a line.
  if (!cdr_->completeLastLine()) {
    app::Log("[ERR] CDR file %s: the line end of its last line could not be added",
             cdr_->currentPath().c_str());
  }

  ConnectCMDB();
  jobs_ = std::make_unique<CMaintenanceJobs>(SMaintenanceLinks{
      .settings = settings_,
      .store = store_,
      .routing_db = routing_db_,
      .ostra_db = ostra_db_,
      .clock = clock_,
      .application_directory = options_.application_directory,
      .cdr = cdr_.get(),
  });
  jobs_->DBSetKeepAlive();
  jobs_->DeleteCurrentCallsTable();
  timers_.arm(
      kKeepAliveTimer, std::chrono::seconds(1), std::chrono::seconds(1),
      [this] { jobs_->DBSetKeepAlive(); }, TimerSet::Repeat::FixedRate);

  if (settings_.LastiMNPEnable != 0) {
    if (!options_.ask(kImnpQuestion)) {
      Close();
      return false;
    }
    settings_.LastiMNPEnable = 0;  // saved with the next settings save
  }

  CreateImnpClients();
  ReadImnpServers();
  {
    std::lock_guard lock(imnp_.mutex);
    imnp_.EnableiMNPConnection = settings_.EnableiMNPConnection != 0;
    imnp_.UseDefaultRouting = settings_.UseDefaultRouting != 0;
    imnp_.UsePrefixAsiMNPCode = settings_.UsePrefixAsiMNPCode != 0;
    imnp_.PrecedeiMNPCode = settings_.PrecedeiMNPCode != 0;
  }
  if (settings_.StaticRouting == 0 && settings_.EnableiMNPConnection != 0) {
    imnp_supervisor_->connectAll();
  }
  {
    std::lock_guard lock(customer_routing_.mutex);
    customer_routing_.EnableCustomerPrefixRouting = settings_.EnableCustomerPrefixRouting != 0;
  }

  // The default stays as it is (gateways in the field may rely on it), but an open door is
  // worth saying so at every start.
  if (settings_.IpAddressWhitelist == 0 &&
      settings_.DefaultSecret == app::SSettings().DefaultSecret) {
    MessageBox(kDefaultSecretOpen);
  }

  CreateServiceThreads();
  CreateWebAdmin();
  ArmTimers();
  StartAlarmThread();

  if (settings_.EnableVoIPProfileBasedRouting != 0 && settings_.VoIPProfileName.empty()) {
    SetPane(&SStatusPanes::state, "VoIP Profile Empty");
  } else {
    SetPane(&SStatusPanes::state, "Active");
  }

  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.async_wait([this](const std::error_code& error, int) {
    if (!error) {
      Close();
    }
  });
  return true;
}

void CMainFrame::CreateWebAdmin() {
  trace_ = std::make_shared<app::CDlgTrace>();
  log_thread_->setTraceWindow(trace_);
  dialog_services_ = std::make_unique<ui::DialogServices>(ui::DialogServices{
      .settings = settings_,
      .store = store_,
      .model = channel_model_,
      .sip_response_codes = &sip_response_codes_,
      .tables_changed =
          [this](unsigned tables) {
            if (routing_data_) {
              routing_data_->refreshNow(tables);
            }
          },
      .settings_changed =
          [this] {
            app::SaveSettings(settings_, store_);
            // The selection and the threshold check work with the new values at once.
            if (selector_) {
              additional_priorities_ =
                  selector_->ApplySettings(routing::SGatewaySelectionSettings::From(settings_));
            }
            if (channel_server_) {
              channel_server_->setThresholdSettings(channels::SThresholdSettings::From(settings_));
            }
          },
      .rules_changed =
          [this] {
            if (routing_rules_) {
              routing_rules_->InitExtRoutingRules();
            }
          },
      .carrier_refresh =
          [this](std::function<void(const channels::CLainRefreshObj&)> listener) {
            setCarrierRefreshListener(std::move(listener));
          },
      .voip_profile_names = [this] { return voipProfileNames(); },
      .mail_settings_changed = [this] { StartAlarmThread(); },
      .send_test_mail =
          [this](const app::SAlarmRecord& alarm, app::SMailSettings settings,
                 std::function<void(const app::SMailOutcome&)> done) {
            if (!alarm_thread_) {
              StartAlarmThread();
            }
            if (!alarm_thread_) {
              done({.sent = false, .step = "start", .reply = "no alarm thread"});
              return;
            }
            alarm_thread_->postTestAlarm(alarm, std::move(settings), std::move(done));
          },
  });
  web_admin_ = std::make_unique<ui::WebAdmin>(ui::WebAdminLinks{
      .main_loop = io_,
      .store = store_,
      .settings = settings_,
      .trace = *trace_,
      .model = channel_model_,
      .known_gateways = channel_server_ ? &channel_server_->knownGateways() : nullptr,
      .clock = clock_,
      .copy_toggle = [this](app::SettingsToggle toggle,
                            const app::SSettings& settings) { CopyToggle(toggle, settings); },
      .reset_trace = [this] { log_thread_->resetTrace(); },
      .request_exit = [this] { Close(); },
      .gateways_changed =
          [this] {
            if (routing_data_) {
              routing_data_->refreshNow(routing::kGatewaysTable);
            }
          },
      .dialogs = ui::MakeAdminDialogs(*dialog_services_),
  });
  // What the start sequence showed before the page existed.
  {
    std::lock_guard lock(state_mutex_);
    web_admin_->setStatusPane(1, panes_.state);
    web_admin_->setStatusPane(2, panes_.daily_minutes);
    for (const std::string& text : notices_) {
      web_admin_->notice(text, true);
    }
  }
  // The gateway list is filled on the main loop, which runs once the start sequence ended.
  PostToMain([this] {
    if (closed_) {
      return;
    }
    const bool listening = web_admin_->start();
    // The view has its rows now: the channel events held back since the channel-info
    // server started reach it in order. The web administration outlives the channel
    // server (it is stopped and dropped after it in the close sequence).
    setViewEvents(std::shared_ptr<channels::IChannelEvents>(std::shared_ptr<void>(),
                                                            &web_admin_->viewEvents()));
    const bool https = !settings_.WebAdminCertificate.empty() || !settings_.WebAdminKey.empty();
    if (!listening) {
      MessageBox(https ? "The web administration cannot start with HTTPS on " +
                             settings_.WebAdminAddress + ":" +
                             std::to_string(settings_.WebAdminPort) + " (see the log)."
                       : "The web administration cannot listen on " + settings_.WebAdminAddress +
                             ":" + std::to_string(settings_.WebAdminPort) + ".");
      return;
    }
    app::Log("[MUST]Web administration on %s://%s:%u/", https ? "https" : "http",
             settings_.WebAdminAddress.c_str(), web_admin_->port());
  });
}

void CMainFrame::CopyToggle(app::SettingsToggle toggle, const app::SSettings& settings) {
  switch (app::ToggleInfo(toggle).lock) {
    case app::ToggleLock::LogLevel:
      app::SetLogMask(settings.DetailLog);
      break;
    case app::ToggleLock::GlobalImnp: {
      bool switched = false;
      {
        std::lock_guard lock(imnp_.mutex);
        switched = imnp_.EnableiMNPConnection != (settings.EnableiMNPConnection != 0);
        imnp_.EnableiMNPConnection = settings.EnableiMNPConnection != 0;
        imnp_.UseDefaultRouting = settings.UseDefaultRouting != 0;
        imnp_.UsePrefixAsiMNPCode = settings.UsePrefixAsiMNPCode != 0;
        imnp_.PrecedeiMNPCode = settings.PrecedeiMNPCode != 0;
      }
      // "Enable iMNP Connection" starts or stops the client threads.
      if (switched && imnp_supervisor_ && settings_.StaticRouting == 0) {
        imnp_supervisor_->enable(settings.EnableiMNPConnection != 0);
      }
      break;
    }
    case app::ToggleLock::CustomerRouting: {
      std::lock_guard lock(customer_routing_.mutex);
      customer_routing_.EnableCustomerPrefixRouting = settings.EnableCustomerPrefixRouting != 0;
      break;
    }
    case app::ToggleLock::None:
      if (routing_thread_) {
        routing_thread_->postEnableCallStatistics(settings.EnableCallStatistics != 0);
      }
      break;
  }
}

void CMainFrame::ConnectCMDB() {
  // Each connection is tried on its own: a failed connect keeps its parameters, so the
  // next use of either database tries again, also when the other one was down at start.
  const auto connect = [](db::DbConnection& connection, const app::SDatabaseParams& params) {
    try {
      connection.open(params.Name, params.Host, params.User, params.Password,
                      static_cast<unsigned>(params.Port));
    } catch (const std::exception& error) {
      app::LogText(db::ErrorLine("CMainFrame::ConnectCMDB", error));
    }
  };
  connect(routing_db_, app::RoutingDatabaseParams(settings_));
  connect(ostra_db_, app::OstraDatabaseParams(settings_));
}

void CMainFrame::ReadImnpServers() {
  std::map<std::uint16_t, SImnpServer> servers;
  try {
    routing_db_.ensure();
    db::CMyQuery query(routing_db_.handle());
    db::DbResult rows(query.query(), "select iMNPId, IPAddress, Port from imnp");
    for (auto row = rows.first(); row != nullptr; row = rows.next()) {
      servers[static_cast<std::uint16_t>(db::DbResult::asUnsigned(row, 0))] =
          SImnpServer{.ip_address = db::DbResult::field(row, 1),
                      .port = static_cast<std::uint16_t>(db::DbResult::asUnsigned(row, 2))};
    }
  } catch (const std::exception& error) {
    app::LogText(db::ErrorLine("CMainFrame::ReadiMNPServers", error));
  }
  imnp_supervisor_->setServers(std::move(servers));
}

void CMainFrame::CreateImnpClients() {
  // The clients report from their own threads: answers and losses go to the routing
  // thread's queue, connects and disconnects to the main loop.
  imnp::SImnpClientLinks client_links{
      .on_answer =
          [this](std::uint16_t imnp_id, std::string line) {
            if (auto* receiver = imnp_receiver_.load()) {
              receiver->postImnpAnswer(imnp_id, std::move(line));
            }
          },
      .on_request_failed =
          [this](std::uint16_t imnp_id, std::string request_number) {
            if (auto* receiver = imnp_receiver_.load()) {
              receiver->postImnpRequestFailed(imnp_id, std::move(request_number));
            }
          },
      .on_connection_lost =
          [this](std::uint16_t imnp_id, std::string ip) {
            if (auto* receiver = imnp_receiver_.load()) {
              receiver->postImnpConnectionLost(imnp_id, std::move(ip));
            }
          },
      .on_connected = {},
      .on_disconnected = {},
      .logger = app::Logger(),
      .ignore_digits_length = settings_.IgnoreDigitsLength,
      .pelta_protocol_version = settings_.PeltaProtocolVersion};
  imnp_supervisor_ = std::make_unique<ImnpSupervisor>(
      SImnpSupervisorLinks{
          .imnp = imnp_,
          .timers = timers_,
          .set_state_pane =
              [this](std::string_view text) { SetPane(&SStatusPanes::state, std::string(text)); },
          .give_up = [this](const std::string& text) { GiveUpImnp(text); },
          .closing = [this] { return closing(); }},
      std::move(client_links), [this](std::function<void()> work) { PostToMain(std::move(work)); });
}

void CMainFrame::GiveUpImnp(const std::string& text) {
  settings_.EnableiMNPConnection = 0;
  settings_.LastiMNPEnable = 1;
  // Close stops the service threads and the iMNP clients in order and saves the settings.
  MessageBox(text + "\nThe program will be closed" + "\nReenable iMNP connection after restart.");
  Close();
}

void CMainFrame::CreateServiceThreads() {
  // 1. Channel-info server: without it no further service thread is created.
  try {
    channel_server_ = std::make_unique<channels::CUdpChannelInfoServer>(
        settings_, channels::SChannelServerLinks{
                       .events = *this, .store = store_, .clock = clock_, .model = channel_model_});
    channel_server_->start();
    app::LogText("[DBG] ChannelInfoThread created");
  } catch (const std::exception& error) {
    app::Log("[ERR] cannot create the channel-info server: %s", error.what());
    channel_server_.reset();
    return;
  }

  // 2. Routing service thread with its gateway selection and statistics writer.
  try {
    selector_ = std::make_unique<routing::CGatewaySelector>(
        routing::SGatewaySelectionSettings::From(settings_),
        routing::SGatewaySelectorLinks{
            .model = channel_model_, .customer_routing = customer_routing_, .clock = clock_});
    additional_priorities_ = selector_->priorityOrder().advancedPossible();
    const app::SDatabaseParams routing = app::RoutingDatabaseParams(settings_);

    // The routing tables are read before the routing port opens; from then on the
    // refresher keeps them fresh and the routing thread never waits for the database.
    routing_data_ = std::make_unique<routing::RoutingDataRefresher>(routing::SRoutingDataLinks{
        .routing = routing,
        .ostra = app::OstraDatabaseParams(settings_),
        .password_key = settings_.SipRadiusPasswordKey,
        .check_interval = routing_db_.checkInterval(),
        .customers_changed =
            [this](const std::vector<channels::SCustomerInfo>& customers) {
              channel_model_.MergeCustomers(customers);
            },
    });
    routing_data_->loadInitial();
    routing_data_->start();

    // Call statistics a long database outage leaves over wait in a private folder of their own.
    app::CreatePrivateFolders("spool");
    routing::SStatisticsWriterOptions statistics_options;
    statistics_options.spool_path = "spool/callstatistics.spool";
    statistics_writer_ = std::make_unique<routing::StatisticsWriter>(
        routing::SDatabaseParameters{.database = routing.Name,
                                     .host = routing.Host,
                                     .user = routing.User,
                                     .password = routing.Password,
                                     .port = static_cast<unsigned>(routing.Port),
                                     .check_interval = routing_db_.checkInterval()},
        app::Logger(), std::move(statistics_options));
    statistics_writer_->start();
    // The rules' SIM query runs per call on the gateway system's database; whether a SIM's
    // gateway is in routing comes from the routing tables in memory.
    routing_rules_ = std::make_unique<rules::CExtRoutingRules>(rules::SExtRoutingRulesLinks{
        .routing = routing,
        .ostra = app::OstraDatabaseParams(settings_),
        .require_ostra_sip_authentication = settings_.RequireOstraSipAuthentication != 0,
        .check_interval = routing_db_.checkInterval(),
        .is_active_gateway =
            [this](std::string_view serial) {
              return routing_data_->current()->IsActiveGateway(serial);
            },
    });
    routing_thread_ = std::make_unique<routing::CRadiusSrvThread>(
        settings_, routing::SRoutingThreadLinks{.main_window = *this,
                                                .store = store_,
                                                .clock = clock_,
                                                .imnp = imnp_,
                                                .customer_routing = customer_routing_,
                                                .active_calls = active_calls_,
                                                .statistics_writer = *statistics_writer_,
                                                .routing_data = *routing_data_,
                                                .model = channel_model_,
                                                .imnp_client = &imnp_supervisor_->clients(),
                                                .gateway_selector = selector_.get(),
                                                .routing_rules = routing_rules_.get(),
                                                .sip_response_codes = &sip_response_codes_});
    routing_thread_->start();
    imnp_receiver_.store(routing_thread_.get());
    app::LogText("[DBG] AuthThread created");
  } catch (const std::exception& error) {
    app::Log("[ERR] cannot create the routing thread: %s", error.what());
    routing_thread_.reset();
  }
  // 3. Accounting server (it reads the NAS secrets from the routing tables in memory).
  try {
    if (!routing_data_) {
      throw std::runtime_error("no routing tables");
    }
    accounting_thread_ = std::make_unique<accounting::CRadiusAccountThread>(
        settings_, accounting::SAccountingThreadLinks{.main_window = *this,
                                                      .records = *this,
                                                      .imnp = imnp_,
                                                      .active_calls = active_calls_,
                                                      .routing_data = *routing_data_,
                                                      .imnp_client = &imnp_supervisor_->clients(),
                                                      .clock = clock_});
    accounting_thread_->start();
  } catch (const std::exception& error) {
    app::Log("[ERR] cannot create the accounting thread: %s", error.what());
    accounting_thread_.reset();
  }
  app::LogText("[DBG] Callvane successfully started...");
}

void CMainFrame::ArmTimers() {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  using Repeat = TimerSet::Repeat;
  timers_.arm(kDailyTimer, seconds(15), seconds(15), [this] { OnDailyTimer(); });
  timers_.arm(
      kStoreMinutesTimer, minutes(10), minutes(10), [this] { jobs_->StoreDailyCallTime(); },
      Repeat::FixedRate);
  timers_.arm(kImnpSweepTimer, seconds(60), seconds(60), [this] { OnImnpSweepTimer(); });
  timers_.arm(kBackupTimer, hours(24), hours(24), [this] { jobs_->DBCallStatsBackUp(); });
  timers_.arm(
      kCallbackCacheTimer, seconds(1), hours(1), [this] { jobs_->DBCallbackCacheCleanup(); },
      Repeat::FixedRate);
  timers_.arm(kCurrentPortsTimer, seconds(10), seconds(10),
              [this] { jobs_->DBUpdateCurrentPorts(); });
  timers_.arm(kActiveCallPruneTimer, hours(1), hours(1), [this] { OnActiveCallPruneTimer(); });
}

// ---- Timer jobs ---------------------------------------------------------------------------

void CMainFrame::OnDailyTimer() {
  const std::uint32_t minutes = jobs_->DailyMinutes();
  SetPane(&SStatusPanes::daily_minutes, db::Format("%u", minutes));
  if (additional_priorities_) {
    jobs_->DBDeleteForgottenCalls();
  } else if (routing_thread_ && !routing_forgotten_) {
    routing_thread_->postAnswerCachePurge();
  }
  if (channel_server_) {
    channel_server_->postTimeoutSweep();
  }
}

void CMainFrame::OnActiveCallPruneTimer() {
  // Calls whose accounting stop never came would otherwise stay until the program ends.
  if (settings_.ActiveCallMaxAgeHours <= 0) {
    return;
  }
  const std::size_t removed =
      active_calls_.dropOlderThan(std::chrono::hours(settings_.ActiveCallMaxAgeHours));
  if (removed != 0) {
    app::Log("[DBG] %zu active call(s) without accounting stop for %d hours removed", removed,
             static_cast<int>(settings_.ActiveCallMaxAgeHours));
  }
}

void CMainFrame::OnImnpSweepTimer() {
  if (routing_thread_ && !routing_forgotten_) {
    routing_thread_->postImnpTimeoutSweep();
  }
}

// ---- Messages -----------------------------------------------------------------------------

void CMainFrame::serverStartResult(int server, int result) {
  PostToMain([this, server, result] { OnServerStartResult(server, result); });
}

void CMainFrame::OnServerStartResult(int server, int result) {
  if (result > 0) {
    if (server == 1) {
      MessageBox(kAuthenticationServerFailed);
      routing_forgotten_ = true;
    } else {
      // The channel-info server reports its bind failure with the accounting server's
      // values, so it shows the accounting server's text.
      MessageBox(kAccountingServerFailed);
    }
    return;
  }
  app::LogText(server == 1 ? "[DBG] Authentication server created"
                           : "[DBG] Accounting server created");
}

void CMainFrame::raiseAlarm(std::string text, std::string system) {
  alarmRequest(app::MakeAlarmRecord(text, system, "", 0.0, 4, clock_.secondsSinceEpoch()));
}

void CMainFrame::alarmRequest(const channels::SAlarmRecord& alarm) {
  // The sender's thread only copies and posts: a mail never holds it up.
  PostToMain([this, alarm] { OnAlarmRequest(std::make_unique<app::SAlarmRecord>(alarm)); });
}

void CMainFrame::OnAlarmRequest(std::unique_ptr<app::SAlarmRecord> alarm) {
  if (settings_.SendMail != 0 && alarm_thread_) {
    alarm_thread_->postAlarm(std::move(alarm));
  }
}

void CMainFrame::StartAlarmThread() {
  if (!alarm_thread_) {
    try {
      auto thread = std::make_unique<app::CServerAlarmThread>();
      thread->start();
      alarm_thread_ = std::move(thread);
    } catch (const std::exception&) {
      app::LogText("[ERR] cannot create thread for sending alarms");
      return;
    }
  }
  alarm_thread_->postSettings(app::SMailSettings::From(settings_));
}

void CMainFrame::postCallRecord(accounting::SCallRecord record) {
  bool first = false;
  {
    std::lock_guard lock(cdr_mutex_);
    first = cdr_batch_.empty();
    cdr_batch_.push_back(std::move(record));
  }
  // Records that come while the write is queued join its batch.
  if (first) {
    PostToMain([this] { OnCallMinutes(); });
  }
}

void CMainFrame::OnCallMinutes() {
  std::vector<accounting::SCallRecord> batch;
  {
    std::lock_guard lock(cdr_mutex_);
    batch.swap(cdr_batch_);
  }
  if (batch.empty()) {
    return;
  }
  std::size_t size = 0;
  for (const auto& record : batch) {
    size += record.line.size() + 1;
  }
  std::string block;
  block.reserve(size);
  for (const auto& record : batch) {
    if (record.duration != 0) {
      settings_.DailyCallTime = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(settings_.DailyCallTime) + record.duration);
    }
    block.append(record.line);
    block.push_back('\n');
  }
  // One write for the whole batch: a killed process leaves at most one torn line.
  const bool written = cdr_ && cdr_->writeBlock(block);
  if (!written) {
    app::Log("[ERR] CDR file: %zu call record(s) could not be written", batch.size());
  }
  // The gateways get their answers only now; without them they send the records again.
  if (accounting_thread_) {
    accounting_thread_->postCallRecordsWritten(batch.back().ticket, written);
  }
}

void CMainFrame::voipProfileAppeared(std::string_view profile_name) {
  PostToMain([this, name = std::string(profile_name)]() mutable {
    OnVoipProfileAppeared(std::move(name));
  });
}

void CMainFrame::OnVoipProfileAppeared(std::string name) {
  std::lock_guard lock(state_mutex_);
  voip_profile_names_.push_back(std::move(name));
}

void CMainFrame::carrierRefresh(const channels::CLainRefreshObj& carrier) {
  // Nothing is posted while no usage window listens.
  if (!carrier_listener_set_.load(std::memory_order_relaxed)) {
    return;
  }
  PostToMain([this, carrier] { OnCarrierRefresh(carrier); });
}

void CMainFrame::OnCarrierRefresh(const channels::CLainRefreshObj& carrier) {
  std::function<void(const channels::CLainRefreshObj&)> listener;
  {
    std::lock_guard lock(state_mutex_);
    listener = carrier_listener_;
  }
  if (listener) {
    listener(carrier);
  }
}

// The gateway list view's half: handed on as it comes, or held until the view is set.
template <class Call>
void CMainFrame::ForwardToView(Call&& call) {
  std::lock_guard lock(view_mutex_);
  if (view_events_) {
    call(*view_events_);
    return;
  }
  if (view_set_once_) {
    return;  // closing: the view is gone
  }
  if (pending_view_events_.size() >= kMaxPendingViewEvents) {
    if (!pending_overflowed_) {
      pending_overflowed_ = true;
      app::Log(
          "[ERR] CMainFrame::ForwardToView: more than %zu channel events before the gateway "
          "list started; later ones are dropped",
          kMaxPendingViewEvents);
    }
    return;
  }
  pending_view_events_.emplace_back(std::forward<Call>(call));
}

void CMainFrame::gatewayAppeared(std::string_view serial) {
  ForwardToView(
      [s = std::string(serial)](channels::IChannelEvents& view) { view.gatewayAppeared(s); });
}
void CMainFrame::gatewayDown(std::string_view serial) {
  ForwardToView([s = std::string(serial)](channels::IChannelEvents& view) { view.gatewayDown(s); });
}
void CMainFrame::channelRefresh(const channels::CViewRefreshObj& gateway) {
  ForwardToView([gateway](channels::IChannelEvents& view) { view.channelRefresh(gateway); });
}
void CMainFrame::gatewayBad(std::string_view serial) {
  ForwardToView([s = std::string(serial)](channels::IChannelEvents& view) { view.gatewayBad(s); });
}
void CMainFrame::reduceRequest(std::string_view serial, double percent) {
  ForwardToView([s = std::string(serial), percent](channels::IChannelEvents& view) {
    view.reduceRequest(s, percent);
  });
}
void CMainFrame::restoreRequest(std::string_view serial) {
  ForwardToView(
      [s = std::string(serial)](channels::IChannelEvents& view) { view.restoreRequest(s); });
}

void CMainFrame::setViewEvents(std::shared_ptr<channels::IChannelEvents> view) {
  std::lock_guard lock(view_mutex_);
  view_events_ = std::move(view);
  view_set_once_ = true;
  if (view_events_) {
    for (auto& call : pending_view_events_) {
      call(*view_events_);
    }
  }
  pending_view_events_.clear();
}

void CMainFrame::setCarrierRefreshListener(
    std::function<void(const channels::CLainRefreshObj&)> listener) {
  std::lock_guard lock(state_mutex_);
  carrier_listener_set_.store(static_cast<bool>(listener));
  carrier_listener_ = std::move(listener);
}

// ---- State for the web administration -----------------------------------------------------

void CMainFrame::MessageBox(std::string_view text) {
  options_.show_message(text);
  // "[MUST]" keeps the line whatever the level mask; the log removes the tag.
  app::LogText("[MUST]" + std::string(text));
  {
    std::lock_guard lock(state_mutex_);
    notices_.emplace_back(text);
  }
  // Before the web administration exists, CreateWebAdmin hands the notices on.
  if (web_admin_) {
    web_admin_->notice(std::string(text), true);
  }
}

void CMainFrame::SetPane(std::string SStatusPanes::*pane, std::string text) {
  const int index = pane == &SStatusPanes::state ? 1 : 2;
  if (web_admin_) {
    web_admin_->setStatusPane(index, text);
  }
  std::lock_guard lock(state_mutex_);
  panes_.*pane = std::move(text);
}

SStatusPanes CMainFrame::statusPanes() const {
  std::lock_guard lock(state_mutex_);
  return panes_;
}

std::vector<std::string> CMainFrame::voipProfileNames() const {
  std::lock_guard lock(state_mutex_);
  return voip_profile_names_;
}

std::vector<std::string> CMainFrame::notices() const {
  std::lock_guard lock(state_mutex_);
  return notices_;
}

// ---- Main loop and close ------------------------------------------------------------------

void CMainFrame::Run() {
  if (closed_) {
    return;
  }
  auto work = asio::make_work_guard(io_);
  io_.run();
}

void CMainFrame::PostClose() {
  PostToMain([this] { Close(); });
}

template <class Thread>
void CMainFrame::StopThread(std::unique_ptr<Thread>& thread, const char* name,
                            std::chrono::milliseconds limit) {
  if (!thread) {
    return;
  }
  if (!thread->stop(limit)) {
    app::Log(
        "[ERR] %s did not end within %lld s and was left behind", name,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
}

void CMainFrame::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  closing_.store(true);
  timers_.cancelAll();
  std::error_code ignored;
  signals_.cancel(ignored);

  // The web administration takes no more requests; its view keeps receiving channel events
  // until the channel-info server has stopped.
  if (web_admin_) {
    web_admin_->stop();
  }

  // 1. iMNP clients, each within 10 s; their answers have nowhere to go any more.
  if (imnp_supervisor_) {
    imnp_supervisor_->stopAll();
  }
  // 2. The main frame's databases.
  try {
    routing_db_.disconnect();
  } catch (...) {
  }
  try {
    ostra_db_.disconnect();
  } catch (...) {
  }
  // 3. Settings.
  app::SaveSettings(settings_, store_);
  store_.flush();
  // Remote maintenance tools started from the page run on after us: the operator is told.
  if (web_admin_ && web_admin_->runningRemoteTools() > 0) {
    MessageBox(kCloseRemoteTools);
  }

  // 4. The service threads in their order, each within its limit. They stop before the
  // log thread so that their last lines reach the log.
  StopThread(channel_server_, "ChannelInfoThread", kServiceStopLimit);
  setViewEvents(nullptr);
  imnp_receiver_.store(nullptr);
  StopThread(routing_thread_, "AuthThread", kServiceStopLimit);
  StopThread(accounting_thread_, "AccountThread", kServiceStopLimit);
  StopThread(alarm_thread_, "AlarmThread", kServiceStopLimit);
  // Records the accounting thread handed over last are written before the files close.
  OnCallMinutes();
  if (routing_data_) {
    routing_data_->stop();
  }
  if (statistics_writer_ && !statistics_writer_->stop(routing::StatisticsWriter::kStopLimit)) {
    app::LogText("[ERR] StatisticsWriter did not end within 10 s and was left behind");
  }
  app::LogText("[DBG] Callvane stopped");

  // 5. The log thread last.
  if (log_thread_ && !log_thread_->stop(kLogStopLimit)) {
    WriteToStandardError("callvane: the log thread did not end within 60 s");
  }
  mailbox_->close();
  io_.stop();
}

}  // namespace cv::server
