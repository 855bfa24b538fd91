/*
 * Tests importing gateways and carriers from a second database, whose schema comes from
 * sql/zirerovevdb.sql, into the routing database. The fixture fills that source with two
 * customers, three gateways and two carriers with prefixes, then opens one connection to each
 * database. Two gateways share a name, and one serial lacks the QSN prefix. Import drives an
 * OstraImport to its end: run() returns a conflict whenever a row already exists, answer()
 * supplies the decision, and the loop repeats until run() returns nothing. Errors reach errors_
 * through the log callback instead of being thrown.
 */
#include "db/tables/OstraImport.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::db {
namespace {

class OstraImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_db_ = std::make_unique<test::TestDatabase>(*server_, "cvimpr");
    // Both databases live on the same server: routing_db_ with the routing schema, ostra_db_ with
    // the source schema.
    ostra_db_ = std::make_unique<test::TestDatabase>(*server_, "cvimpo");
    test::LoadSchema(*routing_db_);
    test::LoadSchema(*ostra_db_,
                     std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
    // Two customers; customer 1 has two gateways of the same name, one serial lacks "QSN".
    ostra_db_->exec("INSERT INTO customer (CustId, CustName) VALUES (1, 'Demo'), (2, 'Acme')");
    // Customer 1 owns group 1, which holds gateways 1 and 2. Customer 2 owns group 2, which holds
    // gateway 3.
    ostra_db_->exec("INSERT INTO gatewaygroups (GroupId, CustId) VALUES (1, 1), (2, 2)");
    ostra_db_->exec(
        "INSERT INTO gateways (GatewayId, Name, IPAddr, SerialNumber, NumberOfCtrl, GroupId) "
        "VALUES (1, 'Farm', '10.0.0.1', 'QSN0001', 8, 1), (2, 'Farm', '10.0.0.2', '0002', 4, 1), "
        "(3, 'Acme''s', '10.0.0.3', 'QSN0003', 2, 2)");
    ostra_db_->exec(
        "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, custid) VALUES "
        "(1, 'Telekom', '26201', 1, 1), (2, 'Vodafone', '26202', 1, 2)");
    ostra_db_->exec(
        "INSERT INTO carriernumbers (CarrierId, Prefix) VALUES (1, '49170'), (1, '49151'), "
        "(2, '49152')");
    routing_ = routing_db_->connect();
    ostra_ = ostra_db_->connect();
  }

  // Runs an import to its end, answering every conflict with the given decision; returns
  // the conflicts asked.
  std::vector<SImportConflict> Import(ImportKind kind, std::optional<CustomerMap> filter,
                                      bool overwrite, bool remember, int* count = nullptr) {
    // The filter is moved into the import. With nullopt every gateway is taken, and the gateways
    // are written for customer 0, as the tests below show.
    OstraImport import(kind, *ostra_, *routing_, std::move(filter),
                       [this](const std::string& line) { errors_.push_back(line); });
    std::vector<SImportConflict> asked;
    // Each conflict is answered before the next run() call. The same overwrite and remember values
    // go to every question.
    while (auto conflict = import.run()) {
      asked.push_back(*conflict);
      import.answer(overwrite, remember);
    }
    // This checks that the loop ended because the import finished.
    EXPECT_TRUE(import.finished());
    // The gateway list and count are read after the loop, so they cover the whole run.
    last_gateways_ = import.takeGateways();
    if (count != nullptr) {
      *count = import.count();
    }
    return asked;
  }

  // Reads the routing database directly to see what the import wrote.
  std::string Routing(const std::string& statement) const { return routing_db_->scalar(statement); }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> routing_db_;
  std::unique_ptr<test::TestDatabase> ostra_db_;
  std::unique_ptr<DbConnection> routing_;
  std::unique_ptr<DbConnection> ostra_;
  std::vector<std::string> errors_;
  std::vector<SImportedGateway> last_gateways_;
};

TEST_F(OstraImportTest, CustomersAreReadAndAMissingTableGivesNone) {
  // The probe text depends on the database kind: a name pattern for MySql, a pg_tables query for
  // PostgreSql.
  EXPECT_STREQ(CustomerTableProbe(DbKind::MySql), "SHOW TABLES LIKE 'customer'");
  EXPECT_STREQ(CustomerTableProbe(DbKind::PostgreSql),
               "SELECT tablename FROM pg_tables WHERE tablename = 'customer'");
  const auto log = [this](const std::string& line) { errors_.push_back(line); };
  // Customers are read as a map from id to name.
  EXPECT_EQ(DBOstraReadCustomers(*ostra_, log), (CustomerMap{{1, "Demo"}, {2, "Acme"}}));
  ostra_db_->exec("DROP TABLE customer");
  // A missing customer table gives an empty map and, as the next check shows, logs no error.
  EXPECT_TRUE(DBOstraReadCustomers(*ostra_, log).empty());
  EXPECT_TRUE(errors_.empty());
}

