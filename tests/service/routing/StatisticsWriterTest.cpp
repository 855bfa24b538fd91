/*
 * Tests StatisticsWriter against a real database: rows handed to saveCallStatistics,
 * backupDailyCounters and saveGatewayCounters are written by the writer once start is called,
 * flush waits for them with a time limit, and stop drains or hands them on. Capture gathers the
 * writer's log lines and the text of each statement through the options' statement_observer, and
 * CallRows reads the table back as text for comparison. Fixture tests use the shared database
 * server from the environment and skip without one. Outage tests run their own database instance
 * on a free port and stop and restart it to exercise retries, the spool file and the stop limit.
 */
#include "service/routing/StatisticsWriter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/DbResult.h"
#include "support/Processes.h"
#include "support/SchemaLoader.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::routing {
namespace {

using namespace std::chrono_literals;

// Statement prefixes the observer must see: rows with a gateway go to the RoutedGW form, rows with
// only a reason go to the RejectReason form.
constexpr const char* kRoutedInsert =
    "INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RoutedGW) VALUES";
constexpr const char* kRejectedInsert =
    "INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RejectReason) "
    "VALUES";

// Log lines and statements of one writer.
class Capture {
 public:
  // Log entries are pulled by takeAll in linesContaining, so the callback passed to attach does
  // nothing.
  Capture() {
    queue_.attach([] {});
  }

  app::Logger logger() { return app::Logger(queue_); }

  // Short retry delays (200ms growing to at most 500ms) let the outage tests see several failed
  // attempts within their flush limits. The observer can run on a thread other than the test's, so
  // statements_ is guarded by mutex_. It captures this, so the Capture must outlive every writer
  // built from these options.
  SStatisticsWriterOptions options() {
    SStatisticsWriterOptions options;
    options.first_retry = 200ms;
    options.max_retry = 500ms;
    options.statement_observer = [this](const std::string& statement) {
      std::lock_guard lock(mutex_);
      statements_.push_back(statement);
    };
    return options;
  }

