// The main frame's maintenance jobs: their time logic with a ManualClock, their statements
// against a real database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "DemoData.h"
#include "app/Log.h"
#include "app/LogFile.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "server/MaintenanceJobs.h"
#include "support/Processes.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::server {
namespace {

// Seconds since 1970 of a local date and time.
std::int64_t Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

using cv::test::Count;

// A loopback TCP port nobody listens on.
unsigned FreeTcpPort() { return cv::test::FreePort(SOCK_STREAM); }

Clock::SystemTime At(std::int64_t seconds) {
  return Clock::SystemTime(std::chrono::seconds(seconds));
}

TEST(DailyMinutesTest, RollsOverOnTheFirstRunAfterMidnightAndOnTheVeryFirstStart) {
  ManualClock clock(At(Local(2026, 3, 14, 23, 59, 50)));
  std::int32_t daily = 150;
  std::int64_t last_reset = Local(2026, 3, 14, 0, 0, 5);

  // Still the same day: nothing happens.
  EXPECT_FALSE(RollDailyMinutes(daily, last_reset, clock.secondsSinceEpoch()));
  EXPECT_EQ(daily, 150);

  // The 15-second job after midnight writes yesterday's minutes and starts again.
  clock.advance(std::chrono::seconds(15));
  const auto line = RollDailyMinutes(daily, last_reset, clock.secondsSinceEpoch());
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(" yesterday minutes: 2")) << *line;
  EXPECT_EQ(daily, 0);
  EXPECT_EQ(last_reset, clock.secondsSinceEpoch());
  clock.advance(std::chrono::seconds(15));
  EXPECT_FALSE(RollDailyMinutes(daily, last_reset, clock.secondsSinceEpoch()));

  // A first start (never reset) writes the line and resets too.
  std::int32_t first_daily = 59;
  std::int64_t never = 0;
  const auto first = RollDailyMinutes(first_daily, never, clock.secondsSinceEpoch());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ends_with(" yesterday minutes: 0")) << *first;
}

TEST(KeepAliveTest, RunsAtMostEveryTwoSeconds) {
  struct Case {
    std::int64_t now;
    bool due;
  };
  const std::int64_t last = 1'700'000'000;
  const Case cases[] = {
      {last, false},        // the same second
      {last + 1, false},    // one second later
      {last + 2, true},     // the limit
      {last + 60, true},    // a long pause
      {last - 3600, true},  // the clock was set back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepAliveDue(c.now, last), c.due) << c.now - last;
  }
  EXPECT_TRUE(KeepAliveDue(1'700'000'000, kFirstKeepAliveTime));
}

TEST(BackupTest, CutOffIsLocalMidnightAndNamesTheFile) {
  const std::int64_t now = Local(2026, 3, 14, 10, 30, 0);
  EXPECT_EQ(BackupCutOff(now, 7), Local(2026, 3, 7, 0, 0, 0));
  EXPECT_EQ(BackupCutOff(now, 1), Local(2026, 3, 13, 0, 0, 0));
  EXPECT_EQ(CallStatisticsBackupFile("/srv/cv", Local(2026, 3, 7, 0, 0, 0)),
            std::filesystem::path("/srv/cv/logfiles/CallStatistics_20260307.txt"));
}

TEST(CurrentPortsTest, BracePlaceholders) {
  EXPECT_TRUE(HasBracePlaceholder("simcards.userinfo1 = '{OAD}'"));
  EXPECT_TRUE(HasBracePlaceholder("{x}"));
  EXPECT_FALSE(HasBracePlaceholder("{}"));
  EXPECT_FALSE(HasBracePlaceholder("a } b { c"));
  EXPECT_FALSE(HasBracePlaceholder("simcards.CarrierSubId = 2"));
  EXPECT_FALSE(HasBracePlaceholder(""));
}

// The jobs on the demo databases with a captured log.
class MaintenanceJobsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = cv::test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvmfr");
    ostra_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvmfo");
    test::LoadDemoDatabases(*routing_, *ostra_);
    routing_db_.open(routing_->name(), server_->host, server_->user, server_->password,
                     server_->port);
    ostra_db_.open(ostra_->name(), server_->host, server_->user, server_->password, server_->port);
    log_queue_.attach([] {});
    cdr_.create(folder_.path() / "CDR" / "CDR");
    std::filesystem::create_directories(folder_.path() / "CDR");
    std::filesystem::create_directories(folder_.path() / "logfiles");
    jobs_ = std::make_unique<CMaintenanceJobs>(SMaintenanceLinks{
        .settings = settings_,
        .store = store_,
        .routing_db = routing_db_,
        .ostra_db = ostra_db_,
        .clock = clock_,
        .application_directory = folder_.path(),
        .cdr = &cdr_,
        .logger = app::Logger(log_queue_),
    });
  }

  std::string Logged() {
    std::vector<app::LogEntry> entries;
    log_queue_.takeAll(entries);
    std::string text;
    for (const auto& entry : entries) {
      text += entry.line;
    }
    return text;
  }

  std::unique_ptr<cv::test::DbServer> server_;
  std::unique_ptr<cv::test::TestDatabase> routing_;
  std::unique_ptr<cv::test::TestDatabase> ostra_;
  db::DbConnection routing_db_;
  db::DbConnection ostra_db_;
  app::LogQueue log_queue_;
  cv::test::TempDir folder_;
  app::LogFile cdr_;
  app::SSettings settings_;
  SettingsStore store_;
  ManualClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<CMaintenanceJobs> jobs_;
};

