#pragma once

#include <memory>
#include <string>

#include "db/DbConnection.h"

namespace cv::test {

// The private MariaDB instance that scripts/test.sh starts, named by the environment:
// CALLVANE_TEST_DB_HOST, CALLVANE_TEST_DB_PORT, CALLVANE_TEST_DB_USER,
// CALLVANE_TEST_DB_PASSWORD.
struct DbServer {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;

  // Empty when the environment names no server; tests then skip with a message.
  static std::unique_ptr<DbServer> FromEnvironment();
};

// A uniquely named database on the test server, dropped again at the end of the test.
class TestDatabase {
 public:
  // prefix becomes part of the database name (letters, digits and "_").
  explicit TestDatabase(const DbServer& server, const std::string& prefix = "cvt");
  ~TestDatabase();

  const std::string& name() const { return name_; }
  const DbServer& server() const { return server_; }

  // A connection to this database.
  std::unique_ptr<db::DbConnection> connect() const;
  // Runs statements on this database; throws on error.
  void exec(const std::string& statement) const;
  // First column of the first row, "" when there is none.
  std::string scalar(const std::string& statement) const;

 private:
  DbServer server_;
  std::string name_;
  std::unique_ptr<db::DbConnection> admin_;
};

// Skips the current test when no server is configured.
#define CV_REQUIRE_DB(server)                                         \
  auto server = ::cv::test::DbServer::FromEnvironment();              \
  if (!server) {                                                      \
    GTEST_SKIP() << "no test database (run through scripts/test.sh)"; \
  }

}  // namespace cv::test
