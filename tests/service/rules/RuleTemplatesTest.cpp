/*
 * Tests the rule templates: SelectorToCondition, which turns a rule's selector into an SQL
 * condition; TranslateTemplate, which fills placeholders from the subjects, the pattern groups and
 * a SIM row; and TableLookups. Each case builds a one-rule list through RuleFixture and matches it
 * against fixed subjects. It then compares the produced text with the expected one. Two escape
 * functions are passed in. One brackets each value, so a case shows which text went through
 * escaping. The other backslash-escapes as a quoted MySQL literal needs.
 */
#include "service/rules/RuleTemplates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/rules/LogCapture.h"

namespace cv::rules {
namespace {

// Marks every value that went through the escaping, so a case shows that it did.
std::string MarkEscaped(std::string_view value) { return "<" + std::string(value) + ">"; }

// The escaping of a MySQL connection for a quoted literal.
std::string BackslashEscape(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    // Only the two quote characters and the backslash get a leading backslash, so o'neil becomes
    // o\'neil and a\b becomes a\\b; every other byte is copied unchanged, digits included.
    if (ch == '\'' || ch == '"' || ch == '\\') {
      out.push_back('\\');
    }
    out.push_back(ch);
  }
  return out;
}

struct RuleFixture {
  explicit RuleFixture(CRoutingRule rule_in, std::string oad = "4930111",
                       std::string dad = "262019876", std::string ohost = "10.0.0.1")
      : oad_text(std::move(oad)), dad_text(std::move(dad)), ohost_text(std::move(ohost)) {
    std::vector<CRoutingRule> rules{std::move(rule_in)};
    list = std::make_shared<const RoutingRuleList>(std::move(rules), log.logger());
    // The rule is matched once, here, against index 0. Condition calls value() on the result,
    // which throws std::bad_optional_access if the rule's patterns did not match these subjects.
    match = list->Match(0, subjects());
  }
  SRuleSubjects subjects() const { return {.oad = oad_text, .dad = dad_text, .ohost = ohost_text}; }
  // Gives nothing when the selector yields no condition. The hostile-value cases then expect
  // exactly one error line in the captured log.
  std::optional<std::string> Condition(const SqlEscape& escape) {
    return SelectorToCondition(list->rule(0), subjects(), match.value(), escape, log.logger());
  }

