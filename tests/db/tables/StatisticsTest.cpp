/*
 * Checks the gateway and call statistics readers against known rows. The SetUp of StatisticsTest
 * creates a fresh database, loads the schema, inserts the fixture rows and opens the connection
 * that each test hands to the readers. Expected values are the fixture rows, their column sums, or
 * per-day attempt and accepted counts with their percentage. Each reader is also given a quoted
 * text, to show that the text is matched as a value and that nothing comes back.
 */
#include "db/tables/Statistics.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::db {
namespace {

using Row = std::vector<std::string>;

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      // GTEST_SKIP in SetUp marks the test skipped and keeps its body from running when no server
      // is configured.
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database_ = std::make_unique<test::TestDatabase>(*server_, "cvstat");
    test::LoadSchema(*database_);
    database_->exec(
        "INSERT INTO gatewaystatistic VALUES ('QSN0001', 10, 7, 1, 0, 1, 1, 0, NOW()), "
        "('QSN0002', 5, 5, 0, 0, 0, 0, 0, NOW())");
    // Two gateways over three days; the last second of the chosen end day still counts.
    database_->exec(
        "INSERT INTO dailygatewaystatistic VALUES "
        "('QSN0001', 10, 5, 0, 0, 0, 5, 0, '2026-03-01 23:59:59'), "
        "('QSN0002', 10, 10, 0, 0, 0, 0, 0, '2026-03-01 00:00:00'), "
        "('QSN0001', 4, 1, 0, 1, 0, 2, 0, '2026-03-02 12:00:00'), "
        "('QSN0001', 8, 8, 0, 0, 0, 0, 0, '2026-03-03 00:00:00'), "
        "('QSN0001', 9, 9, 0, 0, 0, 0, 0, '2026-02-28 23:59:59')");
    database_->exec(
        "INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RoutedGW, "
        "RejectReason, LastUpdate) VALUES "
        "('100', '4915112', '4915112', '127.0.0.11', NULL, '2026-03-01 10:00:00'), "
        "('101', '4915113', '4915113', NULL, 'No channel available', '2026-03-01 11:00:00'), "
        "('102', '4916099', '4916099', '127.0.0.12', NULL, '2026-03-02 09:00:00'), "
        "('103', '4915114', '4915114', '127.0.0.12', NULL, '2026-03-02 09:30:00'), "
        "('104', '3312345', '3312345', '127.0.0.12', NULL, '2026-03-02 09:30:00')");
    connection_ = database_->connect();
  }

  // Members are destroyed in reverse order, so the connection goes before the database and the
  // database goes before the server it was made on.
  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> database_;
  std::unique_ptr<DbConnection> connection_;
};

TEST_F(StatisticsTest, GeneralStatisticsOfOneGatewayOrTheTotals) {
  EXPECT_EQ(DBReadGeneralStatistics(*connection_, "QSN0001"),
            TextRows({Row{"QSN0001", "10", "7", "1", "0", "1", "1", "0"}}));
  // With no serial, the first column is the gateway count and the others are sums: 2 gateways,
  // 10+5=15, 7+5=12.
  EXPECT_EQ(DBReadGeneralStatistics(*connection_, std::nullopt),
            TextRows({Row{"2", "15", "12", "1", "0", "1", "1", "0"}}));
  // The serial is a value, not statement text.
  EXPECT_TRUE(DBReadGeneralStatistics(*connection_, "x' OR '1'='1").empty());
}

TEST_F(StatisticsTest, DailyStatisticsCoverWholeChosenDays) {
  // Whole days are taken: 03-01 23:59:59 and 03-02 12:00 count for QSN0001, while 02-28 23:59:59
  // and 03-03 00:00:00 fall outside, which leaves two rows.
  const TextRows rows = DBReadDailyStatistics(*connection_, "QSN0001", "2026-03-01", "2026-03-02");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{"QSN0001", "10", "5", "0", "0", "0", "5", "0", "2026-03-01 23:59:59"}));
  EXPECT_EQ(rows[1][8], "2026-03-02 12:00:00");
  // Up to 03-03 the four rows from 03-01 to 03-03 00:00:00 are summed: 10+10+4+8=32 and
  // 5+10+1+8=24; the 02-28 row is left out.
  EXPECT_EQ(DBReadDailyStatistics(*connection_, std::nullopt, "2026-03-01", "2026-03-03"),
            TextRows({Row{"4", "32", "24", "0", "1", "0", "7", "0"}}));
  EXPECT_TRUE(DBReadDailyStatistics(*connection_, "' OR ''='", "2026-03-01", "2026-03-03").empty());
}

TEST_F(StatisticsTest, DailyFiguresPerDayWithAsr) {
  // Both gateways add up on 03-01: 20 attempts and 15 accepted give 75%. 03-02 has 1 of 4 (25%)
  // and 03-03 has 8 of 8 (100%).
  const auto all = DBReadDailyFigures(*connection_, std::nullopt, "2026-03-01", "2026-03-03");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].day, "2026-03-01");
  EXPECT_EQ(all[0].attempts, 20u);
  EXPECT_EQ(all[0].accepted, 15u);
  EXPECT_DOUBLE_EQ(all[0].asr, 75.0);
  EXPECT_EQ(all[1].day, "2026-03-02");
  EXPECT_DOUBLE_EQ(all[1].asr, 25.0);
  EXPECT_DOUBLE_EQ(all[2].asr, 100.0);
  // QSN0002 has only its 03-01 row, so there is a single day with 10 attempts.
  const auto one = DBReadDailyFigures(*connection_, "QSN0002", "2026-03-01", "2026-03-03");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].attempts, 10u);
}

TEST_F(StatisticsTest, CallStatisticsMatchTheCalledPartyPattern) {
  EXPECT_STREQ(CalledPartyOperator(DbKind::MySql), "REGEXP");
  EXPECT_STREQ(CalledPartyOperator(DbKind::PostgreSql), "SIMILAR TO");
  // '^49151' matches 4915112, 4915113 and 4915114 but not 4916099 or 3312345. A NULL comes back as
  // empty text, and the reject reason is the last column, after the update time.
  const TextRows rows = DBReadCallStatistics(*connection_, "^49151");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Row{"100", "4915112", "4915112", "127.0.0.11", "2026-03-01 10:00:00", ""}));
  EXPECT_EQ(rows[1][5], "No channel available");
  EXPECT_TRUE(DBReadCallStatistics(*connection_, "' OR '1'='1").empty());

  // Every row is an attempt, a routed one is accepted.
  const auto days = DBReadCallFigures(*connection_, "^49");
  // '^49' leaves out only 3312345. 03-01 has two calls with one routed (50%), and 03-02 has two
  // routed calls (100%).
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].day, "2026-03-01");
  EXPECT_EQ(days[0].attempts, 2u);
  EXPECT_EQ(days[0].accepted, 1u);
  EXPECT_DOUBLE_EQ(days[0].asr, 50.0);
  EXPECT_EQ(days[1].attempts, 2u);
  EXPECT_DOUBLE_EQ(days[1].asr, 100.0);
}

}  // namespace
}  // namespace cv::db
