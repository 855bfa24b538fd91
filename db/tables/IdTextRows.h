#pragma once

// Rows of an id and two texts, the shape that the users (`accesstable`) and the RADIUS
// secrets (`nassecrets`) share.

#include <cstdint>
#include <string>
#include <vector>

#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/DbResult.h"

namespace cv::db {

// Runs the statement (id, text, text per row) and builds one Row{id, text, text} per row.
// Throws on a database error.
template <class Row>
std::vector<Row> ReadIdTextRows(DbConnection& connection, const std::string& statement) {
  connection.ensure();
  CMyQuery query(connection.handle());
  DbResult result(query.query(), statement);
  std::vector<Row> rows;
  rows.reserve(result.size());
  for (DbResult::Row row = result.first(); row != nullptr; row = result.next()) {
    rows.push_back({static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)),
                    DbResult::field(row, 1), DbResult::field(row, 2)});
  }
  return rows;
}

}  // namespace cv::db