TEST_F(MaintenanceJobsDbTest, KeepAliveStampMovesAtMostEveryTwoSeconds) {
  const std::string old_stamp = "2001-01-01 00:00:00";
  auto stamp = [&] { return routing_->scalar("SELECT IsAliveTime FROM version"); };
  routing_->exec("UPDATE version SET IsAliveTime = '" + old_stamp + "'");
  jobs_->DBSetKeepAlive();  // the first run is due at once
  EXPECT_NE(stamp(), old_stamp);
  EXPECT_EQ(jobs_->lastKeepAlive(), clock_.secondsSinceEpoch());

  routing_->exec("UPDATE version SET IsAliveTime = '" + old_stamp + "'");
  clock_.advance(std::chrono::seconds(1));
  jobs_->DBSetKeepAlive();
  EXPECT_EQ(stamp(), old_stamp);
  clock_.advance(std::chrono::seconds(1));
  jobs_->DBSetKeepAlive();
  EXPECT_NE(stamp(), old_stamp);

  // A failure is retried at every tick and logged once until the stamp works again.
  for (int outage = 0; outage < 2; ++outage) {
    routing_->exec("RENAME TABLE version TO version_away");
    const std::int64_t before = jobs_->lastKeepAlive();
    for (int tick = 0; tick < 3; ++tick) {
      clock_.advance(std::chrono::seconds(2));
      jobs_->DBSetKeepAlive();
    }
    EXPECT_EQ(jobs_->lastKeepAlive(), before);
    EXPECT_EQ(Count(Logged(), "[ERR] CMainFrame::DBSetKeepAlive: "), 1u);
    routing_->exec("RENAME TABLE version_away TO version");
    clock_.advance(std::chrono::seconds(1));
    jobs_->DBSetKeepAlive();
    EXPECT_EQ(jobs_->lastKeepAlive(), clock_.secondsSinceEpoch());
  }
}

