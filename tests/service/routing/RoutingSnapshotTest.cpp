#include "service/routing/RoutingSnapshot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "service/routing/RoutingLookups.h"
#include "service/routing/RoutingTables.h"
#include "support/Processes.h"
#include "support/ReferenceLookups.h"
#include "support/SchemaLoader.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::routing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPasswordKey = "k3y";

// The fixture rows: keys in other case and with trailing blanks, two nassecrets rows of
// one address, an empty carrier prefix, equal priorities, a prefix without a carrier,
// groups of one code inserted out of GroupId order, a code stored with a trailing blank in
// another group, serials with and without "QSN".
// carrierprefix rows are inserted out of key order, so insertion order shows as a fault.
void FillRouting(const cv::test::TestDatabase& db) {
  db.exec(
      "INSERT INTO nassecrets (SecretId, IPAddress, Secret) VALUES (2, '10.0.0.1', 'second'), "
      "(1, '10.0.0.1', 'first'), (3, 'Host-A', 'sa')");
  db.exec("INSERT INTO accesstable (UserName, Password) VALUES ('Alice', 'pw1'), ('bob ', 'pw2')");
  db.exec(
      "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, PrecedeNumberWithLAIN) "
      "VALUES (1, 'one', 'L1', 0, 1), (2, 'two', 'l1', 1, 0), (3, 'three', 'L3', 0, 0)");
  db.exec(
      "INSERT INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId) VALUES (0, '4930', 1, 15), "
      "(3, '', 9, 14), (3, '4917', 1, 13), (2, '12 ', 3, 17), (2, '491', 5, 12), "
      "(1, 'AB', 2, 16), (1, '49', 5, 11), (1, '4', 7, 19)");
  db.exec(
      "INSERT INTO groupdetails (GroupId, Code, Label, DirectRoute, GroupFlag, IsLAIN) VALUES "
      "(5, 'AbC', 'G5', 'r5', 5, 1), (3, '4917', 'G3', 'r3', 3, 1), "
      "(2, '491', 'G2', 'route2', 1, 0), (1, '491', 'G1', 'route1', 0, 0), "
      "(1, '49', 'G1b', 'rb', 2, 0), (7, '49 ', 'G7', 'r7', 7, 0)");
  db.exec(
      "INSERT INTO customer (CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, "
      "PriorityOrder) VALUES (3, 'C', '33', 0, ''), (1, 'A', '11', 2, '2,3')");
  db.exec(
      "INSERT INTO gateways (Name, SerialNumber, GWStatus, Flags) VALUES ('g1', 'QSN001', 1, 0), "
      "('g2', '002', 0, 4), ('g3', 'QSN003', 0, 1), ('g4', 'QSN005', 0, 5)");
}

void FillOstra(const cv::test::TestDatabase& db) {
  db.exec(
      "INSERT INTO usertable (USER, SipRadiusPw, CustId) VALUES "
      "('gw1', AES_ENCRYPT('s1', 'k3y'), 7), ('GW1', AES_ENCRYPT('s2', 'k3y'), 8), "
      "('gw2', NULL, 9), ('gw3', AES_ENCRYPT('x', 'other'), 10), "
      "('gw3', AES_ENCRYPT('s3', 'k3y'), 11)");
}

std::string GroupsText(const GroupMap& groups) {
  std::string text;
  for (const auto& [id, label] : groups) {
    text += (text.empty() ? "" : ",") + std::to_string(id) + ":" + label;
  }
  return text;
}

std::string CarriersText(const std::vector<SCarrierPrefixInfo>& rows) {
  std::string text;
  for (const auto& row : rows) {
    text += (text.empty() ? "" : ",") + row.LAIN + "/" + std::to_string(row.SubId) + "/" +
            std::to_string(row.PrecedeNumberWithLAIN) + "/" + std::to_string(row.Priority);
  }
  return text;
}

std::string CalledNumberText(const IRoutingLookups& lookups, std::string_view number, int digits) {
  std::string target;
  GroupMap groups;
  int flag = -1;
  if (!lookups.CheckCalledNumber(number, digits, target, groups, flag)) {
    return "-";
  }
  return GroupsText(groups) + "|" + target + "|" + std::to_string(flag);
}

std::string ImnpText(const SImnpResult& r) {
  return std::to_string(r.status) + "|" + std::to_string(r.request_number) + "|" + r.number + "|" +
         GroupsText(r.groups) + "|" + r.target + "|" + std::to_string(r.direct_route_flag) + "|" +
         r.lain + "|" + r.code + "|" + r.unknown_code;
}