  LogCapture log;
  std::string oad_text, dad_text, ohost_text;
  RoutingRuleListPtr list;
  std::optional<SRuleMatch> match;
};

// Expectations: sim.lain maps to carriers.lain, sim.ownnumber, sim.imsi and sim.position map to
// simcards, port.number to ctrls.ctrlno and gateway.ip to gateways.ipaddr. Names are mapped only
// up to the last placeholder block, and a selector without a block stays as it is. Mapping is
// case-sensitive and needs the whole name, so xsim.lain and Sim.lain stay. With automatic quotes
// one pair of quotes wraps the whole value run, and an already quoted run gets no second pair.
TEST(SelectorToCondition, NamesBecomeColumnsAndPlaceholdersTheirEscapedValues) {
  struct Case {
    const char* selector;
    bool auto_quotes;
    const char* expected;
  };
  // DAD pattern ^(\d{3})(\d{2}) on 262019876; OAD 4930111; host 10.0.0.1.
  const Case cases[] = {
      {"sim.lain = {dad.1}{dad.2}", true, "carriers.lain = '<262><01>'"},
      {"sim.lain = {dad.1}{dad.2}", false, "carriers.lain = <262><01>"},
      {"sim.lain={dad.1}", true, "carriers.lain= '<262>'"},
      {"sim.lain = 262{dad.2}", true, "carriers.lain = '262<01>'"},
      {"sim.lain = '{dad.1}{dad.2}'", true, "carriers.lain = '<262><01>'"},
      {"sim.ownnumber = {dad.1}-{dad.2}", true, "simcards.ownnumber = '<262>-<01>'"},
      {"sim.imsi like {dad.1}", true, "simcards.imsi like '<262>'"},
      {"sim.position >= {dad.2}", true, "simcards.position >= '<01>'"},
      {"sim.lain = {dad.1} and port.number = {oad}", true,
       "carriers.lain = '<262>' and ctrls.ctrlno = '<4930111>'"},
      {"gateway.ip = {ohost} and carrier.subid = 1", false,
       "gateways.ipaddr = <10.0.0.1> and carrier.subid = 1"},  // names after the last block
      {"sim.lain = '26201'", true, "sim.lain = '26201'"},      // no block: as it stands
      {"{ dad }", false, "<262019876>"},
      {"sim.lain = {dad.0}{dad.7}{e164dad}{foo}", false, "carriers.lain = <>"},
      {"xsim.lain = {dad.1} or Sim.lain = {dad.1}", false, "xsim.lain = <262> or Sim.lain = <262>"},
      {"sim.lain = {dad.1\n}", false, "sim.lain = {dad.1\n}"},  // a block stays on one line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + (c.auto_quotes ? " (quotes)" : ""));
    // With ^(\d{3})(\d{2}) on 262019876, group 1 is 262 and group 2 is 01. Group 0, group 7,
    // e164dad and foo are not available here and give empty text, as the
    // {dad.0}{dad.7}{e164dad}{foo} case shows.
    RuleFixture rule({.dad = "^(\\d{3})(\\d{2})",
                      .selector = c.selector,
                      .AutoAddSelectorQuotes = c.auto_quotes});
    // MarkEscaped wraps each substituted value in angle brackets, so the expected text proves that
    // every value, and only the values, went through the escape function.
    EXPECT_EQ(rule.Condition(MarkEscaped), c.expected);
  }
}

TEST(SelectorToCondition, LainFromTheCalledNumberWithAutomaticQuotes) {
  RuleFixture rule(
      {.dad = "^(\\d{5})", .selector = "sim.lain = {dad.1}", .AutoAddSelectorQuotes = true},
      "4930111", "2620155512");
  // ^(\d{5}) on 2620155512 gives group 1 26201. BackslashEscape leaves digits alone, so automatic
  // quotes yield carriers.lain = '26201'.
  EXPECT_EQ(rule.Condition(BackslashEscape), "carriers.lain = '26201'");
}

// Every subject holds the same text with a quote, a statement end and a comment mark. With
// automatic quotes the escaped value must stay inside one literal. Without them, or when operator
// text leaves the placeholder outside a literal, the condition must fail and write one error line
// naming the rule's priority.
TEST(SelectorToCondition, HostileValuesChangeNoStatement) {
  const std::string hostile = "1'; DROP TABLE simcards; --";
  struct Case {
    const char* selector;
    bool auto_quotes;
    std::optional<std::string> expected;  // nothing: the rule fails with an error line
  };
  const Case cases[] = {
      {"sim.lain = {dad}", true, "carriers.lain = '1\\'; DROP TABLE simcards; --'"},
      {"sim.lain = {dad.1}", true, "carriers.lain = '1\\'; DROP TABLE simcards; --'"},
      {"sim.lain = '{oad}'", true, "carriers.lain = '1\\'; DROP TABLE simcards; --'"},
      {"sim.lain = {dad}", false, std::nullopt},
      {"sim.lain = '{dad}'", false, std::nullopt},  // without automatic quotes: plain only
      {"sim.lain = {dad.1}", false, std::nullopt},
      {"gateway.ip = {ohost}", false, std::nullopt},
      // Operator text that leaves the value outside a literal despite automatic quotes.
      {"sim.lain = 'a' or 1={dad}", true, std::nullopt},
      {"sim.lain = 'a' -- {dad}", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + (c.auto_quotes ? " (quotes)" : ""));
    // ^(.*)$ makes group 1 the whole DAD, so {dad} and {dad.1} give the same hostile text.
    // Priority 7 is the number the error line must carry.
    RuleFixture rule({.dad = "^(.*)$",
                      .selector = c.selector,
                      .priority = 7,
                      .AutoAddSelectorQuotes = c.auto_quotes},
                     hostile, hostile, hostile);
    EXPECT_EQ(rule.Condition(BackslashEscape), c.expected);
    const int errors = rule.log.CountTaken(
        "[ERR] CRadiusSrvThread::DBGetRouteExValuesAndTranslate Error: Script prio 7");
    // A failing case must log exactly one error line and a passing case none, so a failure cannot
    // pass silently or be reported twice.
    EXPECT_EQ(errors, c.expected ? 0 : 1);
  }
}

// Without automatic quotes a value stands bare only when it is plain. The first loop shows digits,
// letters, +, *, . and - passing, and the empty value giving "simcards.ownnumber = ". Blanks,
// commas, parentheses, =, line ends, # and -- make the condition fail.
TEST(SelectorToCondition, PlainValuesStandBareWithoutAutomaticQuotes) {
  for (const char* value : {"+49*31", "a.b-C9", "-1", ""}) {
    SCOPED_TRACE(value);
    RuleFixture rule({.selector = "sim.ownnumber = {dad}"}, "1", value);
    EXPECT_EQ(rule.Condition(BackslashEscape), std::string("simcards.ownnumber = ") + value);
  }
  // "#" and "--" would turn the rest of the statement into a comment.
  for (const char* value : {"49 1", "49,1", "49(1)", "49=1", "49\n", "*31#", "49--1"}) {
    SCOPED_TRACE(value);
    RuleFixture rule({.selector = "sim.ownnumber = {dad}"}, "1", value);
    EXPECT_EQ(rule.Condition(BackslashEscape), std::nullopt);
  }
}

// Row values answer both their table name and their sim/port/gateway alias. For example,
// {port.number} and {ctrls.ctrlno} both read ctrlno 3, which the expected text shows as 03. Blanks
// inside braces are ignored. Unknown names, groups 0 and 3, and columns the row lacks give empty
// text. An unclosed brace is copied as it stands.
TEST(TranslateTemplate, PlaceholdersTakeSubjectsGroupsTranslationsAndRowValues) {
  const SimRowValues row{
      {{"ctrls", "ctrlno"}, "3"},
      {{"gateways", "ipaddr"}, "10.9.8.7"},
      {{"simcards", "ownnumber"}, "01701234"},
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  // DAD pattern ^(\d{3})(\d{2}); e164oad "4930", e164dad "4917".
  const Case cases[] = {
      {"{ctrls.ctrlno}{dad}", "03262019876"},
      {"{port.number}{dad}", "03262019876"},
      {"#{ port.number }#", "#03#"},
      {"00{dad.2}/{oad}@{ohost}", "0001/4930111@10.0.0.1"},
      {"{e164dad}@{gateway.ip}", "4917@10.9.8.7"},
      {"{sim.ownnumber}:{e164oad}", "01701234:4930"},
      {"{simcards.userinfo1}x{carriers.lain}", "x"},  // no value of the row: nothing
      {"{dad.0}{dad.3}{oad.1}{foo}{foo.bar}{.dad}", ""},
      {"49{dad", "49{dad"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RuleFixture rule({.dad = "^(\\d{3})(\\d{2})"});
    // values holds pointers to the fixture's match and to row, so both must outlive the
    // TranslateTemplate call.
    const STranslateValues values{.subjects = rule.subjects(),
                                  .match = &*rule.match,
                                  .e164oad = "4930",
                                  .e164dad = "4917",
                                  .sim_row = &row};
    EXPECT_EQ(TranslateTemplate(c.text, values), c.expected);
  }
}

// The expected list shows the alias port.info read as ctrls.ctrlinfo and sim.color as
// custdefinedcolors.colorname, in order of appearance. Subject placeholders ({dad}, {dad.1},
// {e164dad}) and unknown names such as foo.bar add no column.
TEST(TableLookups, NamesTheChosenSimColumnsATemplateReads) {
  const std::vector<STableColumn> expected{
      {"ctrls", "ctrlno"}, {"ctrls", "ctrlinfo"}, {"custdefinedcolors", "colorname"}};
  EXPECT_EQ(TableLookups("{ctrls.ctrlno}{dad}{dad.1}{port.info}{foo.bar}{sim.color}{e164dad}"),
            expected);
}

}  // namespace
}  // namespace cv::rules
