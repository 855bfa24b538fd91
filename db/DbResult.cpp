/*
 * Reads the full result of one row-returning statement into memory and walks it with a cursor. The
 * static readers turn a column of a row into text or a number. For NULL, a null row or an index
 * outside the row, they give an empty string or zero instead of throwing.
 */
#include "db/DbResult.h"

namespace cv::db {

DbResult::DbResult(mysqlpp::Query& query, const std::string& statement) {
  query << statement;
  // store() fetches every row at once, so size() and the indexed access below work on rows already
  // held here.
  result_ = query.store();
}

DbResult::Row DbResult::first() {
  cursor_ = 0;
  // Resets the walk. With no rows the result stays unpositioned, so a following next() also
  // returns nullptr.
  positioned_ = result_.num_rows() > 0;
  return positioned_ ? &result_[0] : nullptr;
}

DbResult::Row DbResult::next() {
  // Before first(), or once the end was reached, next() keeps returning nullptr without moving the
  // cursor.
  if (!positioned_) {
    return nullptr;
  }
  ++cursor_;
  if (cursor_ >= result_.num_rows()) {
    positioned_ = false;
    return nullptr;
  }
  return &result_[cursor_];
}

std::string DbResult::field(Row row, int index) {
  // A negative index becomes a huge value in the cast and also fails the size check.
  if (row == nullptr || static_cast<size_t>(index) >= row->size() || index < 0 ||
      (*row)[index].is_null()) {
    return {};
  }
  const mysqlpp::String& value = (*row)[index];
  return std::string(value.data(), value.length());
}

std::string DbResult::field(Row row, const char* name) {
  if (row == nullptr) {
    return {};
  }
  // Looks the column up by name; the row pointer is the only thing checked here.
  const mysqlpp::String& value = (*row)[name];
  if (value.is_null()) {
    return {};
  }
  return std::string(value.data(), value.length());
}

bool DbResult::isNull(Row row, int index) {
  return row == nullptr || static_cast<size_t>(index) >= row->size() || index < 0 ||
         (*row)[index].is_null();
}

std::int64_t DbResult::asInt(Row row, int index) {
  // conv falls back to 0 when the text does not convert.
  return isNull(row, index) ? 0 : static_cast<std::int64_t>((*row)[index].conv<long long>(0));
}

std::uint64_t DbResult::asUnsigned(Row row, int index) {
  return isNull(row, index) ? 0
                            : static_cast<std::uint64_t>((*row)[index].conv<unsigned long long>(0));
}

double DbResult::asDouble(Row row, int index) {
  return isNull(row, index) ? 0.0 : (*row)[index].conv<double>(0.0);
}

}  // namespace cv::db
