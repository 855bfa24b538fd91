#pragma once

// The extended routing rules as the routing service thread uses them: the list loaded from
// the routing database (swapped in whole by a reload, so an evaluation never sees half a
// list) and the walk over it with the SIM query on the gateway system's database.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/rules/RuleListSlot.h"
#include "service/rules/RuleRun.h"

namespace cv::rules {

// The rows of `routingrules` in ascending priority. Throws on a database error.
std::vector<CRoutingRule> LoadRoutingRules(db::DbConnection& routing);

// The serial numbers (without "QSN") of the gateways in routing, read from the routing
// database. Throws on a database error.
std::set<std::string, std::less<>> LoadActiveGateways(db::DbConnection& routing);

struct SExtRoutingRulesLinks {
  app::SDatabaseParams routing;  // where the rules are read
  app::SDatabaseParams ostra;    // the SIM query, callback cache and usage stamp
  bool require_ostra_sip_authentication = false;
  std::int64_t check_interval = 14400;
  ActiveGatewayCheck is_active_gateway;
  app::Logger logger = app::Logger();
};

// What the evaluation of the rules for one call found.
struct SRulesEvaluation {
  int result = routing::kRuleNoMatch;
  bool matched = false;
  const CRoutingRule* rule = nullptr;  // the rule that decided, if one matched
  SRuleRun run{};
};

// Walks `rules` for one call; the rule that decided and its run are kept.
SRulesEvaluation EvaluateRulesFor(const RoutingRuleList& rules, const SRuleSubjects& subjects,
                                  const SRuleContext& context);

class CExtRoutingRules final : public routing::IRoutingRules {
 public:
  explicit CExtRoutingRules(SExtRoutingRulesLinks links);
  ~CExtRoutingRules() override;

  // Any thread: reads the rules on a connection of its own and swaps the new list in. On a
  // database error the list is empty (and the error logged).
  void InitExtRoutingRules() override;
  bool loaded() const override;
  // The routing thread only (it owns the connection to the gateway system's database).
  routing::SRuleOutcome HandleExtRoutingRules(std::string_view originating_host,
                                              std::uint32_t customer_id, std::string& number,
                                              const routing::RoutingRequest& request) override;

  RoutingRuleListPtr current() const { return slot_.Current(); }

 private:
  SExtRoutingRulesLinks links_;
  RuleListSlot slot_;
  db::DbConnection ostra_db_;
  bool ostra_opened_ = false;
};

}  // namespace cv::rules
