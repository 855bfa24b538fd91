// The customer, iMNP, iMNP group and channel usage tables of the administration dialogs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/tables/ChannelUsageTables.h"
#include "db/tables/CustomerTable.h"
#include "db/tables/GatewayGroupTables.h"
#include "db/tables/ImnpTable.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::db {
namespace {

using test::TestDatabase;

class DialogTablesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh cvdlg database with the schema loaded. Without a configured server the
  // test is skipped before any member is set.
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database_ = std::make_unique<TestDatabase>(*server_, "cvdlg");
    test::LoadSchema(*database_);
    connection_ = database_->connect();
  }
  std::string Scalar(const std::string& statement) { return database_->scalar(statement); }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<DbConnection> connection_;
};

// CheckCustomerPrefix trims the typed text in place, as the comparison with stored afterwards
// shows. It returns a message only when the trimmed length differs from digits, so " 123 " with 3
// digits passes as "123".
TEST(CustomerPrefixTest, OnlyExactlyTheConfiguredLengthPassesAfterTrimmingBlanks) {
  const struct {
    std::string typed;
    unsigned digits;
    std::string stored;
    const char* message;
  } cases[] = {
      {" 123 ", 3, "123", nullptr},
      {"12", 3, "12", "Customer prefix should be exactly 3 characters"},
      {"12345", 4, "12345", "Customer prefix should be exactly 4 characters"},
      {"   ", 3, "", "Customer prefix should be exactly 3 characters"},
  };
  // Each case is taken by copy, so the in-place trim changes the copy and not the table.
  for (auto c : cases) {
    const auto message = CheckCustomerPrefix(c.typed, c.digits);
    // Even a refused value is left trimmed: "   " becomes empty.
    EXPECT_EQ(c.typed, c.stored);
    if (c.message) {
      // If no message comes back, value_or("") turns that into a plain mismatch against the
      // expected text instead of an empty optional being read.
      EXPECT_EQ(message.value_or(""), c.message);
    } else {
      // The streamed *message is evaluated only when the check fails, which is exactly when
      // message holds a value.
      EXPECT_FALSE(message) << *message;
    }
  }
}

TEST_F(DialogTablesTest, CustomersAreAddedChangedAndDeletedTogether) {
  // A row without an id is added. Fields not named keep the struct's defaults.
  StoreCustomer(
      *connection_,
      {.name = "Acme", .prefix = "123", .max_overlap_channels = 4, .priority_order = "1,2"});
  StoreCustomer(*connection_, {.name = "B'Co", .prefix = "456"});
  StoreCustomer(*connection_, {.name = "C", .prefix = "789"});
  // The rows are expected in the order they were added: Acme, B'Co, C.
  std::vector<SCustomerRow> rows = ReadCustomers(*connection_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].priority_order, "1,2");
  EXPECT_EQ(rows[0].max_overlap_channels, 4u);
  EXPECT_EQ(rows[1].name, "B'Co");

  rows[0].name = "Acme 2";
  rows[0].max_overlap_channels = 7;
  // The row read back carries its id, so storing it again changes that customer instead of adding
  // a fourth one.
  StoreCustomer(*connection_, rows[0]);
  EXPECT_EQ(Scalar("SELECT CONCAT(CustomerName, '/', MaxOverlapChannels) FROM customer WHERE "
                   "CustomerId = " +
                   std::to_string(rows[0].id)),
            "Acme 2/7");

  const std::vector<std::uint32_t> ids = {rows[0].id, rows[2].id};
  // Deleting the first and third customers leaves only B'Co, whose quote was stored as data.
  DeleteCustomers(*connection_, ids);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CustomerName) FROM customer"), "B'Co");
}

