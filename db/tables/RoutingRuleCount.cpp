/*
 * Counts the rows of routingrules with one count(*) query and throws on a database error.
 */
#include "db/tables/RoutingRuleCount.h"

#include "db/CMyQuery.h"
#include "db/DbResult.h"

namespace cv::db {

std::uint64_t CountRoutingRules(DbConnection& connection) {
  connection.ensure();
  CMyQuery query(connection.handle());
  DbResult result(query.query(), "select count(*) from routingrules");
  DbResult::Row row = result.first();
  return row != nullptr ? DbResult::asUnsigned(row, 0) : 0;
}

}  // namespace cv::db
