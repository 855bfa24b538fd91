/*
 * Tests for CGatewayStatistics, which keeps one counter record per gateway tag, fed by count(tag,
 * reason); an empty tag is counted under "X". The in-memory tests drive it through a ManualClock,
 * a SettingsStore and a RecordingSink that keeps each snapshot it is handed. They check three
 * rules: a save happens only when more than 900 seconds have passed since the last save; the daily
 * backup runs on the first count of a new calendar date; and both save times are read from the
 * settings at construction. The database fixture replaces the sink with a running StatisticsWriter
 * and checks the rows it writes.
 */
#include "service/routing/GatewayStatistics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "app/Settings.h"
#include "db/Sql.h"
#include "service/routing/RejectReasons.h"
#include "service/routing/StatisticsWriter.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::routing {

// gtest looks up PrintTo by argument-dependent lookup, so it has to live in the namespace of
// SGatewayCounters rather than the anonymous one. Failing EXPECT_EQs then print a record as
// tag{attempts,accepted,wrong service,wrong password,unknown LAIN,no channel,other}.
void PrintTo(const SGatewayCounters& c, std::ostream* out) {
  *out << c.tag << '{' << c.call_attempts << ',' << c.accepted << ',' << c.wrong_service << ','
       << c.wrong_password << ',' << c.unknown_lain << ',' << c.no_channel << ',' << c.other << '}';
}