TEST_F(DialogTablesTest, ImnpServersAreAddedChangedAndDeleted) {
  StoreImnp(*connection_, {.address = "10.0.0.1", .port = 7000});
  StoreImnp(*connection_, {.address = "10.0.0.2", .port = 7001});
  std::vector<SImnpRow> rows = ReadImnps(*connection_);
  ASSERT_EQ(rows.size(), 2u);
  // ReadImnpIds lists the same ids as ReadImnps, in the same order.
  EXPECT_EQ(ReadImnpIds(*connection_), (std::vector<std::uint32_t>{rows[0].id, rows[1].id}));
  rows[1].port = 7100;
  // rows[1] keeps its id, so this store is a change; the check at the end shows 7100 was written
  // to it.
  StoreImnp(*connection_, rows[1]);
  const std::vector<std::uint32_t> first = {rows[0].id};
  // Removing the first server leaves the second one, with its changed port.
  DeleteImnps(*connection_, first);
  rows = ReadImnps(*connection_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].address, "10.0.0.2");
  EXPECT_EQ(rows[0].port, 7100u);
}

TEST_F(DialogTablesTest, GroupDetailsShareTheirGroupByNameAndTheLastRowTakesTheGroup) {
  // The first detail creates the Mobile group and returns that group's id.
  const std::uint32_t group =
      AddGroupDetail(*connection_, {.group_name = "Mobile", .code = "4917", .label = "D1"});
  // A second detail with the same group name gets the same id, and no second gatewaygroup row is
  // made.
  EXPECT_EQ(AddGroupDetail(*connection_, {.group_name = "Mobile",
                                          .code = "4930",
                                          .label = "D2",
                                          .direct_route = "10.0.0.9",
                                          .group_flag = 1,
                                          .is_lain = 1}),
            group);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gatewaygroup"), "1");

  std::vector<SGroupDetailRow> rows = ReadGroupDetails(*connection_);
  ASSERT_EQ(rows.size(), 2u);
  // The read order is not assumed; the row is picked by its code.
  const SGroupDetailRow& second = rows[0].code == "4930" ? rows[0] : rows[1];
  EXPECT_EQ(second.group_name, "Mobile");
  EXPECT_EQ(second.direct_route, "10.0.0.9");
  EXPECT_EQ(second.group_flag, 1);
  EXPECT_EQ(second.is_lain, 1);

  // The row is addressed by group id and old code 4917. The change renames the group for all its
  // rows and moves this row to code 4916 with a new label.
  ChangeGroupDetail(*connection_, group, "4917",
                    {.group_name = "Mobil", .code = "4916", .label = "D1'"});
  EXPECT_EQ(Scalar("SELECT GroupName FROM gatewaygroup"), "Mobil");
  EXPECT_EQ(Scalar("SELECT Label FROM groupdetails WHERE Code = '4916'"), "D1'");

  // One of two rows keeps the group; the last one takes it along.
  DeleteGroupDetail(*connection_, group, "4916");
  // The group stays while one detail, 4930, still points at it.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gatewaygroup"), "1");
  DeleteGroupDetail(*connection_, group, "4930");
  // Deleting the last detail also deletes its group row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gatewaygroup"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM groupdetails"), "0");
}

TEST_F(DialogTablesTest, UsageRowsListEachPrefixWithTheCarriersThatServeIt) {
  // Rows are written directly: carrier 1 is named B and carrier 2 is named A, and both serve 4917.
  database_->exec(
      "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId) VALUES "
      "(1, 'B', '26201', 1), (2, 'A', '26202', 2)");
  database_->exec(
      "INSERT INTO carrierprefix (CarrierId, Prefix, Priority) VALUES (1, '4917', 1), "
      "(2, '4917', 2), (2, '4930', 1)");
  // One entry per distinct prefix: 4917 and 4930.
  std::vector<SUsagePrefix> prefixes = ReadUsagePrefixes(*connection_);
  ASSERT_EQ(prefixes.size(), 2u);
  const SUsagePrefix& shared = prefixes[0].prefix == "4917" ? prefixes[0] : prefixes[1];
  // The shared prefix lists both carriers that serve it.
  EXPECT_EQ(shared.carriers.size(), 2u);

  const std::vector<SUsageLain> lains = ReadUsageLains(*connection_);
  ASSERT_EQ(lains.size(), 2u);
  // A (26202) sorts first by name even though its id is larger.
  EXPECT_EQ(lains[0].lain, "26202");  // by carrier name
  EXPECT_EQ(lains[0].sub_id, 2);
  // A's two prefixes are joined with commas.
  EXPECT_EQ(lains[0].prefixes, "4917,4930");
}

}  // namespace
}  // namespace cv::db
