#pragma once

// One extended routing rule as the operator saved it: one row of `routingrules`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace cv::rules {

struct CRoutingRule {
  std::uint32_t id = 0;
  std::string oad{};          // pattern for the calling number; empty matches all
  std::string dad{};          // pattern for the called number; empty matches all
  std::string ohost{};        // pattern for the originating host; empty matches all
  std::string selector{};     // condition over selector names and placeholders
  std::string translation{};  // template of the number sent with the redirect
  std::int32_t priority = 0;
  bool stopcheckifnosim = false;
  std::string priorization{};  // SQL ordering placed before the SIM-usage ordering
  bool AutoAddSelectorQuotes = false;
  std::string E164OADTranslate{};
  std::string E164DADTranslate{};
  std::string CbMatchOpMode{};  // "Save", "Restore" or anything else
  bool SkipIfNotMatch = false;
  std::string name{};
};

// The columns in the order the rule load selects them; NULL is an empty optional.
inline constexpr std::size_t kRoutingRuleColumns = 15;
using RoutingRuleRow = std::array<std::optional<std::string>, kRoutingRuleColumns>;

// The rule of one row. NULL or non-numeric numbers count as 0, NULL texts as empty.
CRoutingRule RuleFromRow(const RoutingRuleRow& row);

}  // namespace cv::rules