  // Drained entries are kept in lines_, so counts are cumulative. A second call still counts lines
  // taken by the first, and a line holding the text twice counts once.
  std::size_t linesContaining(std::string_view text) {
    std::vector<app::LogEntry> entries;
    queue_.takeAll(entries);
    for (app::LogEntry& entry : entries) {
      lines_.push_back(std::move(entry.line));
    }
    std::size_t found = 0;
    for (const std::string& line : lines_) {
      found += line.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
  }

  std::vector<std::string> statements() {
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  app::LogQueue queue_;
  std::vector<std::string> lines_;
  std::mutex mutex_;
  std::vector<std::string> statements_;
};

// Uses the TestDatabase's name and its server's host, user, password and port. The last field is
// the same for every writer built here.
SDatabaseParameters ParametersOf(const test::TestDatabase& database) {
  const test::DbServer& server = database.server();
  return {database.name(), server.host, server.user, server.password, server.port, 14400};
}

// All callstatistics rows in the order they were inserted, one text per row.
std::vector<std::string> CallRows(const test::TestDatabase& database) {
  auto connection = database.connect();
  connection->ensure();
  db::CMyQuery query(connection->handle());
  db::DbResult result(query.query(),
                      "SELECT CallingParty, OriginalCalledParty, CalledParty, "
                      "IFNULL(RoutedGW, '-'), IFNULL(RejectReason, '-') FROM callstatistics");
  std::vector<std::string> rows;
  for (db::DbResult::Row row = result.first(); row != nullptr; row = result.next()) {
    std::string text;
    for (int column = 0; column < 5; ++column) {
      text += (column > 0 ? "|" : "") + db::DbResult::field(row, column);
    }
    rows.push_back(std::move(text));
  }
  return rows;
}

class StatisticsWriterTest : public ::testing::Test {
 protected:
  // Each test builds its TestDatabase and loads the schema. Without a server from the environment
  // the test is skipped before any writer exists.
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database_ = std::make_unique<test::TestDatabase>(*server_, "cvt_statwriter");
    test::LoadSchema(*database_);
  }

  // Writers log into capture_ and are returned unstarted, so a test can queue rows first and
  // choose when the thread runs.
  std::unique_ptr<StatisticsWriter> makeWriter(SStatisticsWriterOptions options) {
    return std::make_unique<StatisticsWriter>(ParametersOf(*database_), capture_.logger(),
                                              std::move(options));
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> database_;
  // The writers' observers point into capture_. Tests keep writers as locals, so they are gone
  // before the fixture destroys it.
  Capture capture_;
};

TEST_F(StatisticsWriterTest, WritesRowsInOrderBatchedByKind) {
  auto writer = makeWriter(capture_.options());
  // Queued before the thread runs, so they meet the writer as one burst.
  writer->saveCallStatistics("100", "4917000", "26201#4917000", "10.0.0.1", "");
  // A row with both a gateway and a reason is stored as routed, and the reason is not written.
  writer->saveCallStatistics("101", "4917001", "4917001", "10.0.0.2", "ignored");
  writer->saveCallStatistics("102", "4917002", "4917002", "", "LAIN unknown.");
  writer->saveCallStatistics("103", "4917003", "4917003", "", "");  // neither: no row
  writer->saveCallStatistics("104", "4917004", "4917004", "", "No channel available.");
  writer->saveCallStatistics("105", "4917005", "4917005", "10.0.0.3", "");
  // Five rather than six, because row 103 is never queued.
  EXPECT_EQ(writer->counters().queued, 5u);
  writer->start();
  ASSERT_TRUE(writer->flush(10s));

  EXPECT_EQ(CallRows(*database_),
            (std::vector<std::string>{
                "100|4917000|26201#4917000|10.0.0.1|-", "101|4917001|4917001|10.0.0.2|-",
                "102|4917002|4917002|-|LAIN unknown.",
                "104|4917004|4917004|-|No channel available.", "105|4917005|4917005|10.0.0.3|-"}));
  // Consecutive rows of one kind share a statement, and a change of kind starts a new one. 100 and
  // 101 are routed, 102 and 104 are rejected (103 is gone), and 105 is routed again, which gives
  // three statements in save order.
  EXPECT_EQ(capture_.statements(),
            (std::vector<std::string>{
                std::string(kRoutedInsert) + "('100', '4917000', '26201#4917000', '10.0.0.1'), "
                                             "('101', '4917001', '4917001', '10.0.0.2')",
                std::string(kRejectedInsert) + "('102', '4917002', '4917002', 'LAIN unknown.'), "
                                               "('104', '4917004', '4917004', 'No channel "
                                               "available.')",
                std::string(kRoutedInsert) + "('105', '4917005', '4917005', '10.0.0.3')"}));
  // After the flush every queued row is counted as written and nothing is left queued.
  const SStatisticsWriterCounters counters = writer->counters();
  EXPECT_EQ(counters.written, 5u);
  EXPECT_EQ(counters.failed, 0u);
  EXPECT_EQ(counters.queued, 0u);
}

TEST_F(StatisticsWriterTest, HostileValuesArriveAsTheyWere) {
  auto writer = makeWriter(capture_.options());
  writer->start();
  // An SQL quote with a comment marker, trailing backslashes, an embedded NUL (the explicit length
  // 16 keeps it and the bytes after it), and non-ASCII bytes followed by a quote.
  const std::string values[] = {
      "x'); DROP TABLE callstatistics; -- ",
      "back\\slash\\",
      std::string("nul\0byte\n\"quote\"", 16),
      "\xC3\xBC"
      "ber'",
  };
  writer->saveCallStatistics(values[0], values[1], values[2], values[3], "");
  // The same values in other columns, including RejectReason, so both statement kinds carry them.
  writer->saveCallStatistics(values[3], values[2], values[1], "", values[0]);
  ASSERT_TRUE(writer->flush(10s));
  EXPECT_EQ(CallRows(*database_),
            (std::vector<std::string>{
                values[0] + "|" + values[1] + "|" + values[2] + "|" + values[3] + "|-",
                values[3] + "|" + values[2] + "|" + values[1] + "|-|" + values[0]}));
}

TEST_F(StatisticsWriterTest, StopWritesEverythingQueued) {
  SStatisticsWriterOptions options = capture_.options();
  // With at most 64 rows a statement, the 1000 rows need at least 16 statements, and stop must
  // wait for all of them.
  options.max_batch_rows = 64;
  auto writer = makeWriter(options);
  writer->start();
  constexpr int kRows = 1000;
  for (int index = 0; index < kRows; ++index) {
    writer->saveCallStatistics(std::to_string(index), "4917", "4917", "10.0.0.9", "");
  }
  EXPECT_TRUE(writer->stop());
  EXPECT_EQ(database_->scalar("SELECT COUNT(*) FROM callstatistics"), std::to_string(kRows));
  // A distinct count equal to the row count shows that no row was written twice.
  EXPECT_EQ(database_->scalar("SELECT COUNT(DISTINCT CallingParty) FROM callstatistics"),
            std::to_string(kRows));
  EXPECT_EQ(writer->counters().written, static_cast<std::uint64_t>(kRows));

  // After the stop rows are refused and counted.
  writer->saveCallStatistics("late", "4917", "4917", "10.0.0.9", "");
  EXPECT_EQ(writer->counters().dropped, 1u);
  // Rows refused after the stop, and the stop itself, log nothing at error level.
  EXPECT_EQ(capture_.linesContaining("[ERR]"), 0u);
}

// A missing table loses that table's rows only; a value the column refuses loses only its row.
TEST_F(StatisticsWriterTest, RefusedStatementsLoseOnlyTheirRows) {
  // Without this table the daily backup statement fails, while the other tables still work.
  database_->exec("DROP TABLE dailygatewaystatistic");
  auto writer = makeWriter(capture_.options());
  writer->saveCallStatistics("1", "4917", "4917", "10.0.0.1", "");
  writer->backupDailyCounters({{"QSN1", 3, 2, 0, 0, 0, 1, 0}, {"X", 1, 0, 0, 1, 0, 0, 0}});
  writer->saveGatewayCounters({{"QSN1", 3, 2, 0, 0, 0, 1, 0}});
  writer->saveCallStatistics("2", "4917", "4917", "10.0.0.1", "");
  // Rows 2 and 3 are queued in the same burst as this over-long value, yet they arrive, so a
  // refused value costs only its own row.
  writer->saveCallStatistics(std::string(300, '7'), "4917", "4917", "10.0.0.1", "");  // too long
  writer->saveCallStatistics("3", "4917", "4917", "10.0.0.1", "");
  writer->start();
  ASSERT_TRUE(writer->flush(10s));

  EXPECT_EQ(CallRows(*database_),
            (std::vector<std::string>{"1|4917|4917|10.0.0.1|-", "2|4917|4917|10.0.0.1|-",
                                      "3|4917|4917|10.0.0.1|-"}));
  EXPECT_EQ(database_->scalar("SELECT CallAttempts FROM gatewaystatistic WHERE QSN = 'QSN1'"), "3");
  // Two daily counter rows fail with a single error line, and the success debug line for the daily
  // backup never appears.
  EXPECT_EQ(capture_.linesContaining("[ERR] CRadiusSrvThread::DBBackupDailyCallStatistic Error: "),
            1u);
  EXPECT_EQ(capture_.linesContaining("[ERR] CRadiusSrvThread::DBSaveCallStatistics Error: "), 1u);
  EXPECT_EQ(capture_.linesContaining("[DBG] Daily Statistics of GW"), 0u);
  const SStatisticsWriterCounters counters = writer->counters();
  // Written counts the three call rows plus the gateway row. Failed counts the two daily counter
  // rows plus the long call row.
  EXPECT_EQ(counters.written, 4u);
  EXPECT_EQ(counters.failed, 3u);
}

TEST_F(StatisticsWriterTest, FullQueueRefusesRowsWithOneLine) {
  SStatisticsWriterOptions options = capture_.options();
  // With room for three rows, calls 0 to 2 are queued. Calls 3 and 4 and the gateway row are
  // refused, which makes three drops under one "queue full" line.
  options.capacity = 3;
  auto writer = makeWriter(options);
  for (int index = 0; index < 5; ++index) {
    writer->saveCallStatistics(std::to_string(index), "4917", "4917", "10.0.0.1", "");
  }
  writer->saveGatewayCounters({{"QSN1", 1, 1, 0, 0, 0, 0, 0}});
  EXPECT_EQ(writer->counters().dropped, 3u);
  EXPECT_EQ(capture_.linesContaining("statistics queue full"), 1u);
  writer->start();
  ASSERT_TRUE(writer->flush(10s));
  EXPECT_EQ(database_->scalar("SELECT COUNT(*) FROM callstatistics"), "3");
}

// One value through a new connection (the test database's own would be stale after a restart).
std::string FreshScalar(const test::TestDatabase& database, const std::string& statement) {
  auto connection = database.connect();
  db::CMyQuery query(connection->handle());
  db::DbResult result(query.query(), statement);
  return db::DbResult::field(result.first(), 0);
}

TEST(StatisticsWriterOutageTest, NothingIsLostWhileTheDatabaseIsAway) {
  CV_REQUIRE_DB(server);
  test::TempDir dir;
  // A result of 0 means no free port was found, so the test cannot go on.
  const unsigned port = test::FreePort(SOCK_STREAM);
  ASSERT_NE(port, 0u);
  // A private instance the test can stop and start without touching the shared server.
  test::DbInstance instance(dir / "db", port, "cvoutage", "secret");
  ASSERT_TRUE(instance.start());
  test::TestDatabase database(test::DbServer{"127.0.0.1", port, "cvoutage", "secret"},
                              "cvt_outage");
  test::LoadSchema(database);
  Capture capture;
  StatisticsWriter writer(ParametersOf(database), capture.logger(), capture.options());
  writer.start();
  // Written before the outage, which proves the connection works.
  writer.saveCallStatistics("before", "4917", "4917", "10.0.0.1", "");
  ASSERT_TRUE(writer.flush(10s));

  ASSERT_TRUE(instance.stop());
  // Fifty rejected rows plus one gateway row give the 51 queued rows checked below.
  for (int index = 0; index < 50; ++index) {
    writer.saveCallStatistics(std::to_string(index), "4917", "4917", "", "Unknown.");
  }
  writer.saveGatewayCounters({{"QSN1", 9, 9, 0, 0, 0, 0, 0}});
  // Failed attempts while the database is away log one error line in total, count nothing as
  // failed or dropped, and leave all 51 rows queued.
  EXPECT_FALSE(writer.flush(1500ms));  // several attempts, all failed
  EXPECT_EQ(capture.linesContaining("[ERR] CRadiusSrvThread::DBSaveCallStatistics Error: "), 1u);
  EXPECT_EQ(writer.counters().queued, 51u);

  ASSERT_TRUE(instance.start());
  // The writer reconnects by itself after the restart. Rows written on a retry are not counted as
  // failed.
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(FreshScalar(database, "SELECT COUNT(*) FROM callstatistics"), "51");
  EXPECT_EQ(FreshScalar(database, "SELECT CallAttempts FROM gatewaystatistic WHERE QSN = 'QSN1'"),
            "9");
  EXPECT_EQ(writer.counters().failed, 0u);

  // Away at the stop: the stop gives up at its limit and says how much it could not write.
  ASSERT_TRUE(instance.stop());
  writer.saveCallStatistics("at the stop", "4917", "4917", "10.0.0.1", "");
  // stop still returns true when it gives up. The row it could not write is counted as failed and
  // reported in one line.
  EXPECT_TRUE(writer.stop(1s));
  EXPECT_EQ(writer.counters().failed, 1u);
  EXPECT_EQ(capture.linesContaining("1 statistics rows could not be written before the stop"), 1u);
}

// Row values with every byte the spool file must carry through: its separators, escapes,
// quotes and a NUL.
std::string SpoolValue(int index) {
  // Index modulo 4 picks the extra bytes. Index 0 stays a plain number, 5 becomes "5" plus tab,
  // newline, backslash, t and backslash, 6 gets a quote, NUL, double quote and CR (the length 4
  // keeps the NUL), and 7 gets "R\tJ".
  std::string value = std::to_string(index);
  switch (index % 4) {
    case 1:
      value += "\t\n\\t\\";
      break;
    case 2:
      value += std::string("'\0\"\r", 4);
      break;
    case 3:
      value += "R\tJ";
      break;
  }
  return value;
}

void SaveSpoolRow(StatisticsWriter& writer, const std::string& calling) {
  // The other columns also carry a tab and a newline, so every spooled row tests the file's
  // escaping.
  writer.saveCallStatistics(calling, "4917\t", "4917\n", "10.0.0.1", "");
}

std::string SpoolRowText(const std::string& calling) {
  // Same layout as CallRows: the unused RejectReason column reads "-".
  return calling + "|4917\t|4917\n|10.0.0.1|-";
}

TEST(StatisticsWriterOutageTest, RowsBeyondTheQueueWaitInTheSpoolFile) {
  CV_REQUIRE_DB(server);
  test::TempDir dir;
  const unsigned port = test::FreePort(SOCK_STREAM);
  ASSERT_NE(port, 0u);
  test::DbInstance instance(dir / "db", port, "cvoutage", "secret");
  ASSERT_TRUE(instance.start());
  test::TestDatabase database(test::DbServer{"127.0.0.1", port, "cvoutage", "secret"}, "cvt_spool");
  test::LoadSchema(database);
  Capture capture;
  SStatisticsWriterOptions options = capture.options();
  // Capacity 50 with the database away means rows 0 to 49 wait in the queue and rows 50 to 999 go
  // to the spool file.
  options.capacity = 50;
  options.max_batch_rows = 64;
  options.spool_path = dir / "spool" / "callstatistics.spool";
  std::filesystem::create_directory(dir / "spool");
  StatisticsWriter writer(ParametersOf(database), capture.logger(), options);
  writer.start();
  SaveSpoolRow(writer, "before");
  ASSERT_TRUE(writer.flush(10s));

  ASSERT_TRUE(instance.stop());
  std::vector<std::string> expected{SpoolRowText("before")};
  constexpr int kRows = 1000;
  for (int index = 0; index < kRows; ++index) {
    SaveSpoolRow(writer, SpoolValue(index));
    expected.push_back(SpoolRowText(SpoolValue(index)));
  }
  // Everything beyond the queue reaches the file (one line a row) while the database is
  // still away.
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::Count(test::ReadIfThere(options.spool_path), "\n") > kRows - 50; }, 10s));
  // 950 spooled is 1000 saves minus the 50 queue places, and nothing is dropped while the file
  // takes rows.
  EXPECT_EQ(writer.counters().spooled, kRows - 50u);
  EXPECT_EQ(writer.counters().queued, 50u);
  EXPECT_EQ(writer.counters().dropped, 0u);