TEST_F(OstraImportTest, SameNameGetsANumberAndSerialsGetQsn) {
  int count = 0;
  // A first import into an empty table asks nothing. count is the number of gateways written.
  EXPECT_TRUE(Import(ImportKind::Gateways, std::nullopt, false, false, &count).empty());
  EXPECT_EQ(count, 3);
  // Without a filter every gateway is written for customer 0, excluded and not silent.
  EXPECT_EQ(Routing("SELECT GROUP_CONCAT(CONCAT(Name, '|', SerialNumber, '|', Flags, '|', "
                    "GWStatus, '|', MaxSimultaneousChannels, '|', CustomerId) ORDER BY GatewayId "
                    "SEPARATOR ';') FROM gateways"),
            "Farm|QSN0001|4|0|8|0;Farm (1)|QSN0002|4|0|4|0;Acme's|QSN0003|4|0|2|0");
  // The refused first attempt of the second gateway was logged.
  ASSERT_EQ(errors_.size(), 1u);
  // The log line starts with "[ERR]" and the method name, the same form that ErrorLine produces.
  EXPECT_TRUE(errors_[0].starts_with("[ERR] COstraRedeZidadorView::DBOstraImportGws Error: "));
  ASSERT_EQ(last_gateways_.size(), 3u);
  // The second Farm gateway is written as a new row: its name gets " (1)" and its serial gets the
  // QSN prefix.
  EXPECT_FALSE(last_gateways_[1].existing);
  EXPECT_EQ(last_gateways_[1].name, "Farm (1)");
  EXPECT_EQ(last_gateways_[1].serial, "QSN0002");
  // The reported id is the GatewayId that the routing table assigned.
  EXPECT_EQ(std::to_string(last_gateways_[1].id),
            Routing("SELECT GatewayId FROM gateways WHERE SerialNumber = 'QSN0002'"));
}

TEST_F(OstraImportTest, ReimportAsksOnceWhenTheDecisionIsRemembered) {
  Import(ImportKind::Gateways, std::nullopt, false, false);
  // Flags, IPAddr and response address are changed on all rows so that the reimport meets rows
  // differing from the source. The rows are still found by serial.
  routing_db_->exec(
      "UPDATE gateways SET Flags = 0, IPAddr = '10.9.9.9', RadiusResponseIpAddr = '10.1.1.1'");

  int count = 0;
  // With overwrite and remember, only the first conflict is asked and the answer covers the other
  // two.
  const auto asked = Import(ImportKind::Gateways, std::nullopt, true, true, &count);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].question,
            "The gateway with the serial number 'QSN0001' already exists in the Callvane. Do you "
            "want to overwrite it?");
  // The labels and the two side texts line up one field per line. The routing side has no trailing
  // newline, while the source side does.
  EXPECT_EQ(asked[0].labels, "\n\nName:\nSerial:\nIP:\n");
  EXPECT_EQ(asked[0].ostra_side, "Ostra gateway\n\nFarm\nQSN0001\n10.0.0.1\n");
  EXPECT_EQ(asked[0].callvane_side, "Callvane gateway\n\nFarm\nQSN0001\n10.9.9.9");
  EXPECT_EQ(count, 3);
  // Overwriting put back flag 4 and the source addresses on all three rows, without adding rows.
  EXPECT_EQ(Routing("SELECT COUNT(*) FROM gateways WHERE Flags = 4 AND IPAddr LIKE '10.0.0.%'"),
            "3");
  EXPECT_EQ(Routing("SELECT COUNT(*) FROM gateways"), "3");
  ASSERT_EQ(last_gateways_.size(), 3u);
  // An overwritten gateway is reported as existing and keeps the RadiusResponseIpAddr that was set
  // directly in the routing table.
  EXPECT_TRUE(last_gateways_[0].existing);
  EXPECT_EQ(last_gateways_[0].response_address, "10.1.1.1");
}

