#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>

namespace cv::db {

// printf-style statement text. Outside values must be escaped (DbConnection::escape or
// CMyQuery::escape) before they are formatted into quotes.
template <class... Args>
std::string Format(const char* format, const Args&... args) {
  static_assert((!std::is_same_v<std::decay_t<Args>, std::string> && ...),
                "pass std::string arguments with .c_str()");
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) {
    return {};
  }
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

// "[ERR] %s Error: %s\n" for a failed database operation named "Class::Operation".
inline std::string ErrorLine(const char* operation, const std::exception& error) {
  return Format("[ERR] %s Error: %s\n", operation, error.what());
}

}  // namespace cv::db