std::string CustomersText(const std::vector<channels::SCustomerInfo>& rows) {
  std::string text;
  for (const auto& c : rows) {
    text += std::to_string(c.CustomerId) + ":" + c.CustomerName + ":" + c.CustomerPrefix + ":" +
            std::to_string(c.MaxOverlapChannels) + ":" + c.PriorityOrder + ";";
  }
  return text;
}

class RoutingSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_queue.attach([] {});
    previous_mask_ = app::LogMask();
    app::SetLogMask(app::kLogErrorBit | app::kLogDebugBit);
    env_server_ = cv::test::DbServer::FromEnvironment();
    if (!env_server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    CreateDatabases(*env_server_);
  }

  void TearDown() override {
    refresher.reset();
    app::SetLogMask(previous_mask_);
  }

  void CreateDatabases(const cv::test::DbServer& server) {
    routing_db = std::make_unique<cv::test::TestDatabase>(server, "cvsnap");
    ostra_db = std::make_unique<cv::test::TestDatabase>(server, "cvsnapo");
    cv::test::LoadSchema(*routing_db);
    cv::test::LoadSchema(*ostra_db,
                         std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
  }

  // ostra_port: another port for the gateway system's database (0: the test server's).
  void MakeRefresher(unsigned ostra_port = 0) {
    const auto params = [](const cv::test::TestDatabase& db) {
      return app::SDatabaseParams{.Name = db.name(),
                                  .Host = db.server().host,
                                  .User = db.server().user,
                                  .Password = db.server().password,
                                  .Port = static_cast<std::int32_t>(db.server().port)};
    };
    SRoutingDataLinks links{.routing = params(*routing_db),
                            .ostra = params(*ostra_db),
                            .password_key = kPasswordKey,
                            .customers_changed =
                                [this](const std::vector<channels::SCustomerInfo>& rows) {
                                  std::lock_guard lock(mutex_);
                                  customer_reports.push_back(CustomersText(rows));
                                },
                            .logger = app::Logger(log_queue)};
    if (ostra_port != 0) {
      links.ostra.Port = static_cast<std::int32_t>(ostra_port);
    }
    refresher = std::make_unique<RoutingDataRefresher>(std::move(links));
  }

  std::shared_ptr<const RoutingSnapshot> Snapshot() const { return refresher->current(); }

  // Polls the current snapshot until `seen` holds.
  bool Shows(const std::function<bool(const RoutingSnapshot&)>& seen,
             std::chrono::milliseconds limit = 1500ms) {
    return cv::test::WaitFor([&] { return seen(*Snapshot()); }, limit);
  }

  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex_);
    return customer_reports;
  }

  // How many log lines so far contain the text.
  int Logged(std::string_view text) {
    std::vector<app::LogEntry> entries;
    log_queue.takeAll(entries);
    for (auto& entry : entries) {
      log_lines.push_back(std::move(entry.line));
    }
    int count = 0;
    for (const auto& line : log_lines) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  app::LogQueue log_queue;
  std::vector<std::string> log_lines;
  std::unique_ptr<cv::test::TestDatabase> routing_db;
  std::unique_ptr<cv::test::TestDatabase> ostra_db;
  std::unique_ptr<RoutingDataRefresher> refresher;
  std::vector<std::string> customer_reports;

 private:
  std::unique_ptr<cv::test::DbServer> env_server_;
  std::mutex mutex_;
  int previous_mask_ = app::kDefaultLogMask;
};

