#pragma once

// The walk over the loaded rules for one call: the first rules whose patterns match are
// run in priority order until one decides the call.

#include <cstddef>
#include <functional>

#include "app/Log.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/rules/RoutingRuleList.h"

namespace cv::rules {

// Runs one matched rule (SIM query, translations) and gives its result code.
using RunRule = std::function<int(const CRoutingRule& rule, const SRuleMatch& match)>;

struct SRulesVerdict {
  int result = routing::kRuleNoMatch;
  bool matched = false;  // at least one rule's patterns matched
};

// A rule that matched but found no SIM (4, 18, 19) passes the call on to the next rule
// unless it says to stop; any other result decides the call.
SRulesVerdict EvaluateRules(const RoutingRuleList& rules, const SRuleSubjects& subjects,
                            const RunRule& run, const app::Logger& log);

}  // namespace cv::rules
