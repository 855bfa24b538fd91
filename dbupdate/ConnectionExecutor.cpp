/*
 * Sends each statement through the one held query and stores every further result set until none
 * remain.
 */
#include "dbupdate/ConnectionExecutor.h"

namespace cv::dbupdate {

void ConnectionExecutor::execute(const std::string& statement) {
  mysqlpp::Query& query = query_.query();
  query.store(statement.data(), statement.size());
  while (query.more_results()) {
    query.store_next();
  }
}

}  // namespace cv::dbupdate
