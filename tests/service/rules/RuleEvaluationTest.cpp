/*
 * Tests EvaluateRules, which walks a rule list in list order and hands each matching rule to a run
 * callback. Evaluate builds rules from short specs and gives each a canned run result. It also
 * records which rules ran, so each case checks the verdict's result, its matched flag and the
 * rules run.
 */
#include "service/rules/RuleEvaluation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/rules/LogCapture.h"

namespace cv::rules {
namespace {

using routing::kRuleNoChannel;
using routing::kRuleNoMatch;
using routing::kRuleRouted;
using routing::kRuleTranslationFailed;

struct RuleSpec {
  const char* dad_pattern;
  bool stop;
  int result;  // what running the rule gives
};

struct Outcome {
  int result;
  bool matched;
  std::vector<std::int32_t> ran;  // priorities of the rules run, in order
};

// Priorities are 10, 20, 30 in spec order. results maps each priority to the value the callback
// returns, and ran records the priorities handed over.
Outcome Evaluate(const std::vector<RuleSpec>& specs, std::string_view dad, LogCapture& log) {
  std::vector<CRoutingRule> rules;
  std::map<std::int32_t, int> results;
  std::int32_t priority = 0;
  for (const RuleSpec& spec : specs) {
    priority += 10;
    rules.push_back({.dad = spec.dad_pattern, .priority = priority, .stopcheckifnosim = spec.stop});
    results[priority] = spec.result;
  }
  const RoutingRuleList list(std::move(rules), log.logger());
  Outcome outcome{};
  const SRulesVerdict verdict = EvaluateRules(
      list, {.oad = "4930", .dad = dad, .ohost = "10.0.0.1"},
      [&](const CRoutingRule& rule, const SRuleMatch&) {
        outcome.ran.push_back(rule.priority);
        return results[rule.priority];
      },
      log.logger());
  outcome.result = verdict.result;
  outcome.matched = verdict.matched;
  return outcome;
}

TEST(EvaluateRules, NoSimGoesOnUnlessTheRuleStopsAndAnyOtherResultDecides) {
  struct Case {
    const char* what;
    std::vector<RuleSpec> rules;
    Outcome expected;
  };
  // Take the last rule's result stays case, with dad 4917012. The first rule returns translation
  // failed and passes on, then ^1 fails to match, so the verdict keeps translation failed with
  // matched true.
  const Case cases[] = {
      {"nothing matches", {{"^1", false, 0}, {"^2", false, 0}}, {kRuleNoMatch, false, {}}},
      {"first match routes",
       {{"^1", false, 0}, {"^4", false, 0}, {"", false, 0}},
       {kRuleRouted, true, {20}}},
      {"no channel: next rule",
       {{"^49", false, kRuleNoChannel}, {"", false, kRuleRouted}},
       {kRuleRouted, true, {10, 20}}},
      {"no channel with stop: that result",
       {{"^49", true, kRuleNoChannel}, {"", false, kRuleRouted}},
       {kRuleNoChannel, true, {10}}},
      {"every no-SIM result passes on",
       {{"", false, kRuleNoChannel},
        {"", false, kRuleTranslationFailed},
        {"", false, kRuleNoMatch}},
       {kRuleNoMatch, true, {10, 20, 30}}},
      {"the last rule's result stays",
       {{"", false, kRuleTranslationFailed}, {"^1", false, 0}},
       {kRuleTranslationFailed, true, {10}}},
      {"a refused pattern is skipped",
       {{"(\\d)\\1", true, kRuleNoChannel}, {"", false, 0}},
       {kRuleRouted, true, {20}}},
      {"another result decides", {{"", false, 7}, {"", false, 0}}, {7, true, {10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const Outcome outcome = Evaluate(c.rules, "4917012", log);
    EXPECT_EQ(outcome.result, c.expected.result);
    EXPECT_EQ(outcome.matched, c.expected.matched);
    EXPECT_EQ(outcome.ran, c.expected.ran);
  }
}

// The newline in the called number is logged as \x0a; the other texts and priority 10 appear as
// given.
TEST(EvaluateRules, LogsTheMatchWithTheWireTextsMadeSafe) {
  LogCapture log;
  Evaluate({{"", false, 0}}, "49\n17", log);
  EXPECT_EQ(log.CountTaken("DAD: 49\\x0a17, OAD: 4930, Host: 10.0.0.1; Script prio 10 matched."),
            1);
}

}  // namespace
}  // namespace cv::rules
