/*
 * Turns one row of routing-rule cells into a CRoutingRule: number columns are parsed with
 * std::from_chars, text columns are copied, and flag columns are true when their number is
 * nonzero.
 */
#include "service/rules/CRoutingRule.h"

#include <charconv>

namespace cv::rules {

namespace {

// A NULL cell, or one that from_chars cannot parse or that lies outside T's range, gives 0. Text
// after the leading digits is ignored, so "12ab" gives 12.
template <typename T>
T Number(const std::optional<std::string>& cell) {
  T value = 0;
  if (!cell) {
    return 0;
  }
  const char* begin = cell->data();
  const char* end = begin + cell->size();
  if (std::from_chars(begin, end, value).ec != std::errc{}) {
    return 0;
  }
  return value;
}

std::string Text(const std::optional<std::string>& cell) { return cell ? *cell : std::string{}; }

}  // namespace

CRoutingRule RuleFromRow(const RoutingRuleRow& row) {
  return CRoutingRule{
      .id = Number<std::uint32_t>(row[0]),
      .oad = Text(row[1]),
      .dad = Text(row[2]),
      .ohost = Text(row[3]),
      .selector = Text(row[4]),
      .translation = Text(row[5]),
      .priority = Number<std::int32_t>(row[6]),
      .stopcheckifnosim = Number<std::int64_t>(row[7]) != 0,
      .priorization = Text(row[8]),
      .AutoAddSelectorQuotes = Number<std::int64_t>(row[9]) != 0,
      .E164OADTranslate = Text(row[10]),
      .E164DADTranslate = Text(row[11]),
      .CbMatchOpMode = Text(row[12]),
      .SkipIfNotMatch = Number<std::int64_t>(row[13]) != 0,
      .name = Text(row[14]),
  };
}

}  // namespace cv::rules
