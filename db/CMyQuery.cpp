#include "db/CMyQuery.h"

#include <stdexcept>

namespace cv::db {

namespace {
mysqlpp::Connection* Require(mysqlpp::Connection* handle) {
  if (handle == nullptr) {
    throw std::runtime_error("CMyQuery::CMyQuery pConn == NULL");
  }
  return handle;
}
}  // namespace

CMyQuery::CMyQuery(mysqlpp::Connection* handle) : query_(Require(handle)->query()) {}

bool CMyQuery::exec(const std::string& statement) { return query_.exec(statement); }

std::string CMyQuery::escape(std::string_view text) {
  std::string out;
  // The library takes a length of 0 as "up to the NUL": an empty value must stay empty, not
  // become the rest of the text it points into.
  if (text.empty()) {
    return out;
  }
  query_.escape_string(&out, text.data(), text.size());
  return out;
}

}  // namespace cv::db
