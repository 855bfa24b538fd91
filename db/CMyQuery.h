#pragma once

#include <string>
#include <string_view>

#include <mysql++/mysql++.h>

namespace cv::db {

// One MySQL++ query on a connection handle; runs statements one at a time.
class CMyQuery {
 public:
  // Throws std::runtime_error("CMyQuery::CMyQuery pConn == NULL") without a handle.
  explicit CMyQuery(mysqlpp::Connection* handle);

  // Runs a statement without rows; true on success. Server errors throw.
  bool exec(const std::string& statement);

  // The connection's escaping, for values placed between single quotes.
  std::string escape(std::string_view text);
  std::string escape(const char* text, size_t length) { return escape({text, length}); }

  // insert_id(), affected_rows(), reset() and the statement stream for DbResult.
  mysqlpp::Query& query() { return query_; }

 private:
  mysqlpp::Query query_;
};

}  // namespace cv::db