  ASSERT_TRUE(instance.start());
  // The expected order is "before" followed by 0 to 999, so queued and spooled rows reach the
  // table in save order.
  ASSERT_TRUE(writer.flush(60s));
  EXPECT_EQ(CallRows(database), expected);
  // The spool file is removed once its rows are written.
  EXPECT_TRUE(test::WaitFor([&] { return !std::filesystem::exists(options.spool_path); }, 5s));
  SStatisticsWriterCounters counters = writer.counters();
  // The 1000 outage rows plus "before"; the spooled count falls back to zero.
  EXPECT_EQ(counters.written, kRows + 1u);
  EXPECT_EQ(counters.spooled, 0u);
  EXPECT_EQ(counters.failed + counters.dropped, 0u);
  EXPECT_EQ(capture.linesContaining("statistics queue full"), 0u);

  // Drained: rows take the queue again, without a file.
  SaveSpoolRow(writer, "after");
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(CallRows(database).back(), SpoolRowText("after"));
  EXPECT_TRUE(test::WaitFor([&] { return !std::filesystem::exists(options.spool_path); }, 5s));
}

// The stop moves what the database did not take to the file; the next writer on the same
// file writes those rows first, in the order they came, then its own.
TEST_F(StatisticsWriterTest, StoppedWriterLeavesItsRowsToTheNext) {
  test::TempDir dir;
  const std::filesystem::path spool = dir / "callstatistics.spool";
  SStatisticsWriterOptions options = capture_.options();
  options.capacity = 50;
  options.max_batch_rows = 64;
  options.spool_path = spool;
  SDatabaseParameters away = ParametersOf(*database_);
  away.port = test::FreePort(SOCK_STREAM);  // nothing listens there
  std::vector<std::string> expected;
  {
    StatisticsWriter writer(away, capture_.logger(), options);
    writer.start();
    for (int index = 0; index < 200; ++index) {
      SaveSpoolRow(writer, SpoolValue(index));
      expected.push_back(SpoolRowText(SpoolValue(index)));
    }
    // With the port unreachable, 150 of the 200 rows go past the 50 queue places into the file.
    EXPECT_EQ(writer.counters().spooled, 150u);
    // The stop moves the 50 queued rows to the file as well, so nothing counts as failed and all
    // 200 are spooled.
    EXPECT_TRUE(writer.stop(1s));
    EXPECT_EQ(writer.counters().failed, 0u);
    EXPECT_EQ(writer.counters().spooled, 200u);
  }
  // One line reports how many rows were kept and where, instead of a loss line.
  EXPECT_EQ(capture_.linesContaining("200 statistics rows are kept in " + spool.string()), 1u);
  EXPECT_EQ(capture_.linesContaining("could not be written before the stop"), 0u);
  ASSERT_TRUE(std::filesystem::exists(spool));

  StatisticsWriter next(ParametersOf(*database_), capture_.logger(), options);
  // The new writer counts the file's rows at construction, before start.
  EXPECT_EQ(next.counters().spooled, 200u);
  // Saved before start, yet expected after the 200 rows from the file.
  for (int index = 0; index < 10; ++index) {
    SaveSpoolRow(next, "new " + std::to_string(index));
    expected.push_back(SpoolRowText("new " + std::to_string(index)));
  }
  next.start();
  ASSERT_TRUE(next.flush(30s));
  EXPECT_EQ(CallRows(*database_), expected);
  EXPECT_TRUE(test::WaitFor([&] { return !std::filesystem::exists(spool); }, 5s));
  // 200 rows from the file plus 10 new ones.
  EXPECT_EQ(next.counters().written, 210u);
  EXPECT_EQ(capture_.linesContaining("[ERR] StatisticsWriter::Spool Error"), 0u);
}

