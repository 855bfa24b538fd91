#include "db/DbConnection.h"

#include <mysql++/mysql++.h>

#include <stdexcept>

#include "db/CMyQuery.h"

namespace cv::db {

namespace {
std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }
}  // namespace

bool IsConnectionLostError(int error_number) {
  switch (error_number) {
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 2002:  // cannot connect through the socket
    case 2003:  // cannot connect to the server
    case 2006:  // server has gone away
    case 2013:  // lost connection during the query
    case 2055:  // lost connection at a system call
      return true;
    default:
      return false;
  }
}

bool IsConnectionLost(const std::exception& error) {
  if (dynamic_cast<const mysqlpp::ConnectionFailed*>(&error) != nullptr) {
    return true;
  }
  const auto* query = dynamic_cast<const mysqlpp::BadQuery*>(&error);
  return query != nullptr && IsConnectionLostError(query->errnum());
}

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
  // The same connection object is reused; a half-open one is closed before connecting again.
  if (connection_->connected()) {
    connection_->disconnect();
  }
  try {
    connection_->connect(database.empty() ? nullptr : database.c_str(), host.c_str(), user.c_str(),
                         password.c_str(), port);
  } catch (...) {
    connect_failure_ = std::current_exception();
    connect_failure_time_ = now();
    throw;
  }
  connect_failure_ = nullptr;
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
  // Every statement runs on the handle, whoever ran it: its client error number tells
  // whether the last one lost the connection, so no caller has to report it.
  const bool usable =
      handle_ != nullptr && connected_ && !IsConnectionLostError(connection_->errnum());
  if (usable) {
    if (last_check_time_ >= current - check_interval_) {
      return;
    }
    bool alive = false;
    try {
      alive = connection_->ping();
    } catch (...) {
      alive = false;
    }
    if (alive) {
      return;
    }
  }
  if (connected_) {
    try {
      disconnect();
    } catch (...) {
    }
  }
  // Each failed connect costs the client library memory and the log a line: while the
  // server is away, uses within the pause get the last failure again.
  if (connect_failure_ && current >= connect_failure_time_ &&
      current - connect_failure_time_ < kReconnectPause) {
    std::rethrow_exception(connect_failure_);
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
  // A length of 0 means "up to the NUL" to the library (see CMyQuery::escape).
  if (text.empty()) {
    return out;
  }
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
