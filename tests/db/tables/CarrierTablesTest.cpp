/*
 * Tests the carrier tables against a real server. Carriers and their carrierprefix rows are stored
 * with StoreCarrier, read back with ReadCarriers and the prefix priority readers, reordered with
 * ApplyPrefixPriorities and removed with DeleteCarriers. The fixture gives each test a fresh
 * database with the schema loaded and one connection_, and skips the test when no server is
 * configured. Checks go either through the code under test or straight to the tables with Scalar,
 * which runs through database_ rather than connection_. SplitPrefixes is tested on its own,
 * without a server.
 */
#include "db/tables/CarrierTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::db {
namespace {

using test::TestDatabase;

class CarrierTablesTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp before any member is set, so in a skipped test database_ and
  // connection_ stay null and the test body is not run.
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database_ = std::make_unique<TestDatabase>(*server_, "cvcarr");
    test::LoadSchema(*database_);
    connection_ = database_->connect();
  }

  // Id 0 makes StoreCarrier add a new carrier. Fields not named in the initializer, such as
  // precede_with_lain, keep the struct's defaults.
  std::uint32_t Add(const std::string& name, const std::string& lain, std::uint32_t sub_id,
                    const std::string& prefixes, const std::string& imnp_ids = "") {
    return StoreCarrier(
        *connection_, 0,
        {.name = name, .lain = lain, .sub_id = sub_id, .prefixes = prefixes, .imnp_ids = imnp_ids});
  }
  std::string Scalar(const std::string& statement) { return database_->scalar(statement); }

  // DELETE statements this session's connection has run so far.
  int DeleteStatements() {
    CMyQuery query(connection_->handle());
    // Com_delete is the server's per-session count of DELETE statements. Because it is read
    // through connection_, it counts only the statements that connection ran.
    DbResult result(query.query(), "SHOW SESSION STATUS LIKE 'Com_delete'");
    // Column 0 of the status row is the variable name and column 1 its value.
    return static_cast<int>(DbResult::asInt(result.first(), 1));
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<DbConnection> connection_;
};

// The cases pin the split rule. Commas separate the pieces; blanks, full stops and colons are cut
// from each piece's ends; a piece that is empty after trimming is dropped, as " 4917:, ,.," shows.
TEST(SplitPrefixesTest, TrimsCommasBlanksFullStopsAndColons) {
  const struct {
    const char* text;
    std::vector<std::string> prefixes;
  } cases[] = {
      {"49, 4930.", {"49", "4930"}},
      {" 4917:, ,.,", {"4917"}},
      {"", {}},
      {"1 2", {"1 2"}},  // blanks inside a piece stay; only the ends are trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPrefixes(c.text), c.prefixes) << c.text;
  }
}

TEST_F(CarrierTablesTest, AddStoresTheTrimmedPrefixesAndFillShowsThemInOneRow) {
  const std::uint32_t id = Add("Vodafone", "26202", 3, "49, 4930.", "2,1");
  // "49, 4930." becomes two prefix rows, one per piece, with the blank and the full stop gone.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM carrierprefix"), "2");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Prefix ORDER BY Prefix) FROM carrierprefix"), "49,4930");

  const std::vector<SCarrierRow> rows = ReadCarriers(*connection_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].name, "Vodafone");
  EXPECT_EQ(rows[0].lain, "26202");
  EXPECT_EQ(rows[0].sub_id, 3u);
  // Reading joins a carrier's prefixes back into one comma list without blanks.
  EXPECT_EQ(rows[0].prefixes, "49,4930");
  // The imnp_ids text comes back exactly as typed, including its "2,1" order.
  EXPECT_EQ(rows[0].imnp_ids, "2,1");
}

TEST_F(CarrierTablesTest, APrefixAnotherCarrierHasGetsTheNextPriorityAndSharesTheImnpId) {
  const std::uint32_t first = Add("A", "26201", 1, "4917");
  const std::uint32_t second = Add("B", "26202", 1, "4917,4930", "3,0");
  // A was added first and holds 4917 at priority 1.
  EXPECT_EQ(Scalar("SELECT Priority FROM carrierprefix WHERE CarrierId = " + std::to_string(first)),
            "1");
  // B's 4917 row goes after A's, at priority 2. B's "3,0" gives 4917 the iMNP id 3, which is
  // written into A's row too, so both rows read 3.
  EXPECT_EQ(Scalar("SELECT Priority FROM carrierprefix WHERE Prefix = '4917' AND CarrierId = " +
                   std::to_string(second)),
            "2");
  // The iMNP id goes to every carrier with that prefix.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(iMNPId) FROM carrierprefix WHERE Prefix = '4917'"), "3,3");

  // Rows come in priority order, A at 1 before B at 2.
  const std::vector<SPrefixPriority> rows = ReadPrefixPriorities(*connection_, "4917");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].carrier_name, "A");
  EXPECT_EQ(rows[1].carrier_name, "B");

  // The priority editor swaps them.
  const std::vector<SPrefixPriority> swapped = {{.carrier_name = "A", .priority = 2},
                                                {.carrier_name = "B", .priority = 1}};
  // Priorities are matched by carrier name within the given prefix. After the swap, A holds 2 and
  // B holds 1.
  ApplyPrefixPriorities(*connection_, "4917", swapped);
  const std::vector<SPrefixPriority> after = ReadPrefixPriorities(*connection_, "4917");
  EXPECT_EQ(after[0].carrier_name, "B");
  // This reader looks from one carrier's side: A has its single prefix, now at priority 2.
  const std::vector<SPrefixPriority> own = ReadCarrierPrefixPriorities(*connection_, first);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].priority, 2);
}