// A crash may leave a row torn at the end of the file: only that row is lost.
TEST_F(StatisticsWriterTest, TornLastRowOfASpoolFileIsSkipped) {
  test::TempDir dir;
  SStatisticsWriterOptions options = capture_.options();
  // Capacity 3 with the database away: three rows queue, three go to the file, and the stop moves
  // the queued three there too, so the file holds rows 0 to 5.
  options.capacity = 3;
  options.spool_path = dir / "callstatistics.spool";
  SDatabaseParameters away = ParametersOf(*database_);
  away.port = test::FreePort(SOCK_STREAM);
  {
    StatisticsWriter writer(away, capture_.logger(), options);
    for (int index = 0; index < 6; ++index) {
      SaveSpoolRow(writer, SpoolValue(index));
    }
    writer.start();
    EXPECT_TRUE(writer.stop(500ms));
  }
  // Cut in the middle of the last row's values.
  std::filesystem::resize_file(options.spool_path,
                               std::filesystem::file_size(options.spool_path) - 20);

  StatisticsWriter next(ParametersOf(*database_), capture_.logger(), options);
  next.start();
  ASSERT_TRUE(next.flush(30s));
  std::vector<std::string> expected;
  for (int index = 0; index < 5; ++index) {
    expected.push_back(SpoolRowText(SpoolValue(index)));
  }
  EXPECT_EQ(CallRows(*database_), expected);
  // The torn row 5 counts as failed and is reported once, while rows 0 to 4 arrive in order.
  EXPECT_EQ(next.counters().failed, 1u);
  EXPECT_EQ(capture_.linesContaining("[ERR] StatisticsWriter::Spool Error: 1 unreadable rows"), 1u);
  EXPECT_TRUE(test::WaitFor([&] { return !std::filesystem::exists(options.spool_path); }, 5s));
}

