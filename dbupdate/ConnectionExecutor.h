#pragma once

#include <string>

#include "db/CMyQuery.h"
#include "dbupdate/ScriptRunner.h"

namespace cv::dbupdate {

// Runs the script's statements through one query on a connected handle. A statement that
// returns rows (a SELECT, a CALL) is stored and its results drained, so the next statement
// finds the connection in sync.
class ConnectionExecutor : public StatementExecutor {
 public:
  explicit ConnectionExecutor(mysqlpp::Connection* handle) : query_(handle) {}

  void execute(const std::string& statement) override;

 private:
  db::CMyQuery query_;
};

}  // namespace cv::dbupdate