// Every lookup against the fixture, and the same question put to the per-request SQL where
// its answer is defined by the statement alone.
TEST_F(RoutingSnapshotTest, LookupsAnswerAsTheStatementsDo) {
  FillRouting(*routing_db);
  FillOstra(*ostra_db);
  MakeRefresher();
  ASSERT_TRUE(refresher->loadInitial());
  const auto snapshot = Snapshot();
  auto routing_connection = routing_db->connect();
  auto ostra_connection = ostra_db->connect();
  cv::test::ReferenceLookups sql(*routing_connection, *ostra_connection, kPasswordKey,
                                 app::Logger(log_queue));

  struct TextCase {
    const char* kind;
    const char* key;
    const char* expected;  // "<none>": no row
  };
  const TextCase text_cases[] = {
      {"nas", "10.0.0.1", "first"},  // the lowest SecretId
      {"nas", "10.0.0.1  ", "first"},
      {"nas", "host-a", "sa"},
      {"nas", " 10.0.0.1", "<none>"},
      {"nas", "10.0.0.2", "<none>"},
      {"access", "ALICE", "pw1"},
      {"access", "bob", "pw2"},
      {"access", "nobody", ""},
      {"ostra", "gw1", "s1@7;s2@8"},  // both cases of the name, one
                                      // list
      {"ostra", "GW1 ", "s1@7;s2@8"},
      {"ostra", "gw2", ""},       // no password: the piece is left out
      {"ostra", "gw3", "s3@11"},  // a password of another key is left out
      {"ostra", "gw9", ""},
  };
  for (const auto& c : text_cases) {
    SCOPED_TRACE(std::string(c.kind) + " '" + c.key + "'");
    std::string mine, theirs;
    if (std::string_view(c.kind) == "nas") {
      const auto secret = snapshot->NasSecret(c.key);
      mine = secret ? std::string(*secret) : "<none>";
      const auto stored = sql.NasSecret(c.key);
      theirs = stored ? std::string(*stored) : "<none>";
    } else if (std::string_view(c.kind) == "access") {
      mine = snapshot->UserPassword(c.key);
      theirs = sql.UserPassword(c.key);
    } else {
      mine = snapshot->OstraUserPassword(c.key);
      theirs = sql.OstraUserPassword(c.key);
    }
    EXPECT_EQ(mine, c.expected);
    EXPECT_EQ(theirs, c.expected);
  }

  // The first row in carrierprefix's key order (CarrierId, Prefix), whatever its length;
  // the empty prefix begins every number, a trailing blank of a prefix counts.
  const std::pair<const char*, int> imnp_cases[] = {
      {"4917123", 19}, {"4930", 15}, {"ab12", 16}, {"12 5", 17},
      {"125", 14},     {"5555", 14}, {"", 14},
  };
  for (const auto& [number, expected] : imnp_cases) {
    EXPECT_EQ(snapshot->ImnpId(number), std::optional<std::uint16_t>(expected)) << number;
  }

  // Ascending Priority, ties in key order; rows without a carrier are left out.
  struct CarrierCase {
    const char* number;
    const char* lain;
    const char* expected;
  };
  const CarrierCase carrier_cases[] = {
      {"4917123", "", "L3/0/0/1,L1/0/1/5,l1/1/0/5,L1/0/1/7,L3/0/0/9"},
      {"4930", "", "L1/0/1/5,L1/0/1/7,L3/0/0/9"},
      {"ab", "", "L1/0/1/2,L3/0/0/9"},
      {"999", "", "L3/0/0/9"},
      {"999", "l1", "L1/0/1/2,l1/1/0/3,L1/0/1/5,l1/1/0/5,L1/0/1/7"},
      {"", "L1 ", "L1/0/1/2,l1/1/0/3,L1/0/1/5,l1/1/0/5,L1/0/1/7"},
      {"4917", "L3", "L3/0/0/1,L3/0/0/9"},
      {"4917", "none", ""},
  };
  std::vector<SCarrierPrefixInfo> rows{{.LAIN = "stale"}};
  for (const auto& c : carrier_cases) {
    EXPECT_EQ(snapshot->Carriers(c.number, c.lain, rows), *c.expected != '\0');
    EXPECT_EQ(CarriersText(rows), c.expected) << c.number << " / " << c.lain;
  }

  // Every row's group, the target and flag of the highest GroupId.
  const std::tuple<const char*, int, const char*> called_cases[] = {
      {"4917000", 3, "1:G1,2:G2|route2|1"},
      {"491", 10, "1:G1,2:G2|route2|1"},
      {"abcd", 3, "5:G5|r5|5"},
      {"49 7", 3, "1:G1b,7:G7|r7|7"},
      {"5917", 3, "-"},
      {"4917", 0, "-"},
  };
  for (const auto& [number, digits, expected] : called_cases) {
    EXPECT_EQ(CalledNumberText(*snapshot, number, digits), expected) << number;
    std::string target;
    GroupMap groups;
    int flag = -1;
    EXPECT_EQ(sql.CheckCalledNumber(number, digits, target, groups, flag)
                  ? GroupsText(groups) + "|" + target + "|" + std::to_string(flag)
                  : "-",
              expected)
        << number;
  }

  // status|request|number|groups|target|flag|lain|code|unknown code
  const std::pair<const char*, const char*> imnp_lines[] = {
      {"R4917123,x,42\r\n", "0|42|7123|1:G1,2:G2,3:G3|route2|1||491|49171"},
      {"R49,x,7", "0|7||1:G1b,7:G7|rb|2||49|49"},  // the longer stored code first
      {"RabcX,1", "0|1|X|5:G5|r5|5|AbC|AbC|abcX"},
      {"R555512,9", "1|9|2|||0|||55551"},
      {" \r\n", "1|0||||0|||"},
  };
  for (const auto& [line, expected] : imnp_lines) {
    EXPECT_EQ(ImnpText(snapshot->ProcessiMNPResponse(line)), expected) << line;
    EXPECT_EQ(ImnpText(sql.ProcessiMNPResponse(line)), expected) << line;
  }

  // Compared without a leading "QSN" on both sides, and otherwise exactly.
  const std::pair<const char*, bool> serial_cases[] = {
      {"001", true},    {"QSN001", true}, {"qsn001", false}, {"002", true},
      {"QSN002", true}, {"003", false},   {"QSN003", false}, {"005", true},
  };
  for (const auto& [serial, blocked] : serial_cases) {
    EXPECT_EQ(snapshot->IsBlocked(serial), blocked) << serial;
    // In routing: in the table and not blocked.
    EXPECT_EQ(snapshot->IsActiveGateway(serial), std::string_view(serial).ends_with("003"))
        << serial;
  }

  EXPECT_EQ(CustomersText(snapshot->customers()), "1:A:11:2:2,3;3:C:33:0:;");
  EXPECT_EQ(Reports(), std::vector<std::string>{"1:A:11:2:2,3;3:C:33:0:;"});
  EXPECT_EQ(snapshot->rowCount(),
            2u + 2u + 3u + 8u + 6u + 2u + 3u);  // one nassecrets row per address
  EXPECT_NE(snapshot->loadedAt(), 0);
}