namespace {

using namespace std::chrono_literals;

// Seconds since 1970 of a local date and time.
std::int64_t LocalTime(int year, int month, int day, int hour, int minute = 0) {
  // Value-initialised so that the fields not set below, such as the seconds, are zero.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // -1 lets mktime decide whether daylight saving applies, so the result is the local wall-clock
  // time on either side of a DST change.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

Clock::SystemTime At(std::int64_t seconds) {
  return Clock::SystemTime(std::chrono::seconds(seconds));
}

// Keeps the snapshots it is handed.
class RecordingSink final : public GatewayStatisticsSink {
 public:
  // Each call appends one whole snapshot, so saves.size() is the number of saves made so far.
  void saveGatewayCounters(std::vector<SGatewayCounters> records) override {
    saves.push_back(std::move(records));
  }
  void backupDailyCounters(std::vector<SGatewayCounters> records) override {
    backups.push_back(std::move(records));
  }
  std::vector<std::vector<SGatewayCounters>> saves;
  std::vector<std::vector<SGatewayCounters>> backups;
};

// Arguments follow the field order of SGatewayCounters: tag, attempts, accepted, wrong service,
// wrong password, unknown LAIN, no channel, other.
SGatewayCounters Counters(std::string tag, std::uint32_t attempts, std::uint32_t accepted,
                          std::uint32_t wrong_service, std::uint32_t wrong_password,
                          std::uint32_t unknown_lain, std::uint32_t no_channel,
                          std::uint32_t other) {
  return {std::move(tag), attempts,     accepted,   wrong_service,
          wrong_password, unknown_lain, no_channel, other};
}

TEST(GatewayStatisticsTest, CountsPerTagInOrderOfFirstCount) {
  ManualClock clock;
  SettingsStore settings;
  RecordingSink sink;
  CGatewayStatistics statistics(sink, settings, clock);

  statistics.count("", kNoFreeChannel);  // a reject without gateway
  statistics.count("QSN100", kAccepted);
  // Records keep the order in which their tags were first counted, so "X" comes before "QSN100".
  // Each count adds one attempt and one outcome counter.
  EXPECT_EQ(statistics.records(), (std::vector{Counters("X", 1, 0, 0, 0, 0, 1, 0),
                                               Counters("QSN100", 1, 1, 0, 0, 0, 0, 0)}));

  // Every outcome on its own counter; reasons without a counter of their own are "other".
  for (const int outcome : {0, 1, 2, 3, 4, 5, 7, 9, 19, -1, 42}) {
    statistics.count("", outcome);
  }
  EXPECT_EQ(statistics.records().front(), Counters("X", 12, 1, 1, 1, 1, 2, 6));
  // The tag is the same, so no third record appears.
  EXPECT_EQ(statistics.records().size(), 2u);
}

// The first count saves at once (last save 1); later ones only when more than 15 minutes
// have passed since the last save.
TEST(GatewayStatisticsTest, SavesOnlyWhenMoreThan900SecondsPassed) {
  const std::int64_t start = LocalTime(2030, 6, 15, 12);
  ManualClock clock(At(start));
  SettingsStore settings;
  RecordingSink sink;
  CGatewayStatistics statistics(sink, settings, clock);
  // With nothing in the settings the last save is 1, which is far more than 900 seconds before any
  // real time, so the first count saves.
  EXPECT_EQ(statistics.lastSave(), 1);

  statistics.count("QSN1", kAccepted);
  ASSERT_EQ(sink.saves.size(), 1u);
  // The save time is kept in the settings as a 32-bit int of seconds.
  EXPECT_EQ(settings.getInt(app::kSettingsSection, "LastCallStatisticSave"),
            static_cast<std::int32_t>(start));

  struct Step {
    std::chrono::seconds after_last_save;
    bool saves;
  };
  // Each delay is measured from lastSave(), which stays at start until a save happens. 840 s does
  // not save. 900 s does not save either, because the test needs strictly more. 960 s saves.
  const Step steps[] = {{14min, false}, {15min, false}, {16min, true}};
  for (const Step& step : steps) {
    clock.setSystemTime(At(statistics.lastSave() + step.after_last_save.count()));
    const std::size_t before = sink.saves.size();
    statistics.count("QSN1", kAccepted);
    EXPECT_EQ(sink.saves.size(), before + (step.saves ? 1 : 0)) << step.after_last_save.count();
  }
  // The last snapshot holds all four counts: the first one and the three steps.
  EXPECT_EQ(sink.saves.back(), (std::vector{Counters("QSN1", 4, 4, 0, 0, 0, 0, 0)}));
  EXPECT_EQ(statistics.lastSave(), start + 16 * 60);
  // Every count falls on the start date, so no daily backup runs.
  EXPECT_TRUE(sink.backups.empty());
}

TEST(GatewayStatisticsTest, ReadsTheSaveTimesFromTheSettings) {
  const std::int64_t start = LocalTime(2030, 6, 15, 12);
  ManualClock clock(At(start));
  SettingsStore settings;
  settings.setInt(app::kSettingsSection, "LastCallStatisticSave",
                  static_cast<std::int32_t>(start - 600));
  settings.setInt(app::kSettingsSection, "LastDailyCallStatisticSave",
                  static_cast<std::int32_t>(start - 3600));
  RecordingSink sink;
  std::vector<std::pair<std::string, std::int32_t>> written;
  // The fifth argument receives every settings write (key and value) that the object would
  // otherwise make to the store.
  CGatewayStatistics statistics(
      sink, settings, clock, app::Logger(),
      [&written](std::string_view key, std::int32_t value) { written.emplace_back(key, value); });
  EXPECT_EQ(statistics.lastSave(), start - 600);
  EXPECT_EQ(statistics.lastDailySave(), start - 3600);
  EXPECT_EQ(statistics.startTime(), start);

  // 600 seconds since the stored save is not more than 900, so this count does not save.
  statistics.count("QSN1", kAccepted);  // saved 10 minutes ago by the previous run
  EXPECT_TRUE(sink.saves.empty());
  // Now start + 360, which is 960 seconds after start - 600, so the next count saves.
  clock.advance(6min);
  statistics.count("QSN1", kAccepted);
  EXPECT_EQ(sink.saves.size(), 1u);
  // The save time goes through the given writer, not straight into the store.
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::int32_t>>{
                         {"LastCallStatisticSave", static_cast<std::int32_t>(start + 360)}}));
  EXPECT_EQ(settings.getInt(app::kSettingsSection, "LastCallStatisticSave"),
            static_cast<std::int32_t>(start - 600));
}

