#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mysqlpp {
class Connection;
}

namespace cv::db {

// Connection kinds. Only MySQL/MariaDB is supported; the PostgreSQL kind is kept as a
// value so statements that differ by kind can still be chosen by it.
enum class DbKind : std::int32_t { MySql = 1, PostgreSql = 2 };

// Seconds since 1970; replaceable so tests can move time.
using DbClock = std::function<std::int64_t()>;

// Client error numbers that mean the connection itself is gone (server restarted or shut
// down, connection killed or refused), as opposed to an error of the statement.
bool IsConnectionLostError(int error_number);
// The same for a thrown failure: a failed connect, or a statement that failed that way.
bool IsConnectionLost(const std::exception& error);

// One owner's connection: remembers its parameters, checks the connection lazily before a
// statement (ping only after the check interval has passed since the last connect) and
// reconnects by itself. A statement that failed because the connection was lost makes the
// next use reconnect at once, whatever path ran it on the handle. While the server cannot
// be reached, a use connects at most once per kReconnectPause and otherwise gets the last
// connect failure again. Not thread-safe; an owner shared by threads guards it.
// Every failure is a std::exception (MySQL++ exceptions derive from it).
class DbConnection {
 public:
  static constexpr std::int64_t kReconnectPause = 5;  // seconds

  explicit DbConnection(DbKind kind = DbKind::MySql);
  ~DbConnection();

  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // Stores the parameters and connects. An empty database name connects without one.
  // Throws on failure (kind PostgreSQL: "unsupported"). Returns the handle.
  mysqlpp::Connection* connect(const std::string& database, const std::string& host,
                               const std::string& user, const std::string& password, unsigned port);

  // Makes the connection usable before a statement: nothing within the check interval
  // unless the last statement lost the connection, else ping, and on a failed ping (or a
  // lost connection) disconnect and reconnect. Throws what connect throws.
  void ensure();

  void disconnect();

  // ensure(), then runs one statement without rows. Throws on a server error.
  bool execute(const std::string& statement);

  // The connection's own escaping of an outside value, for use between single quotes.
  std::string escape(std::string_view text);

  DbKind kind() const { return kind_; }
  bool connected() const { return connected_; }
  mysqlpp::Connection* handle() const { return handle_; }

  std::int64_t checkInterval() const { return check_interval_; }
  void setCheckInterval(std::int64_t seconds) { check_interval_ = seconds; }
  std::int64_t lastCheckTime() const { return last_check_time_; }
  void setLastCheckTime(std::int64_t t) { last_check_time_ = t; }

  // Connects with the stored parameters after stamping the last check time, as owners do.
  mysqlpp::Connection* open(const std::string& database, const std::string& host,
                            const std::string& user, const std::string& password, unsigned port);

  void setClock(DbClock clock) { clock_ = std::move(clock); }
  std::int64_t now() const { return clock_(); }

  const std::string& database() const { return database_; }
  const std::string& host() const { return host_; }
  unsigned port() const { return port_; }
  const std::string& user() const { return user_; }

 private:
  DbKind kind_;
  std::string host_;
  unsigned port_ = 0;
  std::string database_;
  std::string user_;
  std::string password_;
  std::unique_ptr<mysqlpp::Connection> connection_;
  bool connected_ = false;
  std::int64_t check_interval_ = 14400;
  std::int64_t last_check_time_ = 0;
  mysqlpp::Connection* handle_ = nullptr;
  DbClock clock_;
  // The last failed connect while the server is away, and when it was tried.
  std::exception_ptr connect_failure_;
  std::int64_t connect_failure_time_ = 0;
};

}  // namespace cv::db