TEST_F(OstraImportTest, NoWithoutRememberAsksForEveryGatewayAndKeepsThem) {
  Import(ImportKind::Gateways, std::nullopt, false, false);
  routing_db_->exec("UPDATE gateways SET Flags = 0");
  int count = -1;
  // Without remember, each of the three conflicts is asked. Answering no keeps every row, so count
  // is 0.
  EXPECT_EQ(Import(ImportKind::Gateways, std::nullopt, false, false, &count).size(), 3u);
  EXPECT_EQ(count, 0);
  // Flags stay 0: nothing was overwritten.
  EXPECT_EQ(Routing("SELECT COUNT(*) FROM gateways WHERE Flags = 0"), "3");
}

TEST_F(OstraImportTest, FilterTakesTheChosenCustomersAndNamesThemInTheQuestion) {
  int count = 0;
  // Only customer 2's gateway is imported, and it is stored with CustomerId 2 instead of 0.
  Import(ImportKind::Gateways, CustomerMap{{2, "Acme"}}, false, false, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Routing("SELECT CONCAT(Name, '|', CustomerId) FROM gateways"), "Acme's|2");
  const auto asked = Import(ImportKind::Gateways, CustomerMap{{2, "Acme"}}, false, false);
  ASSERT_EQ(asked.size(), 1u);
  // With a filter, the question names the customer as well.
  EXPECT_EQ(asked[0].question,
            "The gateway with the serial number 'QSN0003' of customer 'Acme' already exists in "
            "the Callvane. Do you want to overwrite it?");
  // An empty selection imports nothing.
  EXPECT_TRUE(Import(ImportKind::Gateways, CustomerMap{}, false, false, &count).empty());
  // An empty map imports nothing, unlike nullopt, which imports every gateway.
  EXPECT_EQ(count, 0);
}

TEST_F(OstraImportTest, CarriersWithTheirPrefixesAndOverwriteReplacesThem) {
  // Carrier 7 has the same LAIN and sub id as the first source carrier, so importing that carrier
  // conflicts.
  routing_db_->exec(
      "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId) VALUES "
      "(7, 'Old name', '26201', 1)");
  routing_db_->exec("INSERT INTO carrierprefix (CarrierId, Prefix) VALUES (7, '4999')");
  int count = 0;
  const auto asked = Import(ImportKind::Carriers, std::nullopt, true, false, &count);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].question,
            "The carrier 26201:1 already exists in the Callvane. Do you want to overwrite it?");
  EXPECT_EQ(asked[0].labels, "\n\nName:\nLAIN:\nPrefixes:\n");
  // The source side lists its prefixes sorted and joined with ", ". The routing side shows the
  // existing 4999.
  EXPECT_EQ(asked[0].ostra_side, "Ostra carrier\n\nTelekom\n26201:1\n49151, 49170\n");
  EXPECT_EQ(asked[0].callvane_side, "Callvane carrier\n\nOld name\n26201:1\n4999");
  // count is 2: the overwritten carrier plus the one added new.
  EXPECT_EQ(count, 2);
  // 4999 is gone, so overwriting replaced the carrier's prefixes instead of adding to them.
  EXPECT_EQ(Routing("SELECT GROUP_CONCAT(CONCAT(c.CarrierName, ':', p.Prefix) ORDER BY p.Prefix) "
                    "FROM carriers c JOIN carrierprefix p ON p.CarrierId = c.CarrierId"),
            "Telekom:49151,Vodafone:49152,Telekom:49170");
  // Overwriting keeps the routing carrier's id 7.
  EXPECT_EQ(Routing("SELECT CarrierId FROM carriers WHERE LAIN = '26201'"), "7");
}

TEST_F(OstraImportTest, UnreachableGatewaySystemImportsNothing) {
  // The connect to port 1 fails and its exception is swallowed, which leaves closed without a
  // working connection.
  DbConnection closed;
  try {
    closed.connect("none", "127.0.0.1", "nobody", "wrong", 1);
  } catch (const std::exception&) {
  }
  const auto log = [this](const std::string& line) { errors_.push_back(line); };
  // Reading customers from it logs an error and returns an empty map instead of throwing.
  EXPECT_TRUE(DBOstraReadCustomers(closed, log).empty());
  OstraImport import(ImportKind::Carriers, closed, *routing_, std::nullopt, log);
  // run() returns nothing at once, so no conflict is asked and nothing is counted.
  EXPECT_FALSE(import.run());
  EXPECT_EQ(import.count(), 0);
  // One log line per failing step, each naming its own method.
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_TRUE(errors_[0].starts_with("[ERR] COstraRedeZidadorView::DBOstraReadCustomers Error: "));
  EXPECT_TRUE(errors_[1].starts_with("[ERR] COstraRedeZidadorView::DBOstraImportCarrier Error: "));
}

}  // namespace
}  // namespace cv::db
