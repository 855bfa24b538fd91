// Runs the web administration without the main frame: a main thread, the log thread with
// the trace window, the channel-info server on a loopback port and the gateway list on its
// own routing database. Used by the browser tests (tests/browser) and the web
// administration benchmark (bench/README.md).
//
//   webadmin_host --db-port 33121 --db-user cvtest --db-password secret --database cvweb_x
//     [--db-host 127.0.0.1] [--create] [--demo] [--gateways N] [--drop-at-exit]
//     [--http-port 8080] [--channel-port 57350] [--config FILE] [--log-dir DIR]
//     [--sweep SECONDS] [--stats SECONDS] [--set-admin-password] [--ostra-database NAME]
//
// --create makes the database afresh from sql/redezidadordb.sql; --demo adds the demo
// farm's routing rows (sql/demo-data.sql); --gateways N adds gateways 0001..N instead.
// --ostra-database names the gateway system's database on the same server (for the
// imports); with --create it is made afresh from sql/zirerovevdb.sql (and with --demo gets
// the demo farm's gateway-system rows), and --drop-at-exit drops it too.
// --set-admin-password reads the password from standard input into the settings file and
// ends. --stats prints the CPU seconds used so far by the main thread (the view), the
// channel-info thread and the whole process every SECONDS. Otherwise it prints "webadmin_host:
// ready http://ADDRESS:PORT/" and runs until SIGTERM, SIGINT or File "Exit".

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/CDlgTrace.h"
#include "app/CLogThread.h"
#include "app/CServerAlarmThread.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "db/Sql.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "platform/WorkerThread.h"
#include "service/channels/CUdpChannelInfoServer.h"
#include "service/protocols/SipResponseCodes.h"
#include "ui/AdminPassword.h"
#include "ui/WebAdmin.h"
#include "ui/dialogs/AdminDialogs.h"

