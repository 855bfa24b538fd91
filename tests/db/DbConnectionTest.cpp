#include "db/DbConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "support/Processes.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::db {
namespace {

using test::TestDatabase;

// A clock the test moves by hand.
struct ManualClock {
  std::int64_t now = 1'000'000;
  DbClock function() {
    return [this] { return now; };
  }
};

std::string ConnectionId(DbConnection& connection) {
  CMyQuery query(connection.handle());
  DbResult result(query.query(), "SELECT CONNECTION_ID()");
  return DbResult::field(result.first(), 0);
}

void KillConnection(const TestDatabase& database, const std::string& id) {
  database.exec("KILL CONNECTION " + id);
}

TEST(DbConnectionTest, WithinCheckIntervalOnlyTheStatementThatFindsADroppedConnectionFails) {
  CV_REQUIRE_DB(server);
  TestDatabase database(*server);
  database.exec("CREATE TABLE t (v INT)");
  ManualClock clock;
  DbConnection connection;
  connection.setClock(clock.function());
  connection.setCheckInterval(14400);
  connection.open(database.name(), server->host, server->user, server->password, server->port);
  const std::string first_id = ConnectionId(connection);

  KillConnection(database, first_id);
  clock.now += 3600;
  // No ping within the interval: the statement runs on the dead connection and throws,
  // whichever way it was run on the handle.
  EXPECT_THROW(ConnectionId(connection), std::exception);
  // The next use reconnects at once instead of waiting for the interval.
  EXPECT_TRUE(connection.execute("INSERT INTO t VALUES (2)"));
  EXPECT_NE(ConnectionId(connection), first_id);
  EXPECT_EQ(database.scalar("SELECT GROUP_CONCAT(v) FROM t"), "2");
  EXPECT_EQ(connection.lastCheckTime(), clock.now);

  // A statement error leaves the connection as it is.
  const std::string second_id = ConnectionId(connection);
  EXPECT_THROW(connection.execute("INSERT INTO missing VALUES (1)"), std::exception);
  EXPECT_TRUE(connection.execute("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(ConnectionId(connection), second_id);
}

TEST(DbConnectionTest, IntervalZeroPingsEveryUseAndReplacesADeadConnection) {
  CV_REQUIRE_DB(server);
  TestDatabase database(*server);
  DbConnection connection;
  connection.setCheckInterval(0);
  connection.open(database.name(), server->host, server->user, server->password, server->port);
  const std::string first_id = ConnectionId(connection);
  KillConnection(database, first_id);
  // The ping after a second has passed notices the dead connection.
  ManualClock clock;
  clock.now = connection.lastCheckTime() + 1;
  connection.setClock(clock.function());
  EXPECT_TRUE(connection.execute("DO 1"));
  EXPECT_NE(ConnectionId(connection), first_id);
}

TEST(DbConnectionTest, LiveConnectionPastIntervalIsKeptWithoutRenewingTheCheckTime) {
  CV_REQUIRE_DB(server);
  TestDatabase database(*server);
  ManualClock clock;
  DbConnection connection;
  connection.setClock(clock.function());
  connection.setCheckInterval(10);
  connection.open(database.name(), server->host, server->user, server->password, server->port);
  const std::int64_t connected_at = connection.lastCheckTime();
  const std::string id = ConnectionId(connection);
  clock.now += 100;
  connection.ensure();
  EXPECT_EQ(ConnectionId(connection), id);
  EXPECT_EQ(connection.lastCheckTime(), connected_at);
}

TEST(DbConnectionTest, FailedReconnectKeepsTryingAtEachUse) {
  CV_REQUIRE_DB(server);
  TestDatabase database(*server);
  DbConnection connection;
  connection.setCheckInterval(0);
  EXPECT_THROW(
      connection.open(database.name(), server->host, server->user, "wrong password", server->port),
      std::exception);
  EXPECT_EQ(connection.handle(), nullptr);
  EXPECT_THROW(connection.execute("DO 1"), std::exception);
}

TEST(DbConnectionTest, PostgreSqlKindIsRefused) {
  DbConnection connection(DbKind::PostgreSql);
  try {
    connection.connect("x", "127.0.0.1", "u", "p", 5432);
    FAIL() << "kind 2 connected";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("not supported"), std::string::npos);
  }
}

TEST(CMyQueryTest, WithoutHandleThrowsTheFixedText) {
  try {
    CMyQuery query(nullptr);
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "CMyQuery::CMyQuery pConn == NULL");
    EXPECT_EQ(ErrorLine("CMainFrame::DBDeleteForgottenCalls", error),
              "[ERR] CMainFrame::DBDeleteForgottenCalls Error: CMyQuery::CMyQuery pConn == NULL\n");
  }
}

TEST(DbResultTest, NullColumnsReadAsEmptyAndZeroAndEmptyResultHasNoRows) {
  CV_REQUIRE_DB(server);
  TestDatabase database(*server);
  auto connection = database.connect();
  connection->execute("CREATE TABLE t (s VARCHAR(10), n INT, d DOUBLE)");
  connection->execute("INSERT INTO t VALUES (NULL, NULL, NULL), ('x', -5, 2.5)");
  CMyQuery query(connection->handle());
  DbResult result(query.query(), "SELECT s, n, d FROM t ORDER BY s IS NULL DESC");
  auto row = result.first();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(DbResult::field(row, 0), "");
  EXPECT_EQ(DbResult::field(row, "s"), "");
  EXPECT_EQ(DbResult::asInt(row, 1), 0);
  EXPECT_EQ(DbResult::asDouble(row, 2), 0.0);
  row = result.next();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(DbResult::field(row, "s"), "x");
  EXPECT_EQ(DbResult::asInt(row, 1), -5);
  EXPECT_EQ(DbResult::asDouble(row, 2), 2.5);
  EXPECT_EQ(result.next(), nullptr);

  query.query().reset();
  DbResult empty(query.query(), "SELECT s FROM t WHERE 1 = 0");
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_EQ(empty.next(), nullptr);
}

TEST(DbEscapeTest, OutsideValuesStayValuesInsideQuotes) {
  CV_REQUIRE_DB(server);
  TestDatabase database(*server);
  auto connection = database.connect();
  connection->execute("CREATE TABLE t (s VARCHAR(100))");
  const std::string hostile = "x'); DROP TABLE t; -- \\ \"\n";
  connection->execute(Format("INSERT INTO t VALUES ('%s')", connection->escape(hostile).c_str()));
  CMyQuery query(connection->handle());
  EXPECT_EQ(query.escape("a'b"), "a\\'b");
  // An empty view into a longer text escapes to nothing, not to the rest of that text.
  const std::string_view longer = "123456";
  EXPECT_EQ(query.escape(longer.substr(0, 0)), "");
  EXPECT_EQ(connection->escape(longer.substr(0, 0)), "");
  DbResult result(query.query(), "SELECT s FROM t");
  EXPECT_EQ(DbResult::field(result.first(), 0), hostile);
  // Escaping also works before the first connect.
  DbConnection offline;
  EXPECT_EQ(offline.escape("a'b"), "a\\'b");
}

// A server of its own that the test restarts and stops: the holder reconnects at the next
// use, and while the server is away it tries at most once per pause.
TEST(DbConnectionTest, ReconnectsAfterTheServerWasRestarted) {
  CV_REQUIRE_DB(server);
  test::TempDir dir;
  const unsigned port = test::FreePort(SOCK_STREAM);

  test::DbInstance instance(dir / "db", port, "cvrestart", "secret");
  ASSERT_TRUE(instance.start());

  ManualClock clock;
  DbConnection connection;
  connection.setClock(clock.function());
  connection.setCheckInterval(60);
  connection.open("", "127.0.0.1", "cvrestart", "secret", port);
  EXPECT_TRUE(connection.execute("DO 1"));

  // Restarted within the interval: the first statement finds the old connection gone, the
  // next one runs on a new connection.
  ASSERT_TRUE(instance.stop());
  ASSERT_TRUE(instance.start());
  EXPECT_THROW(connection.execute("DO 1"), std::exception);
  EXPECT_TRUE(connection.execute("DO 1"));

  // Away: one connect attempt per pause. The server is back before the pause is over and
  // still the use fails, as no attempt is made; after the pause it connects.
  ASSERT_TRUE(instance.stop());
  EXPECT_THROW(connection.execute("DO 1"), std::exception);  // the lost connection
  EXPECT_THROW(connection.execute("DO 1"), std::exception);  // the refused connect
  ASSERT_TRUE(instance.start());
  clock.now += DbConnection::kReconnectPause - 1;
  EXPECT_THROW(connection.execute("DO 1"), std::exception);
  clock.now += 1;
  EXPECT_TRUE(connection.execute("DO 1"));
  connection.disconnect();
}

}  // namespace
}  // namespace cv::db