TEST_F(MaintenanceJobsDbTest, KeepAliveWithTheDatabaseAwayLogsTheOutageOnce) {
  // Nothing listens on the port: every connect is refused.
  db::DbConnection away;
  away.setClock([this] { return clock_.secondsSinceEpoch(); });
  EXPECT_THROW(away.open("cvmf", "127.0.0.1", server_->user, server_->password, FreeTcpPort()),
               std::exception);
  CMaintenanceJobs jobs(SMaintenanceLinks{.settings = settings_,
                                          .store = store_,
                                          .routing_db = away,
                                          .ostra_db = ostra_db_,
                                          .clock = clock_,
                                          .application_directory = folder_.path(),
                                          .logger = app::Logger(log_queue_)});
  for (int tick = 0; tick < 12; ++tick) {
    clock_.advance(std::chrono::seconds(1));
    jobs.DBSetKeepAlive();
  }
  const std::string log = Logged();
  EXPECT_EQ(Count(log, "[ERR] CMainFrame::DBSetKeepAlive: "), 1u) << log;
  EXPECT_NE(log.find("Can't connect"), std::string::npos) << log;
}

TEST_F(MaintenanceJobsDbTest, CallStatisticsBackup) {
  routing_->exec(
      "INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RoutedGW, "
      "LastUpdate) VALUES ('1', '49151', '49151', '127.0.0.11', NOW() - INTERVAL 10 DAY), "
      "('2', '49152', '49152', '127.0.0.12', NOW())");
  auto rows = [&] { return routing_->scalar("SELECT COUNT(*) FROM callstatistics"); };

  // Interval 0 switches the backup off: no file, no delete, nothing stored.
  store_.setInt(app::kSettingsSection, "CallStatsBackupInterval", 0);
  jobs_->DBCallStatsBackUp();
  EXPECT_EQ(rows(), "2");
  EXPECT_EQ(settings_.LastStatsBackUp, 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path() / "logfiles"));

  // Interval 7: rows before the cut-off are exported and deleted once.
  store_.setInt(app::kSettingsSection, "CallStatsBackupInterval", 7);
  jobs_->DBCallStatsBackUp();
  const std::int64_t cut_off = BackupCutOff(clock_.secondsSinceEpoch(), 7);
  EXPECT_EQ(settings_.LastStatsBackUp, cut_off);
  EXPECT_EQ(store_.getInt(app::kSettingsSection, "LastStatsBackUp"),
            static_cast<std::int32_t>(cut_off));
  const std::string log = Logged();
  EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
  // The old row is in the file, one line with every column, and gone from the table.
  const auto file = CallStatisticsBackupFile(folder_.path(), cut_off);
  const std::string exported = cv::test::ReadFile(file);
  EXPECT_EQ(Count(exported, "\n"), 1u) << exported;
  EXPECT_TRUE(exported.starts_with("1;49151;49151;127.0.0.11;\\N;")) << exported;
  EXPECT_EQ(routing_->scalar("SELECT GROUP_CONCAT(CallingParty) FROM callstatistics"), "2");

  // The same day again: the stored cut-off is not passed, nothing happens.
  routing_->exec(
      "INSERT INTO callstatistics (CallingParty, LastUpdate) VALUES ('3', NOW() - INTERVAL 9 DAY)");
  jobs_->DBCallStatsBackUp();
  EXPECT_EQ(routing_->scalar("SELECT COUNT(*) FROM callstatistics WHERE CallingParty = '3'"), "1");
}

TEST_F(MaintenanceJobsDbTest, BackupPathCannotChangeTheStatement) {
  // A working directory with a quote and a backslash in its name stays one string literal.
  const auto odd = folder_.path() / "it's\\here";
  std::filesystem::create_directories(odd / "logfiles");
  CMaintenanceJobs jobs(SMaintenanceLinks{.settings = settings_,
                                          .store = store_,
                                          .routing_db = routing_db_,
                                          .ostra_db = ostra_db_,
                                          .clock = clock_,
                                          .application_directory = odd,
                                          .logger = app::Logger(log_queue_)});
  store_.setInt(app::kSettingsSection, "CallStatsBackupInterval", 1);
  jobs.DBCallStatsBackUp();
  const std::string log = Logged();
  EXPECT_EQ(log.find("SQL syntax"), std::string::npos) << log;
}

