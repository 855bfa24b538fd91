#include "db/DbConnection.h"

#include <mysql++/mysql++.h>

#include <stdexcept>

#include "db/CMyQuery.h"

namespace cv::db {

namespace {
std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }
}  // namespace

DbConnection::DbConnection(DbKind kind)
    : kind_(kind), connection_(std::make_unique<mysqlpp::Connection>(true)), clock_(SystemNow) {}

DbConnection::~DbConnection() {
  try {
    disconnect();
  } catch (...) {
  }
}

mysqlpp::Connection* DbConnection::connect(const std::string& database, const std::string& host,
                                           const std::string& user, const std::string& password,
                                           unsigned port) {
  database_ = database;
  host_ = host;
  user_ = user;
  password_ = password;
  port_ = port;
  if (kind_ != DbKind::MySql) {
    throw std::runtime_error("DbConnection::connect: PostgreSQL connections are not supported");
  }
  // A fresh connection object each time: MySQL++ keeps error state in the old one.
  if (connection_->connected()) {
    connection_->disconnect();
  }
  connection_->connect(database.empty() ? nullptr : database.c_str(), host.c_str(), user.c_str(),
                       password.c_str(), port);
  connected_ = true;
  handle_ = connection_.get();
  return handle_;
}

mysqlpp::Connection* DbConnection::open(const std::string& database, const std::string& host,
                                        const std::string& user, const std::string& password,
                                        unsigned port) {
  last_check_time_ = now();
  return connect(database, host, user, password, port);
}

void DbConnection::ensure() {
  const std::int64_t current = now();
  if (handle_ != nullptr && last_check_time_ >= current - check_interval_) {
    return;
  }
  if (handle_ != nullptr) {
    bool alive = false;
    try {
      alive = connection_->ping();
    } catch (...) {
      alive = false;
    }
    if (alive) {
      return;
    }
    try {
      disconnect();
    } catch (...) {
    }
  }
  handle_ = connect(database_, host_, user_, password_, port_);
  last_check_time_ = current;
}

void DbConnection::disconnect() {
  connected_ = false;
  if (connection_) {
    connection_->disconnect();
  }
}

bool DbConnection::execute(const std::string& statement) {
  ensure();
  CMyQuery query(handle_);
  return query.exec(statement);
}

std::string DbConnection::escape(std::string_view text) {
  std::string out;
  if (connection_ && connection_->connected()) {
    mysqlpp::Query query = connection_->query();
    query.escape_string(&out, text.data(), text.size());
  } else {
    // Without a live connection the client library escapes for its default character set.
    mysqlpp::Query query(nullptr, true);
    query.escape_string(&out, text.data(), text.size());
  }
  return out;
}

}  // namespace cv::db
