/*
 * Tests the rule list without a database. RuleFromRow turns a row of nullable texts into a
 * CRoutingRule. RoutingRuleList takes rules and a logger and prepares each rule's OAD, DAD and
 * host patterns when it is built; Match(index, subjects) answers with the capture groups. The
 * tests use one-rule lists from OneRule and read the log through LogCapture.
 */
#include "service/rules/RoutingRuleList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/rules/LogCapture.h"

namespace cv::rules {
namespace {

// Unset row entries read as empty text or zero. The indexes follow the insert column order in the
// database test: 1 OAD, 6 priority, 7 stop flag, 9 quote flag, 12 callback mode.
TEST(RuleFromRow, NullNumbersAndTextsAreZeroAndEmpty) {
  RoutingRuleRow row;
  row[1] = "^49";
  row[6] = "-3";
  row[7] = "1";
  row[9] = "x";  // not a number: counts as 0
  row[12] = "Restore";
  const CRoutingRule rule = RuleFromRow(row);
  EXPECT_EQ(rule.id, 0u);
  EXPECT_EQ(rule.oad, "^49");
  EXPECT_EQ(rule.dad, "");
  EXPECT_EQ(rule.priority, -3);
  EXPECT_TRUE(rule.stopcheckifnosim);
  EXPECT_FALSE(rule.AutoAddSelectorQuotes);
  EXPECT_FALSE(rule.SkipIfNotMatch);
  EXPECT_EQ(rule.CbMatchOpMode, "Restore");
}

// Returns a shared read-only list whose only rule, index 0, has just the three patterns set.
RoutingRuleListPtr OneRule(std::string oad, std::string dad, std::string ohost,
                           const app::Logger& log) {
  std::vector<CRoutingRule> rules{
      {.oad = std::move(oad), .dad = std::move(dad), .ohost = std::move(ohost)}};
  return std::make_shared<const RoutingRuleList>(std::move(rules), log);
}

// A pattern is searched anywhere in its own subject unless anchored: 49 is found in 0491701234 and
// ^49 is not. Empty patterns match anything, and all three patterns must match.
TEST(RoutingRuleList, PatternsAreSearchedInTheirOwnTexts) {
  LogCapture log;
  struct Case {
    const char* oad_pattern;
    const char* dad_pattern;
    const char* host_pattern;
    const char* oad;
    const char* dad;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"", "", "", "", "", "", true},  // empty patterns match everything
      {"", "", "", "4930123", "491701234", "10.0.0.1", true},
      {"", "^49", "", "", "491701234", "", true},
      {"", "^49", "", "", "0491701234", "", false},
      {"", "49", "", "", "0491701234", "", true},  // searched, not fully matched
      {"", "49", "", "", "491701234", "", true},
      {"", "^49$", "", "", "491", "", false},
      {"^030", "", "", "03012345", "", "", true},
      {"^030", "", "", "", "03012345", "", false},  // the OAD pattern reads the calling number
      {"", "", "^10\\.0\\.", "", "", "10.0.0.7", true},
      {"", "", "^10\\.0\\.", "", "", "10.1.0.7", false},
      {"^0", "^49", "", "0301", "0491", "", false},  // all three must match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.oad_pattern) + " | " + c.dad_pattern + " | " + c.host_pattern +
                 " on " + c.oad + " | " + c.dad + " | " + c.host);
    const auto list = OneRule(c.oad_pattern, c.dad_pattern, c.host_pattern, log.logger());
    EXPECT_EQ(list->Match(0, {.oad = c.oad, .dad = c.dad, .ohost = c.host}).has_value(), c.matches);
  }
}

// Group 0 is the whole match, and a group that took no part reads as empty. The groups point into
// dad, so dad must outlive match.
TEST(RoutingRuleList, CaptureGroupsPointIntoTheSubjects) {
  LogCapture log;
  const auto list = OneRule("", "^(\\d{5})(x)?(\\d+)", "", log.logger());
  const std::string dad = "2620198765";
  const auto match = list->Match(0, {.dad = dad});
  ASSERT_TRUE(match);
  ASSERT_EQ(match->dad.size(), 4u);
  EXPECT_EQ(match->dad[0], "2620198765");
  EXPECT_EQ(match->dad[1], "26201");
  EXPECT_EQ(match->dad[2], "");  // took no part
  EXPECT_EQ(match->dad[3], "98765");
  EXPECT_TRUE(match->oad.empty());
}

// The pattern is refused when the list is built, with exactly one error line; later Match calls
// fail without logging again.
TEST(RoutingRuleList, RefusedPatternIsLoggedOnceAndItsRuleNeverMatches) {
  LogCapture log;
  // Backreferences and lookahead are ECMAScript but not linear-time: refused.
  for (const char* pattern : {"(\\d)\\1", "^49(?=1)", "(unclosed"}) {
    SCOPED_TRACE(pattern);
    const auto list = OneRule("", pattern, "", log.logger());
    EXPECT_EQ(log.CountTaken("[ERR] CRadiusSrvThread::HandleExtRoutingRules Error: Regex "
                             "processing failure."),
              1);
    EXPECT_FALSE(list->usable(0));
    for (int evaluation = 0; evaluation < 2; ++evaluation) {
      EXPECT_FALSE(list->Match(0, {.dad = "4911"}));
    }
    EXPECT_TRUE(log.Take().empty());
  }
}

// A subject of kMaxSubjectLength characters is searched, and the 200-character one never matches a
// non-empty pattern. The nested repeats must simply finish. Each case runs once as the OAD pattern
// and once as the host pattern.
TEST(RoutingRuleList, OverlongSubjectsDoNotMatchAndMatchingStaysLinear) {
  LogCapture log;
  const std::string at_limit(kMaxSubjectLength, '4');
  const std::string over_limit(200, '4');
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {"^4", at_limit, true},
      {"^4", over_limit, false},
      {"", over_limit, true},  // an empty pattern asks nothing of the text
      // Exponential for a backtracking engine: 2^127 ways to split the run of a's.
      {"(a+)+$", std::string(kMaxSubjectLength - 1, 'a') + "!", false},
      {"(4|44)+5", at_limit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.subject.size()));
    for (const bool as_host : {false, true}) {
      const auto list = as_host ? OneRule("", "", c.pattern, log.logger())
                                : OneRule(c.pattern, "", "", log.logger());
      const SRuleSubjects subjects =
          as_host ? SRuleSubjects{.ohost = c.subject} : SRuleSubjects{.oad = c.subject};
      EXPECT_EQ(list->Match(0, subjects).has_value(), c.matches);
    }
  }
}

}  // namespace
}  // namespace cv::rules
