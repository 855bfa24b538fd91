/*
 * Tests the texts of the Ostra import and a gateway import session that runs against two test
 * databases on one server: a routing database with the default schema, and an Ostra database
 * loaded from sql/zirerovevdb.sql and seeded with customer 5, one gateway group and two gateways.
 * The session is started with start(). With a single customer it imports at once; with several it
 * returns the customer list and waits for choose(). Once a choice has been handled, further
 * choices are refused. finished() and takeGateways() report the outcome afterwards.
 */
#include "ui/dialogs/COstraImportSession.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::ui {
namespace {

// The question shows host, port, name and user as given but the password only as eight asterisks.
// The customer message switches to the plural above 1.
TEST(ImportTextsTest, QuestionMasksThePasswordAndMessagesCount) {
  app::SDatabaseParams ostra{"zirerovevdb", "db.example", "vemtauser", "qerno", 3307};
  for (const auto& [kind, start] :
       {std::pair{db::ImportKind::Gateways, "Importing gateways from Ostra database:"},
        std::pair{db::ImportKind::Carriers, "Importing carriers from Ostra database:"}}) {
    EXPECT_EQ(ImportQuestion(kind, ostra),
              std::string(start) +
                  "\n\nHost: db.example\nPort: 3307\nName: zirerovevdb\nUser: vemtauser\nPassword: "
                  "********\n\nConnection parameters can be changed via File -> Configure "
                  "Callvane -> Ostra database settings\n\nDo you want to continue?");
  }
  EXPECT_EQ(SelectCustomerMessage(1), "Please select at least 1 customer!");
  EXPECT_EQ(SelectCustomerMessage(2), "Please select at least 2 customers!");
  bool failed = false;
  // A count of zero sets the failure flag through the pointer. A later nonzero count clears it
  // again.
  EXPECT_EQ(ImportResult(db::ImportKind::Gateways, 0, &failed), "No gateway datasets imported");
  EXPECT_TRUE(failed);
  EXPECT_EQ(ImportResult(db::ImportKind::Carriers, 3, &failed), "3 carrier datasets imported");
  EXPECT_FALSE(failed);
}

class COstraImportSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_ = std::make_unique<test::TestDatabase>(*server_, "cvsesr");
    ostra_ = std::make_unique<test::TestDatabase>(*server_, "cvseso");
    // Without a path the default routing schema is loaded; the Ostra database gets its own schema
    // file.
    test::LoadSchema(*routing_);
    test::LoadSchema(*ostra_, std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
    ostra_->exec("INSERT INTO customer (CustId, CustName) VALUES (5, 'Only')");
    ostra_->exec("INSERT INTO gatewaygroups (GroupId, CustId) VALUES (1, 5)");
    ostra_->exec(
        "INSERT INTO gateways (Name, IPAddr, SerialNumber, NumberOfCtrl, GroupId) VALUES "
        "('A', '10.0.0.1', '0001', 8, 1), ('B', '10.0.0.2', '0002', 8, 1)");
    settings_.RedeZidadorDBName = routing_->name();
    settings_.OstraDBName = ostra_->name();
    // Both connection settings point at the same test server with the same credentials, and only
    // the database names differ.
    for (auto* params : {&settings_.RedeZidadorDBHost, &settings_.OstraDBHost}) {
      *params = server_->host;
    }
    settings_.RedeZidadorDBPort = settings_.OstraDBPort = static_cast<std::int32_t>(server_->port);
    settings_.RedeZidadorDBUser = settings_.OstraDBUser = server_->user;
    settings_.RedeZidadorDBPassword = settings_.OstraDBPassword = server_->password;
  }

  // Builds a fresh gateways session on the fixture settings. Each test makes its own, because a
  // session's state ends once it is finished.
  COstraImportSession Session() {
    return COstraImportSession(db::ImportKind::Gateways, settings_, 14400, app::Logger());
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> routing_;
  std::unique_ptr<test::TestDatabase> ostra_;
  app::SSettings settings_;
};

// With only one customer, start() imports directly and sends no list to choose from.
TEST_F(COstraImportSessionTest, OneCustomerImportsWithoutAskingForAllCustomers) {
  COstraImportSession session = Session();
  const nlohmann::json step = session.start();
  EXPECT_FALSE(step.contains("customers"));
  EXPECT_EQ(step.value("message", ""), "2 gateway datasets imported");
  EXPECT_TRUE(session.finished());
  // The imported serial numbers come out with "QSN" in front of the Ostra value, and CustomerId is
  // 0.
  EXPECT_EQ(routing_->scalar("SELECT GROUP_CONCAT(CONCAT(SerialNumber, ':', CustomerId)) FROM "
                             "gateways"),
            "QSN0001:0,QSN0002:0");
  // Hands over both imported gateways.
  EXPECT_EQ(session.takeGateways().size(), 2u);
}

// A second customer makes start() return the list, ordered by id, and leave the import open.
TEST_F(COstraImportSessionTest, SeveralCustomersNeedAtLeastOneChosen) {
  ostra_->exec("INSERT INTO customer (CustId, CustName) VALUES (6, 'Other')");
  COstraImportSession session = Session();
  EXPECT_EQ(session.start()["customers"],
            nlohmann::json::parse(R"([{"id":5,"name":"Only"},{"id":6,"name":"Other"}])"));
  // Nothing (or only an unknown id) ticked: the message, and the choice stays open.
  for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{}, {99}}) {
    // An empty selection and an id not in the list are both refused with the same message, and the
    // session stays unfinished.
    EXPECT_EQ(session.choose(ids).value("error", ""), "Please select at least 1 customer!");
    EXPECT_FALSE(session.finished());
  }
  // Customer 6 has no gateway group, so the import finishes with nothing.
  EXPECT_EQ(session.choose({6}).value("message", ""), "No gateway datasets imported");
  // After the choice has been handled, a further choose() is refused and imports nothing.
  EXPECT_EQ(session.choose({5}).value("error", ""), "No customer selection is open");
  EXPECT_EQ(routing_->scalar("SELECT COUNT(*) FROM gateways"), "0");
}

}  // namespace
}  // namespace cv::ui
