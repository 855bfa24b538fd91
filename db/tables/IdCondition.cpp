/*
 * Builds the text that follows a column in a WHERE clause, using "=" for a single id and "IN" for
 * several ids.
 */
#include "db/tables/IdCondition.h"

namespace cv::db {

std::string IdCondition(std::span<const std::uint32_t> ids) {
  if (ids.empty()) {
    return {};
  }
  if (ids.size() == 1) {
    return "= " + std::to_string(ids.front());
  }
  std::string text = "IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) {
      text += ',';
    }
    text += std::to_string(ids[i]);
  }
  text += ')';
  return text;
}

}  // namespace cv::db