namespace {

// Statements of one of the project's SQL scripts: whole-line comments and USE lines left
// out, split at ";" (the scripts keep semicolons out of values). until stops at a line;
// from skips the lines before one, except the script's session variables ("SET @").
void RunScript(cv::db::DbConnection& connection, const std::filesystem::path& path,
               std::string_view until = {}, std::string_view from = {}) {
  std::ifstream script(path);
  std::string text;
  std::string line;
  bool skipping = !from.empty();
  while (std::getline(script, line)) {
    if (!until.empty() && line.starts_with(until)) {
      break;
    }
    if (skipping) {
      skipping = !line.starts_with(from);
      if (!line.starts_with("SET @")) {
        continue;
      }
    }
    if (line.starts_with("#") || line.starts_with("USE ")) {
      continue;
    }
    text += line;
    text += '\n';
  }
  std::stringstream all(text);
  std::string statement;
  while (std::getline(all, statement, ';')) {
    if (statement.find_first_not_of(" \r\n\t") != std::string::npos) {
      connection.execute(statement);
    }
  }
}

// Hands the channel-info server's messages to the view once the web administration exists.
class ForwardEvents final : public cv::channels::IChannelEvents {
 public:
  std::atomic<cv::channels::IChannelEvents*> target{nullptr};
  // The VoIP profile names seen so far (the routing priorities dialog lists them).
  mutable std::mutex profiles_mutex;
  std::vector<std::string> profiles;
  void serverStartResult(int w, int l) override {
    if (auto* t = target.load())
      t->serverStartResult(w, l);
  }
  void gatewayAppeared(std::string_view s) override {
    if (auto* t = target.load())
      t->gatewayAppeared(s);
  }
  void gatewayDown(std::string_view s) override {
    if (auto* t = target.load())
      t->gatewayDown(s);
  }
  void channelRefresh(const cv::channels::CViewRefreshObj& g) override {
    if (auto* t = target.load())
      t->channelRefresh(g);
  }
  // Carrier totals go to the channel usage windows on the main thread, as in the program.
  cv::WorkerThread* main = nullptr;
  std::function<void(const cv::channels::CLainRefreshObj&)> carrier_listener;  // main thread
  void carrierRefresh(const cv::channels::CLainRefreshObj& c) override {
    if (main != nullptr) {
      main->post([this, c] {
        if (carrier_listener) {
          carrier_listener(c);
        }
      });
    }
  }
  void gatewayBad(std::string_view s) override {
    if (auto* t = target.load())
      t->gatewayBad(s);
  }
  void reduceRequest(std::string_view s, double p) override {
    if (auto* t = target.load())
      t->reduceRequest(s, p);
  }
  void restoreRequest(std::string_view s) override {
    if (auto* t = target.load())
      t->restoreRequest(s);
  }
  void voipProfileAppeared(std::string_view name) override {
    std::lock_guard lock(profiles_mutex);
    profiles.emplace_back(name);
  }
  std::vector<std::string> profileNames() const {
    std::lock_guard lock(profiles_mutex);
    return profiles;
  }
  void alarmRequest(const cv::channels::SAlarmRecord&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::string db_host = "127.0.0.1", db_user, db_password, database = "cvweb";
  unsigned db_port = 3306;
  int http_port = 8080, channel_port = 57350, gateways = 0, sweep = 15, stats = 0;
  bool create = false, demo = false, drop = false, set_password = false;
  std::string config, log_dir, ostra_database;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "webadmin_host: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (key == "--db-host")
      db_host = value();
    else if (key == "--db-port")
      db_port = static_cast<unsigned>(std::atoi(value()));
    else if (key == "--db-user")
      db_user = value();
    else if (key == "--db-password")
      db_password = value();
    else if (key == "--database")
      database = value();
    else if (key == "--create")
      create = true;
    else if (key == "--demo")
      demo = true;
    else if (key == "--gateways")
      gateways = std::atoi(value());
    else if (key == "--drop-at-exit")
      drop = true;
    else if (key == "--http-port")
      http_port = std::atoi(value());
    else if (key == "--channel-port")
      channel_port = std::atoi(value());
    else if (key == "--config")
      config = value();
    else if (key == "--log-dir")
      log_dir = value();
    else if (key == "--sweep")
      sweep = std::atoi(value());
    else if (key == "--stats")
      stats = std::atoi(value());
    else if (key == "--set-admin-password")
      set_password = true;
    else if (key == "--ostra-database")
      ostra_database = value();
    else {
      std::fprintf(stderr, "webadmin_host: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  cv::SettingsStore store(config.empty() ? cv::SettingsStore::ResolvePath(std::nullopt)
                                         : std::filesystem::path(config));
  if (set_password) {
    return cv::ui::SetAdminPasswordFromInput(std::cin, store, std::cout);
  }

  const std::filesystem::path sources = CALLVANE_SOURCE_DIR;
  if (create) {
    try {
      cv::db::DbConnection admin;
      admin.connect("", db_host, db_user, db_password, db_port);
      admin.execute("DROP DATABASE IF EXISTS `" + database + "`");
      admin.execute("CREATE DATABASE `" + database + "`");
      cv::db::DbConnection connection;
      connection.connect(database, db_host, db_user, db_password, db_port);
      RunScript(connection, sources / "sql/redezidadordb.sql");
      if (demo) {
        RunScript(connection, sources / "sql/demo-data.sql", "USE zirerovevdb");
      }
      if (gateways > 0) {
        std::string insert =
            "INSERT INTO gateways (Name, SerialNumber, MaxSimultaneousChannels, IPAddr, GroupId, "
            "CustomerId) VALUES ";
        for (int i = 1; i <= gateways; ++i) {
          insert += cv::db::Format("%s('GW%04d', 'QSN%04d', 64, '127.0.0.1', 1, 1)",
                                   i > 1 ? "," : "", i, i);
        }
        connection.execute(insert);
      }
      if (!ostra_database.empty()) {
        admin.execute("DROP DATABASE IF EXISTS `" + ostra_database + "`");
        admin.execute("CREATE DATABASE `" + ostra_database + "`");
        cv::db::DbConnection ostra;
        ostra.connect(ostra_database, db_host, db_user, db_password, db_port);
        RunScript(ostra, sources / "sql/zirerovevdb.sql");
        if (demo) {
          RunScript(ostra, sources / "sql/demo-data.sql", {}, "USE zirerovevdb");
        }
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "webadmin_host: database: %s\n", error.what());
      return 1;
    }
  }

  // Signals are taken by sigtimedwait below, not by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  cv::app::SSettings settings;
  settings.RedeZidadorDBName = database;
  settings.RedeZidadorDBHost = db_host;
  settings.RedeZidadorDBPort = static_cast<std::int32_t>(db_port);
  settings.RedeZidadorDBUser = db_user;
  settings.RedeZidadorDBPassword = db_password;
  if (!ostra_database.empty()) {
    settings.OstraDBName = ostra_database;
    settings.OstraDBHost = db_host;
    settings.OstraDBPort = static_cast<std::int32_t>(db_port);
    settings.OstraDBUser = db_user;
    settings.OstraDBPassword = db_password;
  }
  settings.ChannelInfoAddress = "127.0.0.1";
  settings.ChannelInfoPort = channel_port;
  settings.WebAdminAddress = "127.0.0.1";
  settings.WebAdminPort = http_port;
  cv::app::SetLogMask(settings.DetailLog);

  auto trace = std::make_shared<cv::app::CDlgTrace>();
  cv::app::CLogThread log;
  log.start();
  log.openLog([&] { return log_dir.empty() ? std::string("./logfiles") : log_dir; });
  log.setTraceWindow(trace);

  cv::WorkerThread main_thread("main");
  main_thread.start();

  ForwardEvents forward;
  cv::channels::ChannelModel model;
  cv::channels::CUdpChannelInfoServer channels(
      settings, {.events = forward, .store = store, .clock = cv::SystemClock(), .model = model});

  std::atomic<bool> exit_requested{false};
  // The dialogs edit the database straight; there is no routing thread to tell.
  forward.main = &main_thread;
  cv::protocols::SipResponseCodes sip_response_codes;
  sip_response_codes.load(store);
  // The alarm settings dialog's test mail goes through an alarm thread of its own.
  cv::app::CServerAlarmThread alarms;
  alarms.start();
  cv::ui::DialogServices dialog_services{
      .settings = settings,
      .store = store,
      .model = model,
      .sip_response_codes = &sip_response_codes,
      .carrier_refresh =
          [&forward](std::function<void(const cv::channels::CLainRefreshObj&)> listener) {
            forward.carrier_listener = std::move(listener);
          },
      .voip_profile_names = [&forward] { return forward.profileNames(); },
      .mail_settings_changed = [&] { alarms.postSettings(cv::app::SMailSettings::From(settings)); },
      .send_test_mail =
          [&alarms](const cv::app::SAlarmRecord& alarm, cv::app::SMailSettings mail,
                    std::function<void(const cv::app::SMailOutcome&)> done) {
            alarms.postTestAlarm(alarm, std::move(mail), std::move(done));
          }};
  cv::ui::WebAdmin admin(
      {.main_loop = main_thread.context(),
       .store = store,
       .settings = settings,
       .trace = *trace,
       .model = model,
       .known_gateways = &channels.knownGateways(),
       .clock = cv::SystemClock(),
       .copy_toggle = [](cv::app::SettingsToggle,
                         const cv::app::SSettings& s) { cv::app::SetLogMask(s.DetailLog); },
       .reset_trace = [&log] { log.resetTrace(); },
       .request_exit = [&exit_requested] { exit_requested = true; },
       .dialogs = cv::ui::MakeAdminDialogs(dialog_services)});
  forward.target = &admin.viewEvents();
  main_thread.post([&admin] {
    admin.setStatusPane(1, "Initializing");
    admin.setStatusPane(2, "0");
  });
  if (!admin.start()) {
    std::fprintf(stderr, "webadmin_host: cannot listen on 127.0.0.1:%d\n", http_port);
    return 1;
  }
  channels.start();
  main_thread.post([&admin] { admin.setStatusPane(1, "Active"); });
  cv::app::Log("[DBG] ChannelInfoThread created");
  std::printf("webadmin_host: ready http://127.0.0.1:%u/ channel port %d\n", admin.port(),
              channel_port);
  std::fflush(stdout);

  // CPU seconds of a thread, read on that thread.
  const auto thread_cpu = [](auto& thread) {
    auto cpu = std::make_shared<std::promise<double>>();
    auto answer = cpu->get_future();
    thread.post([cpu] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      cpu->set_value(static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
    });
    return answer.get();
  };
  auto next_stats = std::chrono::steady_clock::now() + std::chrono::seconds(stats);
  auto next_sweep = std::chrono::steady_clock::now() + std::chrono::seconds(sweep);
  while (!exit_requested) {
    timespec wait{0, 200'000'000};
    if (sigtimedwait(&signals, nullptr, &wait) > 0) {
      break;
    }
    if (stats > 0 && std::chrono::steady_clock::now() >= next_stats) {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const double process = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      std::printf("stats: main %.3f channel %.3f process %.3f\n", thread_cpu(main_thread),
                  thread_cpu(channels), process);
      std::fflush(stdout);
      next_stats += std::chrono::seconds(stats);
    }
    if (std::chrono::steady_clock::now() >= next_sweep) {
      channels.postTimeoutSweep();
      next_sweep += std::chrono::seconds(sweep);
    }
  }

  admin.stop();
  channels.stop();
  main_thread.requestStop();
  main_thread.join(std::chrono::seconds(10));
  log.stop();
  if (drop) {
    try {
      cv::db::DbConnection connection;
      connection.connect("", db_host, db_user, db_password, db_port);
      connection.execute("DROP DATABASE IF EXISTS `" + database + "`");
      if (!ostra_database.empty()) {
        connection.execute("DROP DATABASE IF EXISTS `" + ostra_database + "`");
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "webadmin_host: database: %s\n", error.what());
    }
  }
  return 0;
}