// The daily backup runs on the first count of a calendar date other than the start date and
// the date of the last backup; the day of the month alone does not tell dates apart.
TEST(GatewayStatisticsTest, DailyBackupComparesCalendarDates) {
  struct Case {
    const char* name;
    std::int64_t start;
    std::int64_t last_daily_save;
    std::int64_t now;
    bool backs_up;
  } cases[] = {
      {"later on the start day", LocalTime(2030, 1, 15, 10), 1, LocalTime(2030, 1, 15, 23, 59),
       false},
      {"the day after the start", LocalTime(2030, 1, 15, 10), 1, LocalTime(2030, 1, 16, 0, 1),
       true},
      {"same day of the next month as the start", LocalTime(2030, 1, 15, 10),
       LocalTime(2030, 2, 14, 0, 5), LocalTime(2030, 2, 15, 9), true},
      {"same day of the next month as the last backup", LocalTime(2030, 1, 10, 10),
       LocalTime(2030, 2, 28, 0, 5), LocalTime(2030, 3, 28, 8), true},
      {"again on the day of the last backup", LocalTime(2030, 1, 10, 10),
       LocalTime(2030, 3, 28, 0, 5), LocalTime(2030, 3, 28, 20), false},
      {"month end to the first", LocalTime(2030, 1, 31, 12), LocalTime(2030, 1, 31, 12),
       LocalTime(2030, 2, 1, 0, 1), true},
      {"year change", LocalTime(2029, 12, 31, 12), 1, LocalTime(2030, 1, 1, 0, 1), true},
      {"same date a year later", LocalTime(2029, 3, 1, 12), LocalTime(2029, 3, 1, 13),
       LocalTime(2030, 3, 1, 8), true},
  };
  // Each case builds fresh objects. The start time is taken from the clock at construction, and
  // the clock is moved to the case's now only after that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(At(c.start));
    SettingsStore settings;
    settings.setInt(app::kSettingsSection, "LastDailyCallStatisticSave",
                    static_cast<std::int32_t>(c.last_daily_save));
    RecordingSink sink;
    CGatewayStatistics statistics(sink, settings, clock);
    clock.setSystemTime(At(c.now));
    statistics.count("QSN1", kAccepted);
    EXPECT_EQ(sink.backups.size(), c.backs_up ? 1u : 0u);
    // A backup sets the last daily save to the time of the count. Without a backup the value read
    // from the settings stays.
    EXPECT_EQ(statistics.lastDailySave(), c.backs_up ? c.now : c.last_daily_save);
  }
}

// ---- Against the database, through the statistics writer ------------------------------

class GatewayStatisticsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server in the environment the fixture skips, and database_ and writer_ stay null.
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database_ = std::make_unique<test::TestDatabase>(*server_, "cvt_gwstat");
    test::LoadSchema(*database_);
    log_.attach([] {});
    SStatisticsWriterOptions options;
    // The writer reports each SQL statement here. The list is filled and read under
    // statements_mutex_, which the test bodies also lock before reading it.
    options.statement_observer = [this](const std::string& statement) {
      std::lock_guard lock(statements_mutex_);
      statements_.push_back(statement);
    };
    writer_ = std::make_unique<StatisticsWriter>(
        SDatabaseParameters{database_->name(), server_->host, server_->user, server_->password,
                            server_->port, 14400},
        app::Logger(log_), options);
    // The writer is started before any test body sends work to it, and flush() below waits on that
    // work.
    writer_->start();
  }

  void TearDown() override {
    // writer_ is null when SetUp skipped.
    if (writer_) {
      writer_->stop();
    }
  }

  // Drains the log queue into lines_, which keeps growing. A later call therefore still sees lines
  // taken by earlier calls, and linesContaining counts over the whole test.
  std::vector<std::string> logLines() {
    std::vector<app::LogEntry> entries;
    log_.takeAll(entries);
    for (app::LogEntry& entry : entries) {
      lines_.push_back(std::move(entry.line));
    }
    return lines_;
  }

  std::size_t linesContaining(std::string_view text) {
    std::size_t found = 0;
    for (const std::string& line : logLines()) {
      found += line.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
  }

  // Returns the seven counters of one tag as comma-separated text, for example "2,1,0,0,0,1,0".
  std::string row(const std::string& table, const std::string& qsn) {
    return database_->scalar(
        "SELECT CONCAT_WS(',', CallAttempts, CallAcceptCount, WrongService, WrongPw, "
        "UnknownLAIN, NoChannel, Other) FROM " +
        table + " WHERE QSN = '" + qsn + "'");
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> database_;
  app::LogQueue log_;
  std::vector<std::string> lines_;
  std::unique_ptr<StatisticsWriter> writer_;
  std::mutex statements_mutex_;
  std::vector<std::string> statements_;
};

TEST_F(GatewayStatisticsDbTest, PeriodicSaveReplacesOneRowPerTag) {
  const std::int64_t start = LocalTime(2030, 6, 15, 12);
  ManualClock clock(At(start));
  SettingsStore settings;
  CGatewayStatistics statistics(*writer_, settings, clock);

  // The first count saves only QSN7 {1,1,0,...}. That is the first statement checked below.
  statistics.count("QSN7", kAccepted);  // first count: saved
  statistics.count("", kWrongUserPassword);
  // 960 seconds later the count saves both records. QSN7 has 2 attempts, 1 accepted and 1 no
  // channel; X has 1 attempt and 1 wrong password.
  clock.advance(16min);
  statistics.count("QSN7", kNoFreeChannel);
  // Waits up to ten seconds for the writer to finish the queued statements; the result is
  // asserted.
  ASSERT_TRUE(writer_->flush(10s));

  // REPLACE keeps one row per QSN, so the two saves leave two rows.
  EXPECT_EQ(database_->scalar("SELECT COUNT(*) FROM gatewaystatistic"), "2");
  EXPECT_EQ(row("gatewaystatistic", "QSN7"), "2,1,0,0,0,1,0");
  EXPECT_EQ(row("gatewaystatistic", "X"), "1,0,0,1,0,0,0");
  std::lock_guard lock(statements_mutex_);
  ASSERT_FALSE(statements_.empty());
  EXPECT_EQ(statements_.front(),
            "REPLACE INTO gatewaystatistic (QSN, CallAttempts, CallAcceptCount, WrongService, "
            "WrongPw, UnknownLAIN, NoChannel, Other, TimeStamp) VALUES('QSN7', 1, 1, 0, 0, 0, 0, "
            "0, NOW())");
}

TEST_F(GatewayStatisticsDbTest, FirstCountOfTheNextDayBacksUpAndZeroes) {
  const std::int64_t start = LocalTime(2030, 6, 15, 12);
  ManualClock clock(At(start));
  SettingsStore settings;
  CGatewayStatistics statistics(*writer_, settings, clock);

  statistics.count("QSN1", kAccepted);
  statistics.count("QSN1", kUnknownCarrier);
  statistics.count("", kWrongServiceType);
  // More than 900 seconds after the first count, so this saves again, but the date is still the
  // start date.
  clock.setSystemTime(At(LocalTime(2030, 6, 15, 23, 59)));
  statistics.count("QSN1", kAccepted);  // still the start day: no backup
  ASSERT_TRUE(writer_->flush(10s));
  EXPECT_EQ(database_->scalar("SELECT COUNT(*) FROM dailygatewaystatistic"), "0");

  const std::int64_t next_morning = LocalTime(2030, 6, 16, 8);
  clock.setSystemTime(At(next_morning));
  // This count is included before the backup, so QSN1 is backed up with 4 attempts, 3 accepted and
  // 1 unknown LAIN.
  statistics.count("QSN1", kAccepted);
  ASSERT_TRUE(writer_->flush(10s));

  EXPECT_EQ(database_->scalar("SELECT COUNT(*) FROM dailygatewaystatistic"), "2");
  EXPECT_EQ(row("dailygatewaystatistic", "QSN1"), "4,3,0,0,1,0,0");
  EXPECT_EQ(row("dailygatewaystatistic", "X"), "1,0,1,0,0,0,0");
  for (const SGatewayCounters& record : statistics.records()) {
    // After the backup every record keeps its tag, and all of its counters are zero.
    EXPECT_EQ(record, SGatewayCounters{record.tag}) << record.tag;
  }
  // The saved rows start again too, so a restart today does not reload yesterday's counts.
  EXPECT_EQ(row("gatewaystatistic", "QSN1"), "0,0,0,0,0,0,0");
  EXPECT_EQ(linesContaining("[DBG] Daily Statistics of GW <QSN1> saved into DB"), 1u);
  EXPECT_EQ(linesContaining("[DBG] Daily Statistics of GW <X> saved into DB"), 1u);
  EXPECT_EQ(statistics.lastDailySave(), next_morning);
  EXPECT_EQ(settings.getInt(app::kSettingsSection, "LastDailyCallStatisticSave"),
            static_cast<std::int32_t>(next_morning));

  clock.advance(1h);
  // Same date as the last backup, so no new daily rows appear.
  statistics.count("QSN1", kAccepted);  // one backup a day
  ASSERT_TRUE(writer_->flush(10s));
  EXPECT_EQ(database_->scalar("SELECT COUNT(*) FROM dailygatewaystatistic"), "2");
}

TEST_F(GatewayStatisticsDbTest, ReloadTakesTodaysRowsOnly) {
  const std::int64_t noon = LocalTime(2030, 6, 15, 12);
  const std::int64_t midnight = LocalTime(2030, 6, 15, 0);
  // LocalMidnight gives the start of the local day containing the given time.
  EXPECT_EQ(CGatewayStatistics::LocalMidnight(noon), midnight);
  // Three rows: one at 08:00 today, one a minute after midnight, and one a minute before midnight
  // (yesterday).
  database_->exec(
      db::Format("INSERT INTO gatewaystatistic (QSN, CallAttempts, CallAcceptCount, WrongService, "
                 "WrongPw, UnknownLAIN, NoChannel, Other, TimeStamp) VALUES"
                 "('QSNTODAY', 10, 7, 1, 0, 1, 1, 0, FROM_UNIXTIME(%lld)), "
                 "('X', 3, 0, 0, 3, 0, 0, 0, FROM_UNIXTIME(%lld)), "
                 "('QSNYESTERDAY', 5, 5, 0, 0, 0, 0, 0, FROM_UNIXTIME(%lld))",
                 static_cast<long long>(midnight + 8 * 3600), static_cast<long long>(midnight + 60),
                 static_cast<long long>(midnight - 60)));

  ManualClock clock(At(noon));
  SettingsStore settings;
  CGatewayStatistics statistics(*writer_, settings, clock);
  // A record counted before the reload; the reload discards it.
  statistics.count("QSNOLD", kAccepted);  // emptied by the reload
  auto connection = database_->connect();
  statistics.reload(*connection);
  ASSERT_EQ(statistics.records().size(), 2u);
  // The test does not rely on the order of the reloaded records.
  EXPECT_EQ(
      statistics.records()[0].tag == "QSNTODAY" ? statistics.records()[0] : statistics.records()[1],
      Counters("QSNTODAY", 10, 7, 1, 0, 1, 1, 0));

  clock.advance(16min);
  statistics.count("QSNTODAY", kAccepted);  // the day's counts go on
  ASSERT_TRUE(writer_->flush(10s));
  // The reloaded counts 10,7,... grow by one accepted call, to 11,8,....
  EXPECT_EQ(row("gatewaystatistic", "QSNTODAY"), "11,8,1,0,1,1,0");

  // The given seconds go into the query text as they are. The comparison is strict, so a row
  // stamped exactly at that second is not reloaded.
  EXPECT_EQ(CGatewayStatistics::ReloadStatement(1781733600),
            "SELECT QSN, CallAttempts, CallAcceptCount, WrongService, WrongPw, UnknownLAIN, "
            "NoChannel, Other FROM gatewaystatistic WHERE TimeStamp > FROM_UNIXTIME(1781733600) ");
}

TEST_F(GatewayStatisticsDbTest, ReloadErrorIsLoggedAndLeavesNoRecords) {
  database_->exec("DROP TABLE gatewaystatistic");
  ManualClock clock;
  SettingsStore settings;
  // Unlike the other tests, this one passes the fixture's log, so the reload error can be counted.
  CGatewayStatistics statistics(*writer_, settings, clock, app::Logger(log_));
  auto connection = database_->connect();
  statistics.reload(*connection);
  // When the query fails, reload still clears the records and leaves none.
  EXPECT_TRUE(statistics.records().empty());
  EXPECT_EQ(linesContaining("[ERR] CRadiusSrvThread::DBGetLastCallStatistic Error: "), 1u);
}

}  // namespace
}  // namespace cv::routing
