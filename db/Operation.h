#pragma once

#include <exception>

#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/Sql.h"

namespace cv::db {

// The pattern of every database operation: make the connection usable, run the work on a
// fresh query, and on any failure hand "[ERR] <operation> Error: <text>\n" to `log` and
// report false, so the caller skips the rest of the operation and goes on.
template <class Work, class Log>
bool RunOperation(DbConnection& connection, const char* operation, Work&& work, Log&& log) {
  try {
    connection.ensure();
    CMyQuery query(connection.handle());
    work(query);
    return true;
  } catch (const std::exception& error) {
    log(ErrorLine(operation, error));
    return false;
  }
}

}  // namespace cv::db