// A spool that cannot take rows: they are dropped as without one, the writer goes on.
TEST_F(StatisticsWriterTest, SpoolThatTakesNoMoreRowsDropsThem) {
  test::TempDir dir;
  // A regular file, so a spool path beneath it cannot be created.
  const std::filesystem::path not_a_folder = dir.write("file", "");
  struct Case {
    std::filesystem::path path;
    std::uint64_t limit_bytes;
    std::size_t spool_errors;
    std::uint64_t written;
  };
  // An existing file whose content is not spool rows.
  const std::filesystem::path foreign = dir.write("foreign.spool", "not rows\n");
  // A spool line here is 27 bytes: the small file has room for two rows.
  for (const Case& c : {Case{not_a_folder / "callstatistics.spool", 1u << 30, 1, 3},
                        Case{foreign, 1u << 30, 1, 3}, Case{dir / "small.spool", 80, 0, 5}}) {
    SCOPED_TRACE(c.path.string());
    // Cases share one database, so each starts with an empty table.
    database_->exec("DELETE FROM callstatistics");
    // A fresh Capture per case keeps log counts from mixing between cases.
    Capture capture;
    SStatisticsWriterOptions options = capture.options();
    options.capacity = 3;
    options.spool_path = c.path;
    options.spool_limit_bytes = c.limit_bytes;
    StatisticsWriter writer(ParametersOf(*database_), capture.logger(), options);
    constexpr int kRows = 40;
    for (int index = 0; index < kRows; ++index) {
      SaveSpoolRow(writer, std::to_string(index));
    }
    writer.start();
    ASSERT_TRUE(writer.flush(10s));
    const SStatisticsWriterCounters counters = writer.counters();
    EXPECT_EQ(counters.written, c.written);
    // The rest are dropped: 37 when the spool takes nothing, 35 with the small file.
    EXPECT_EQ(counters.dropped, kRows - c.written);
    EXPECT_EQ(counters.spooled, 0u);
    const std::vector<std::string> rows = CallRows(*database_);
    ASSERT_EQ(rows.size(), counters.written);
    // Queued rows come first, then the spooled ones, so the table holds 0 up to written-1 in
    // order.
    for (std::size_t index = 0; index < rows.size(); ++index) {
      EXPECT_EQ(rows[index], SpoolRowText(std::to_string(index)));
    }
    EXPECT_EQ(capture.linesContaining("[ERR] StatisticsWriter::Spool Error: "), c.spool_errors);
    // Even with a spool, refusals produce exactly one "queue full" line.
    EXPECT_EQ(capture.linesContaining("statistics queue full"), 1u);
    // A file that is not a spool is left as it was.
    EXPECT_EQ(test::ReadIfThere(c.path), c.path == foreign ? "not rows\n" : "");

    // The writer goes on.
    SaveSpoolRow(writer, "later");
    ASSERT_TRUE(writer.flush(10s));
    EXPECT_EQ(CallRows(*database_).back(), SpoolRowText("later"));
  }
}

}  // namespace
}  // namespace cv::routing