// Changes made by others show within a second: each kind of table, a second change right
// after the first (often within the same second of UPDATE_TIME), and a transaction that
// commits well after its statement.
TEST_F(RoutingSnapshotTest, OutsideChangesShowWithinASecond) {
  FillRouting(*routing_db);
  FillOstra(*ostra_db);
  MakeRefresher();
  ASSERT_TRUE(refresher->loadInitial());
  refresher->start();

  struct Change {
    const cv::test::TestDatabase* db;
    const char* statement;
    std::function<bool(const RoutingSnapshot&)> seen;
  };
  std::vector<SCarrierPrefixInfo> rows;
  const Change changes[] = {
      {routing_db.get(), "INSERT INTO nassecrets (IPAddress, Secret) VALUES ('10.9.9.9', 'new')",
       [](const RoutingSnapshot& s) { return s.NasSecret("10.9.9.9") == "new"; }},
      {routing_db.get(), "INSERT INTO nassecrets (IPAddress, Secret) VALUES ('10.9.9.8', 'next')",
       [](const RoutingSnapshot& s) { return s.NasSecret("10.9.9.8") == "next"; }},
      {routing_db.get(), "UPDATE accesstable SET Password = 'pw9' WHERE UserName = 'Alice'",
       [](const RoutingSnapshot& s) { return s.UserPassword("alice") == "pw9"; }},
      {routing_db.get(), "DELETE FROM groupdetails WHERE Code = 'AbC'",
       [](const RoutingSnapshot& s) {
         std::string target;
         GroupMap groups;
         int flag = 0;
         return !s.CheckCalledNumber("abc", 3, target, groups, flag);
       }},
      {routing_db.get(), "UPDATE gateways SET GWStatus = 2 WHERE SerialNumber = 'QSN003'",
       [](const RoutingSnapshot& s) { return s.IsBlocked("003"); }},
      {routing_db.get(),
       "INSERT INTO carrierprefix (CarrierId, Prefix, Priority) VALUES (3, '77', 0)",
       [&rows](const RoutingSnapshot& s) {
         return s.Carriers("778", "", rows) && rows.front().Priority == 0;
       }},
      {routing_db.get(), "UPDATE carriers SET CarrierSubId = 4 WHERE CarrierId = 3",
       [&rows](const RoutingSnapshot& s) {
         return s.Carriers("778", "", rows) && rows.front().SubId == 4;
       }},
      {ostra_db.get(), "UPDATE usertable SET CustId = 70 WHERE CustId = 7",
       [](const RoutingSnapshot& s) { return s.OstraUserPassword("gw1") == "s1@70;s2@8"; }},
      {routing_db.get(), "UPDATE customer SET CustomerName = 'AA' WHERE CustomerId = 1",
       [](const RoutingSnapshot& s) { return s.customers().front().CustomerName == "AA"; }},
  };
  for (const Change& change : changes) {
    change.db->exec(change.statement);
    EXPECT_TRUE(Shows(change.seen)) << change.statement;
  }
  // The customer table goes to its owner once per change.
  EXPECT_TRUE(cv::test::WaitFor([&] { return Reports().size() == 2; }, 1s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Reports(),
            (std::vector<std::string>{"1:A:11:2:2,3;3:C:33:0:;", "1:AA:11:2:2,3;3:C:33:0:;"}));

  // The transaction's change time is its statement's; a change made by another connection
  // right after it (mostly within the same second) is read first, so the commit shows no new
  // change time.
  auto writer = routing_db->connect();
  writer->execute("START TRANSACTION");
  writer->execute("UPDATE nassecrets SET Secret = 'late' WHERE IPAddress = 'Host-A'");
  const auto statement_time = std::chrono::steady_clock::now();
  routing_db->exec("INSERT INTO nassecrets (IPAddress, Secret) VALUES ('10.9.9.7', 'meanwhile')");
  EXPECT_TRUE(Shows([](const RoutingSnapshot& s) { return s.NasSecret("10.9.9.7").has_value(); }));
  std::this_thread::sleep_until(statement_time + 1200ms);
  writer->execute("COMMIT");
  EXPECT_TRUE(Shows([](const RoutingSnapshot& s) { return s.NasSecret("host-a") == "late"; }));
}

// A table nobody changed is not read again while others change, and the snapshots share it.
TEST_F(RoutingSnapshotTest, OnlyChangedTablesAreReadAgain) {
  routing_db->exec("INSERT INTO groupdetails (GroupId, Code, Label) VALUES (1, '49', 'one')");
  MakeRefresher();
  ASSERT_TRUE(refresher->loadInitial());
  const auto before = Snapshot();
  refresher->start();

  routing_db->exec("UPDATE groupdetails SET Label = 'two'");
  ASSERT_TRUE(Shows([](const RoutingSnapshot& s) {
    std::string target;
    GroupMap groups;
    int flag = 0;
    return s.CheckCalledNumber("49", 2, target, groups, flag) && groups[1] == "two";
  }));
  std::this_thread::sleep_for(1s);  // a few more polls

  EXPECT_GE(refresher->reloadCount(kGroupDetailsTable), 2u);
  for (const RoutingTable table : {kNasSecretsTable, kAccessTable, kOstraUserTable, kCarriersTable,
                                   kCustomerTable, kGatewaysTable}) {
    EXPECT_EQ(refresher->reloadCount(table), 1u) << table;
  }
  const auto& old_tables = *before->tables();
  const auto& new_tables = *Snapshot()->tables();
  EXPECT_EQ(old_tables.nas_secrets, new_tables.nas_secrets);
  EXPECT_EQ(old_tables.ostra_users, new_tables.ostra_users);
  EXPECT_NE(old_tables.groups, new_tables.groups);
}

// The gateway system's database does not answer: the routing tables are read and kept fresh
// as usual (only the changed ones read again), and the outage is logged once.
TEST_F(RoutingSnapshotTest, UnreachableOstraDatabaseLeavesTheRoutingTablesAlone) {
  MakeRefresher(cv::test::FreePort(SOCK_STREAM));
  EXPECT_FALSE(refresher->loadInitial());
  refresher->start();
  routing_db->exec("INSERT INTO nassecrets (IPAddress, Secret) VALUES ('10.2.2.2', 'c')");
  EXPECT_TRUE(Shows([](const RoutingSnapshot& s) { return s.NasSecret("10.2.2.2") == "c"; }));
  std::this_thread::sleep_for(1s);  // a few more polls

  EXPECT_EQ(refresher->reloadCount(kAccessTable), 1u);
  EXPECT_EQ(refresher->reloadCount(kOstraUserTable), 0u);
  EXPECT_EQ(Logged("database not reachable"), 1);
  EXPECT_EQ(Logged("[ERR] RoutingDataRefresher::"), 1);
}

// A table the statement fails on (here: missing) is logged once, not at every poll, and read
// as soon as it changes.
TEST_F(RoutingSnapshotTest, AFailingTableIsLoggedOnceAndReadWhenItChanges) {
  ostra_db->exec("DROP TABLE usertable");
  MakeRefresher();
  EXPECT_FALSE(refresher->loadInitial());
  refresher->start();
  std::this_thread::sleep_for(1s);  // a few polls
  EXPECT_EQ(Logged("[ERR] RoutingDataRefresher::LoadOstraUsers Error: "), 1);
  EXPECT_EQ(Logged("database not reachable"), 0);

  cv::test::LoadSchema(*ostra_db,
                       std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
  FillOstra(*ostra_db);
  EXPECT_TRUE(
      Shows([](const RoutingSnapshot& s) { return s.OstraUserPassword("gw3") == "s3@11"; }));
  EXPECT_EQ(Logged("[ERR] RoutingDataRefresher::"), 1);
}

// A change made through the program is in the snapshot when refreshNow returns, before the
// thread runs (read on the caller's thread) and while it runs; the customer rows have
// reached their owner by then.
TEST_F(RoutingSnapshotTest, RefreshNowShowsTheChangeOnReturn) {
  MakeRefresher();
  ASSERT_TRUE(refresher->loadInitial());
  const auto secret = [this](const char* ip) {
    const auto found = Snapshot()->NasSecret(ip);
    return found ? std::string(*found) : std::string("<none>");
  };

  routing_db->exec("INSERT INTO nassecrets (IPAddress, Secret) VALUES ('10.1.1.1', 'a')");
  EXPECT_TRUE(refresher->refreshNow(kNasSecretsTable));
  EXPECT_EQ(secret("10.1.1.1"), "a");

  refresher->start();
  routing_db->exec("INSERT INTO nassecrets (IPAddress, Secret) VALUES ('10.1.1.2', 'b')");
  routing_db->exec("INSERT INTO customer (CustomerId, CustomerName) VALUES (4, 'D')");
  EXPECT_TRUE(refresher->refreshNow(kNasSecretsTable | kCustomerTable));
  EXPECT_EQ(secret("10.1.1.2"), "b");
  EXPECT_EQ(Reports().back(), "4:D::0:;");
}

// The database goes away: lookups answer from the last snapshot, the outage is logged once,
// and after the restart a change made meanwhile shows.
TEST_F(RoutingSnapshotTest, OutageKeepsTheLastSnapshotAndRecovers) {
  cv::test::TempDir folder;
  const unsigned port = cv::test::FreePort(SOCK_STREAM);
  cv::test::DbInstance instance(folder.path() / "db", port, "cvsnapout", "secret");
  ASSERT_TRUE(instance.start());
  const cv::test::DbServer own{"127.0.0.1", port, "cvsnapout", "secret"};
  CreateDatabases(own);
  FillRouting(*routing_db);
  FillOstra(*ostra_db);
  MakeRefresher();
  ASSERT_TRUE(refresher->loadInitial());
  refresher->start();

  ASSERT_TRUE(instance.stop());
  ASSERT_TRUE(cv::test::WaitFor(
      [&] {
        return Logged(
                   "[ERR] Routing data: database not reachable, routing goes on with "
                   "the data read at ") == 1;
      },
      3s));
  std::this_thread::sleep_for(1500ms);  // several failed polls
  EXPECT_EQ(Logged("database not reachable"), 1);
  EXPECT_EQ(Logged("[ERR] RoutingDataRefresher::"), 1);
  EXPECT_EQ(Snapshot()->NasSecret("10.0.0.1"), "first");
  EXPECT_EQ(Snapshot()->OstraUserPassword("gw1"), "s1@7;s2@8");
  EXPECT_FALSE(refresher->refreshNow(kNasSecretsTable, 300ms));

  ASSERT_TRUE(instance.start());
  db::DbConnection writer;
  writer.open(routing_db->name(), own.host, own.user, own.password, own.port);
  writer.execute("UPDATE nassecrets SET Secret = 'after' WHERE SecretId = 1");
  EXPECT_TRUE(
      Shows([](const RoutingSnapshot& s) { return s.NasSecret("10.0.0.1") == "after"; }, 10s));
  EXPECT_TRUE(cv::test::WaitFor(
      [&] { return Logged("[DBG] Routing data: database reachable again, data read anew") == 1; },
      2s));
  EXPECT_EQ(Logged("database not reachable"), 1);
  refresher.reset();
  routing_db.reset();
  ostra_db.reset();
}

}  // namespace
}  // namespace cv::routing
