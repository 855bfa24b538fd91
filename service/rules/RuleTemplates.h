#pragma once

// A matched rule's selector turned into an SQL condition, and its translation templates
// turned into numbers. Placeholders in braces insert the request's texts and capture
// groups ({dad}, {oad.1}), the translated numbers ({e164dad}) or values of the chosen
// SIM's row ({ctrls.ctrlno}, {port.number}).
//
// The selector text is the operator's and goes into SQL as written; every value a
// placeholder inserts is passed through the connection's escaping. With automatic quotes
// each inserted value stands in a quoted literal. Without them a value can only be
// inserted bare, so one that is not plain (digits, letters, "+", "*", "#", ".", "-"), or
// that opens a comment ("#", "--"), fails the rule rather than reach the SQL text.

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "service/rules/CRoutingRule.h"
#include "service/rules/RoutingRuleList.h"

namespace cv::rules {

// Escapes a value for the inside of a quoted SQL string literal.
using SqlEscape = std::function<std::string(std::string_view)>;

// The SQL condition of the rule's selector, or nothing when a value could not be placed
// safely (logged; the rule then ends as a database error would).
std::optional<std::string> SelectorToCondition(const CRoutingRule& rule,
                                               const SRuleSubjects& subjects,
                                               const SRuleMatch& match, const SqlEscape& escape,
                                               const app::Logger& log);

// A column of the chosen SIM's row that a template reads.
struct STableColumn {
  std::string table;
  std::string column;
  auto operator<=>(const STableColumn&) const = default;
};

// Values of the chosen SIM's row, for the columns TableLookups named. A column missing here
// (no such row, or the SIM has no row in that table) inserts nothing.
using SimRowValues = std::map<STableColumn, std::string, std::less<>>;

// The columns of the chosen SIM's row that `text` reads, in order of appearance.
std::vector<STableColumn> TableLookups(std::string_view text);

struct STranslateValues {
  SRuleSubjects subjects{};
  const SRuleMatch* match = nullptr;
  std::string_view e164oad{};  // empty while the OAD and DAD translations are made
  std::string_view e164dad{};
  const SimRowValues* sim_row = nullptr;
};

// The template with its placeholders replaced; the text after the last one is kept.
std::string TranslateTemplate(std::string_view text, const STranslateValues& values);

}  // namespace cv::rules
