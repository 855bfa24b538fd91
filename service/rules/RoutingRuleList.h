#pragma once

// The loaded rules, their patterns compiled once per load. A reload builds a new list and
// swaps the shared pointer, so an evaluation in progress finishes on the list it started
// with.
//
// Patterns are RE2 (linear time, so no operator pattern can stall the routing thread on a
// long or hostile number). Against ECMAScript they lack backreferences (\1), lookahead and
// lookbehind ((?=...), (?!...), (?<=...)); such a pattern does not compile and its rule is
// skipped. RE2 accepts inline flags such as (?i) that ECMAScript refuses. Texts are matched
// byte by byte (Latin-1), as the numbers and hosts are ASCII.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "service/rules/CRoutingRule.h"

namespace re2 {
class RE2;
}

namespace cv::rules {

// Longer numbers and hosts never match a pattern: no real number is that long, and the
// bound keeps the matching cost per call small.
inline constexpr std::size_t kMaxSubjectLength = 128;

// The texts a rule is matched against.
struct SRuleSubjects {
  std::string_view oad{};
  std::string_view dad{};
  std::string_view ohost{};
};

// The groups of one pattern's match: [0] the whole match, [k] group k (empty when it took no
// part). An empty pattern leaves no groups. The views point into the subjects.
using CaptureGroups = std::vector<std::string_view>;

struct SRuleMatch {
  CaptureGroups oad{};
  CaptureGroups dad{};
  CaptureGroups ohost{};
};

class RoutingRuleList {
 public:
  // Compiles every pattern; a pattern that does not compile is logged here, once, and its
  // rule is never matched.
  RoutingRuleList(std::vector<CRoutingRule> rules, const app::Logger& log);
  ~RoutingRuleList();
  RoutingRuleList(const RoutingRuleList&) = delete;
  RoutingRuleList& operator=(const RoutingRuleList&) = delete;

  std::size_t size() const;
  bool empty() const;
  const CRoutingRule& rule(std::size_t index) const;
  bool usable(std::size_t index) const;

  // The match of rule `index` (all three patterns found in their texts), or nothing.
  std::optional<SRuleMatch> Match(std::size_t index, const SRuleSubjects& subjects) const;

 private:
  struct Entry;
  std::vector<Entry> entries_;
};

using RoutingRuleListPtr = std::shared_ptr<const RoutingRuleList>;

// Why a pattern does not compile, as the rule list would log it; nothing when it compiles
// (an empty pattern always does).
struct SPatternError {
  int code = 0;
  std::string text;
};
std::optional<SPatternError> PatternError(const std::string& pattern);

}  // namespace cv::rules
