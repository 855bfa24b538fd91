/*
 * Gives each test its own database on a server described by environment variables. FromEnvironment
 * returns null when the port variable is unset or empty, and otherwise fills default host, user
 * and password. Each TestDatabase creates a database and keeps one admin connection, on which exec
 * and scalar select the database with USE before each statement. connect opens a separate
 * connection to it, and the destructor drops it.
 */
#include "support/TestDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "db/CMyQuery.h"
#include "db/DbResult.h"

namespace cv::test {

std::unique_ptr<DbServer> DbServer::FromEnvironment() {
  const char* port = std::getenv("CALLVANE_TEST_DB_PORT");
  if (port == nullptr || *port == '\0') {
    return nullptr;
  }
  auto server = std::make_unique<DbServer>();
  const char* host = std::getenv("CALLVANE_TEST_DB_HOST");
  const char* user = std::getenv("CALLVANE_TEST_DB_USER");
  const char* password = std::getenv("CALLVANE_TEST_DB_PASSWORD");
  server->host = host ? host : "127.0.0.1";
  // A non-numeric port yields 0 here.
  server->port = static_cast<unsigned>(std::atoi(port));
  server->user = user ? user : "cvtest";
  server->password = password ? password : "";
  return server;
}

TestDatabase::TestDatabase(const DbServer& server, const std::string& prefix) : server_(server) {
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates databases within one, e.g. prefix "rt",
  // pid 4321, third database "rt_4321_2".
  name_ = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  admin_ = std::make_unique<db::DbConnection>();
  admin_->open("", server_.host, server_.user, server_.password, server_.port);
  // Dropping first clears a database left under the same name.
  admin_->execute("DROP DATABASE IF EXISTS " + name_);
  admin_->execute("CREATE DATABASE " + name_);
}

TestDatabase::~TestDatabase() {
  // Failures are swallowed so the destructor never throws.
  try {
    admin_->execute("DROP DATABASE IF EXISTS " + name_);
  } catch (...) {
  }
}

std::unique_ptr<db::DbConnection> TestDatabase::connect() const {
  auto connection = std::make_unique<db::DbConnection>();
  connection->open(name_, server_.host, server_.user, server_.password, server_.port);
  return connection;
}

void TestDatabase::exec(const std::string& statement) const {
  admin_->execute("USE " + name_);
  admin_->execute(statement);
}

std::string TestDatabase::scalar(const std::string& statement) const {
  admin_->execute("USE " + name_);
  db::CMyQuery query(admin_->handle());
  db::DbResult result(query.query(), statement);
  // Only column 0 of the first row is returned.
  return db::DbResult::field(result.first(), 0);
}

}  // namespace cv::test
