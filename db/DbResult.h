#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <mysql++/mysql++.h>

namespace cv::db {

// Runs one statement that returns rows, stores the whole result and walks it.
class DbResult {
 public:
  using Row = const mysqlpp::Row*;

  DbResult(mysqlpp::Query& query, const std::string& statement);

  // The first row, or nullptr when there is none.
  Row first();
  // The next row, or nullptr after the last one.
  Row next();

  size_t size() const { return result_.num_rows(); }

  // The column's text, "" for NULL.
  static std::string field(Row row, int index);
  static std::string field(Row row, const char* name);

  // Numeric reads: 0 for NULL.
  static std::int64_t asInt(Row row, int index);
  static std::uint64_t asUnsigned(Row row, int index);
  static double asDouble(Row row, int index);
  static bool isNull(Row row, int index);

  const mysqlpp::StoreQueryResult& stored() const { return result_; }

 private:
  mysqlpp::StoreQueryResult result_;
  size_t cursor_ = 0;
  bool positioned_ = false;
};

}  // namespace cv::db
