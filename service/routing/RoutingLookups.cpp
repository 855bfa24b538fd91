/*
 * Parses the answer lines that iMNP servers send: ParseImnpAnswerLine trims trailing blanks, CR
 * and LF, skips the leading marker character, and passes the text after the last comma to
 * ParseUnsigned.
 */
#include "service/routing/RoutingLookups.h"

#include <charconv>

namespace cv::routing {

namespace {

std::string_view TrimRight(std::string_view text, std::string_view characters) {
  const auto end = text.find_last_not_of(characters);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

}  // namespace

std::uint32_t ParseUnsigned(std::string_view text) {
  std::uint32_t value = 0;
  const auto start = text.find_first_not_of(' ');
  if (start != std::string_view::npos) {
    // from_chars leaves value at 0 when no digit follows or the digits overflow, so " 42x" gives
    // 42 and "x" gives 0.
    std::from_chars(text.data() + start, text.data() + text.size(), value);
  }
  return value;
}

std::optional<SImnpAnswerLine> ParseImnpAnswerLine(std::string_view line) {
  line = TrimRight(line, " \r\n");
  if (line.empty()) {
    return std::nullopt;
  }
  SImnpAnswerLine parsed;
  // Example: "R12345,x,77\r\n" gives routing number "12345" and request number 77; without a comma
  // the whole rest is the routing number and the request number stays 0.
  const std::string_view rest = line.substr(1);
  parsed.routing_number = rest.substr(0, rest.find(','));
  const auto last_comma = line.rfind(',');
  if (last_comma != std::string_view::npos) {
    parsed.request_number = ParseUnsigned(line.substr(last_comma + 1));
  }
  return parsed;
}

}  // namespace cv::routing
