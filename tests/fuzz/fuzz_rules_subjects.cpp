// Feeds arbitrary bytes as the calling number, called number and originating host (split at
// line feeds) through the routing rules: pattern matching with capture groups, the
// selector conditions with and without automatic quotes, and the translation templates.
// A value a placeholder puts into a quoted condition must stay inside its literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/rules/RoutingRuleList.h"
#include "service/rules/RuleEvaluation.h"
#include "service/rules/RuleTemplates.h"

namespace {

cv::rules::CRoutingRule Rule(const char* oad, const char* dad, const char* ohost,
                             const char* selector, const char* translation, bool quotes) {
  return cv::rules::CRoutingRule{.oad = oad,
                                 .dad = dad,
                                 .ohost = ohost,
                                 .selector = selector,
                                 .translation = translation,
                                 .AutoAddSelectorQuotes = quotes,
                                 .E164OADTranslate = "+{oad.1}",
                                 .E164DADTranslate = "{dad.2}{ctrls.ctrlno}"};
}

const cv::rules::RoutingRuleList& Rules() {
  static cv::app::LogQueue queue;
  static const cv::rules::RoutingRuleList list(
      {Rule("^0?(\\d*)", "^(\\d{0,5})(.*)$", "(.*)", "sim.lain = {dad.1} and port.info = {dad.2}",
            "{e164oad}{e164dad}{dad}", true),
       Rule("", "(.+)", "", "sim.info1 = {dad.1} or gateway.ip = {ohost}", "{dad.1}", false),
       Rule("(.)(.)?", "", "^(\\w+)\\.", "carrier.name like '{oad.1}%' and {oad.2}",
            "{port.number}{oad}", true)},
      cv::app::Logger(queue));
  return list;
}

// Doubles quotes and backslashes, as the server's escaping makes a value safe in a literal.
std::string Escape(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\'' || c == '\\') {
      out.push_back(c);
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  const cv::rules::SRuleSubjects subjects{
      .oad = input.substr(0, first),
      .dad = first == std::string_view::npos ? std::string_view{}
                                             : input.substr(first + 1, second - first - 1),
      .ohost = second == std::string_view::npos ? std::string_view{} : input.substr(second + 1)};
  static cv::app::LogQueue queue;
  const cv::app::Logger log(queue);
  const cv::rules::SimRowValues row{{{"ctrls", "ctrlno"}, "3"}};
  cv::rules::EvaluateRules(
      Rules(), subjects,
      [&](const cv::rules::CRoutingRule& rule, const cv::rules::SRuleMatch& match) {
        const auto condition = cv::rules::SelectorToCondition(rule, subjects, match, Escape, log);
        if (condition && rule.AutoAddSelectorQuotes &&
            rule.selector.find('\'') == std::string::npos) {
          // Escaped values never close a literal: with no quotes of the operator's own, the
          // condition's quotes pair up.
          std::size_t quotes = 0;
          for (std::size_t i = 0; i < condition->size(); ++i) {
            if ((*condition)[i] == '\\') {
              ++i;
            } else if ((*condition)[i] == '\'') {
              ++quotes;
            }
          }
          if (quotes % 2 != 0) {
            std::abort();
          }
        }
        cv::rules::STranslateValues values{.subjects = subjects, .match = &match, .sim_row = &row};
        const std::string oad = cv::rules::TranslateTemplate(rule.E164OADTranslate, values);
        const std::string dad = cv::rules::TranslateTemplate(rule.E164DADTranslate, values);
        values.e164oad = oad;
        values.e164dad = dad;
        volatile std::size_t total = cv::rules::TranslateTemplate(rule.translation, values).size();
        (void)total;
        return cv::routing::kRuleNoMatch;
      },
      log);
  return 0;
}
