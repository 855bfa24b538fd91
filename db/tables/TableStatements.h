#pragma once

// Small helpers shared by the per-table functions: walking the rows of one statement,
// an insert that gives back its id, and one transaction around several statements.

#include <cstdint>
#include <exception>
#include <string>

#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/DbResult.h"

namespace cv::db {

// Calls row_handler(DbResult::Row) for every row of the statement.
template <class RowHandler>
void ForEachRow(DbConnection& connection, const std::string& statement, RowHandler&& row_handler) {
  connection.ensure();
  CMyQuery query(connection.handle());
  DbResult result(query.query(), statement);
  for (auto row = result.first(); row != nullptr; row = result.next()) {
    row_handler(row);
  }
}

// Runs an INSERT and returns the id the server gave the new row.
std::uint64_t InsertRow(DbConnection& connection, const std::string& statement);

// Runs work() between BEGIN and COMMIT; when work or the commit throws, the transaction is
// rolled back (a failing rollback is ignored: the server drops it with the connection) and
// the first failure goes on to the caller.
template <class Work>
void InTransaction(DbConnection& connection, Work&& work) {
  connection.execute("BEGIN");
  try {
    work();
    connection.execute("COMMIT");
  } catch (...) {
    try {
      connection.execute("ROLLBACK");
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace cv::db