TEST_F(CarrierTablesTest, ChangeReplacesTheCarrierAndItsPrefixes) {
  const std::uint32_t id = Add("A", "26201", 1, "4917,4930");
  // Passing an existing id changes that carrier in place and returns the same id instead of adding
  // a row.
  EXPECT_EQ(StoreCarrier(*connection_, id,
                         {.name = "A'",
                          .lain = "26203",
                          .sub_id = 4,
                          .precede_with_lain = true,
                          .prefixes = "4960"}),
            id);
  const std::vector<SCarrierRow> rows = ReadCarriers(*connection_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "A'");
  EXPECT_EQ(rows[0].lain, "26203");
  EXPECT_EQ(rows[0].sub_id, 4u);
  EXPECT_TRUE(rows[0].precede_with_lain);
  // The old prefixes 4917 and 4930 are replaced by 4960, not merged with it.
  EXPECT_EQ(rows[0].prefixes, "4960");
}

TEST_F(CarrierTablesTest, AFailedStoreLeavesBothTablesAsTheyWere) {
  const std::uint32_t id = Add("A", "26201", 1, "4917");
  // B's LAIN 26202 with sub id 1 is reused below to make stores fail on a pair that is already
  // taken.
  Add("B", "26202", 1, "4930");
  // LAIN and Sub Id of B: the update of carriers fails after nothing else ran; an add with
  // them fails at the insert. Either way the prefixes stay.
  EXPECT_ANY_THROW(
      StoreCarrier(*connection_, id, {.name = "A", .lain = "26202", .sub_id = 1, .prefixes = "1"}));
  // The add fails at the carrier insert, so no prefix 5 is left behind.
  EXPECT_ANY_THROW(Add("C", "26202", 1, "5"));
  // Neither failed store touched the prefixes: A keeps 4917, B keeps 4930, and A's "1" was never
  // written.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Prefix ORDER BY Prefix) FROM carrierprefix"), "4917,4930");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM carriers"), "2");
  // A prefix too long for its column fails after the carrier row was changed: rolled back.
  EXPECT_ANY_THROW(StoreCarrier(
      *connection_, id,
      {.name = "Renamed", .lain = "26201", .sub_id = 1, .prefixes = std::string(200, '4')}));
  // The 200-character prefix fails after the rename. The name still reads "A", so the carrier
  // update and the prefix writes were undone together.
  EXPECT_EQ(Scalar("SELECT CarrierName FROM carriers WHERE CarrierId = " + std::to_string(id)),
            "A");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Prefix ORDER BY Prefix) FROM carrierprefix"), "4917,4930");
}

TEST_F(CarrierTablesTest, QuotesInTypedValuesStayValues) {
  // Every value holds a quote, and the prefix is an always-true condition that would match every
  // row if it were spliced into SQL unescaped.
  Add("O'Brien", "2620'1", 1, "49' OR '1'='1");
  const std::vector<SCarrierRow> rows = ReadCarriers(*connection_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "O'Brien");
  EXPECT_EQ(rows[0].prefixes, "49' OR '1'='1");
  // Looking up by the quoted prefix finds exactly its one row.
  EXPECT_EQ(ReadPrefixPriorities(*connection_, "49' OR '1'='1").size(), 1u);
}

TEST_F(CarrierTablesTest, DeletingThreeCarriersRunsOneStatementPerTable) {
  std::vector<std::uint32_t> ids = {Add("A", "1", 1, "1,2"), Add("B", "2", 1, "3"),
                                    Add("C", "3", 1, "4")};
  const std::uint32_t kept = Add("D", "4", 1, "5");
  // Com_delete counts for the whole session, so only the difference around DeleteCarriers is
  // checked.
  const int before = DeleteStatements();
  DeleteCarriers(*connection_, ids);
  // Two DELETE statements for three carriers: one on carriers and one on carrierprefix, each
  // covering all the ids.
  EXPECT_EQ(DeleteStatements() - before, 2);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CarrierId) FROM carriers"), std::to_string(kept));
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Prefix) FROM carrierprefix"), "5");
}

TEST_F(CarrierTablesTest, SubIdPriorityRowsFollowThePrefixPriority) {
  Add("A", "26201", 1, "4917");
  Add("B", "26201", 2, "4917");
  const std::uint32_t c = Add("C", "26201", 3, "4917");
  // A, B and C got priorities 1, 2 and 3 on 4917 when added. Only C is given here, and it moves to
  // 0, ahead of both.
  ApplyPrefixPriorities(*connection_, "4917",
                        std::vector<SPrefixPriority>{{.carrier_name = "C", .priority = 0}});
  (void)c;
  // Rows follow the prefix priority: C at 0, then A at 1 and B at 2, which gives sub ids 3, 1, 2.
  const std::vector<SLainSubId> rows = ReadSubIdPriorityRows(*connection_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].sub_id, 3);
  EXPECT_EQ(rows[1].sub_id, 1);
  EXPECT_EQ(rows[2].sub_id, 2);
}

}  // namespace
}  // namespace cv::db