TEST_F(MaintenanceJobsDbTest, CurrentPortsOfTheRoutingRules) {
  routing_->exec("DELETE FROM routingrules");  // the demo's own rule
  routing_->exec(
      "INSERT INTO routingrules (Id, name, Selector, currentports) VALUES "
      "(1, 'all', '', 0), (2, 'prepaid', 'simcards.CarrierSubId = 2', 0), "
      "(3, 'by caller', 'simcards.userinfo1 = ''{OAD}''', 0), (4, 'o2', "
      "'carriers.LAIN = ''26203''', 0)");
  jobs_->DBUpdateCurrentPorts();
  // 21 SIMs sit in usable ports of the six gateways (one port is blocked, one SIM lies in
  // the drawer); two of them are prepaid, six are O2's; the placeholder rule has no fixed
  // count.
  EXPECT_EQ(routing_->scalar("SELECT GROUP_CONCAT(currentports ORDER BY Id) FROM routingrules"),
            "21,2,4294967295,6");
  EXPECT_NE(Logged().find("[DBG] CMainFrame::DBUpdateCurrentPorts Execute update current ports."),
            std::string::npos);

  // With no gateway in routing no port is free: the rules count 0 without a statement on
  // an empty list, and nothing is logged as an error.
  routing_->exec("UPDATE gateways SET Flags = 4");
  routing_->exec("UPDATE routingrules SET currentports = 5 WHERE Id = 1");
  jobs_->DBUpdateCurrentPorts();
  const std::string log = Logged();
  EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
  EXPECT_EQ(routing_->scalar("SELECT GROUP_CONCAT(currentports ORDER BY Id) FROM routingrules"),
            "0,0,4294967295,0");
}

TEST_F(MaintenanceJobsDbTest, DailyMinutesWriteTheCdrLineAndStoreTheCounters) {
  settings_.DailyCallTime = 600;
  settings_.LastDelCallTime = clock_.secondsSinceEpoch() - 2 * 86400;
  EXPECT_EQ(jobs_->DailyMinutes(), 10u);
  EXPECT_EQ(settings_.DailyCallTime, 0);
  EXPECT_EQ(settings_.LastDelCallTime, clock_.secondsSinceEpoch());
  EXPECT_EQ(store_.getInt(app::kSettingsSection, "DailyCallTime"), 600);
  EXPECT_EQ(store_.getInt(app::kSettingsSection, "LastDelCallTime"),
            static_cast<std::int32_t>(clock_.secondsSinceEpoch()));
  EXPECT_NE(cv::test::ReadFile(cdr_.currentPath()).find(" yesterday minutes: 10\n"),
            std::string::npos);
}

TEST_F(MaintenanceJobsDbTest, ForgottenCallsAndCallbackCache) {
  routing_->exec(
      "INSERT INTO currentcalls (CallState, StatusTime) VALUES (0, NOW() - INTERVAL 2 MINUTE), "
      "(0, NOW()), (1, NOW() - INTERVAL 10 MINUTE), (1, NOW() - INTERVAL 31 MINUTE)");
  jobs_->DBDeleteForgottenCalls();
  EXPECT_EQ(routing_->scalar("SELECT COUNT(*) FROM currentcalls"), "2");
  jobs_->DeleteCurrentCallsTable();
  EXPECT_EQ(routing_->scalar("SELECT COUNT(*) FROM currentcalls"), "0");

  // The routing rules keep the callback cache in the gateway system's database: that one is
  // pruned; the routing database's copy of the table is left alone.
  const std::string rows =
      "INSERT INTO callbackcache (dad, SimNumber, ts) VALUES ('4930111', '1', NOW() - INTERVAL 4 "
      "DAY), ('4930222', '2', NOW() - INTERVAL 2 DAY)";
  ostra_->exec(rows);
  routing_->exec(rows);
  jobs_->DBCallbackCacheCleanup();
  EXPECT_EQ(ostra_->scalar("SELECT GROUP_CONCAT(dad) FROM callbackcache"), "4930222");
  EXPECT_EQ(routing_->scalar("SELECT COUNT(*) FROM callbackcache"), "2");
}

}  // namespace
}  // namespace cv::server
