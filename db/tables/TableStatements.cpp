/*
 * Runs one statement on a fresh query of the ensured connection and returns that query's insert
 * id.
 */
#include "db/tables/TableStatements.h"

#include <mysql++/mysql++.h>

namespace cv::db {

std::uint64_t InsertRow(DbConnection& connection, const std::string& statement) {
  connection.ensure();
  CMyQuery query(connection.handle());
  query.exec(statement);
  return query.query().insert_id();
}

}  // namespace cv::db
