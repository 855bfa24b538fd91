/*
 * Walks the rule list in index order, hands each rule whose patterns match to the run callback,
 * and logs the request's texts with that rule's priority. The verdict keeps the last run's result;
 * when no rule matches, it stays unmatched with kRuleNoMatch.
 */
#include "service/rules/RuleEvaluation.h"

namespace cv::rules {

SRulesVerdict EvaluateRules(const RoutingRuleList& rules, const SRuleSubjects& subjects,
                            const RunRule& run, const app::Logger& log) {
  SRulesVerdict verdict;
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const std::optional<SRuleMatch> match = rules.Match(index, subjects);
    if (!match) {
      continue;
    }
    const CRoutingRule& rule = rules.rule(index);
    verdict.matched = true;
    const app::SafeValue dad(subjects.dad);
    const app::SafeValue oad(subjects.oad);
    const app::SafeValue host(subjects.ohost);
    log.logf("DAD: %.*s, OAD: %.*s, Host: %.*s; Script prio %d matched.", dad.size(), dad.data(),
             oad.size(), oad.data(), host.size(), host.data(), rule.priority);
    verdict.result = run(rule, *match);
    const bool no_sim = verdict.result == routing::kRuleNoChannel ||
                        verdict.result == routing::kRuleNoMatch ||
                        verdict.result == routing::kRuleTranslationFailed;
    // Any other result, or a rule with stopcheckifnosim set, ends the walk. Otherwise a later
    // matching rule may overwrite this result.
    if (!no_sim || rule.stopcheckifnosim) {
      return verdict;
    }
  }
  return verdict;
}

}  // namespace cv::rules
