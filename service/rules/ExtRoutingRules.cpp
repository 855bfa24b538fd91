/*
 * Loads the extended routing rules and the active gateway serials from the routing database, and
 * runs one call through the rules. InitExtRoutingRules reads the rows on a connection of its own
 * and publishes a compiled RoutingRuleList through slot_. HandleExtRoutingRules takes the current
 * list and opens the gateway-system connection on its first use. It then hands the subjects and
 * context to EvaluateRulesFor and turns the evaluation into a routing outcome.
 */
#include "service/rules/ExtRoutingRules.h"

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/GatewaySerial.h"
#include "db/Sql.h"
#include "service/routing/RoutingRequest.h"
#include "service/rules/RuleEvaluation.h"

namespace cv::rules {

std::vector<CRoutingRule> LoadRoutingRules(db::DbConnection& routing) {
  routing.ensure();
  db::CMyQuery query(routing.handle());
  // Cell i receives column i of this SELECT, so the select list must keep the order in which
  // RuleFromRow reads the cells.
  db::DbResult rows(query.query(),
                    "SELECT id, oad, dad, ohost, selector, translation, priority, "
                    "stopcheckifnosim, priorization, AutoAddSelectorQuotes, E164OADTranslate, "
                    "E164DADTranslate, CbMatchOpMode, SkipIfNotMatch, name FROM routingrules "
                    "order by priority ASC");
  std::vector<CRoutingRule> rules;
  rules.reserve(rows.size());
  for (auto row = rows.first(); row != nullptr; row = rows.next()) {
    RoutingRuleRow cells;
    for (std::size_t i = 0; i < kRoutingRuleColumns; ++i) {
      const int index = static_cast<int>(i);
      if (!db::DbResult::isNull(row, index)) {
        cells[i] = db::DbResult::field(row, index);
      }
    }
    rules.push_back(RuleFromRow(cells));
  }
  return rules;
}

std::set<std::string, std::less<>> LoadActiveGateways(db::DbConnection& routing) {
  routing.ensure();
  db::CMyQuery query(routing.handle());
  // Only gateways with GWStatus 0 and the flag value 4 unset are read; stripping the QSN part can
  // make two serials equal, and the set keeps only one of them.
  db::DbResult rows(query.query(),
                    db::Format("select SerialNumber, Flags from gateways WHERE GWStatus = 0 and "
                               "Flags & %u = 0 order by SerialNumber",
                               4u));
  std::set<std::string, std::less<>> serials;
  for (auto row = rows.first(); row != nullptr; row = rows.next()) {
    serials.emplace(db::SerialWithoutQsn(db::DbResult::field(row, 0)));
  }
  return serials;
}

SRulesEvaluation EvaluateRulesFor(const RoutingRuleList& rules, const SRuleSubjects& subjects,
                                  const SRuleContext& context) {
  SRulesEvaluation evaluation;
  // Each callback call overwrites rule and run, so they hold the last rule the walk ran; the
  // pointer is valid only while `rules` lives. When no rule runs, rule stays null.
  const SRulesVerdict verdict = EvaluateRules(
      rules, subjects,
      [&](const CRoutingRule& rule, const SRuleMatch& match) {
        evaluation.rule = &rule;
        evaluation.run = RunMatchedRule(rule, subjects, match, context);
        return evaluation.run.result;
      },
      context.log);
  evaluation.result = verdict.result;
  evaluation.matched = verdict.matched;
  return evaluation;
}

CExtRoutingRules::CExtRoutingRules(SExtRoutingRulesLinks links) : links_(std::move(links)) {
  ostra_db_.setCheckInterval(links_.check_interval);
}

CExtRoutingRules::~CExtRoutingRules() = default;

void CExtRoutingRules::InitExtRoutingRules() {
  // The old list goes first, as a failed load leaves no rules.
  slot_.Replace(nullptr);
  std::vector<CRoutingRule> rules;
  try {
    db::DbConnection routing;
    const app::SDatabaseParams& params = links_.routing;
    routing.connect(params.Name, params.Host, params.User, params.Password,
                    static_cast<unsigned>(params.Port));
    rules = LoadRoutingRules(routing);
  } catch (const std::exception& error) {
    links_.logger.log(db::ErrorLine("CRadiusSrvThread::InitExtRoutingRules", error));
    return;
  }
  // The list compiles its patterns before it becomes visible. An evaluation that already took the
  // previous pointer keeps that list alive until it ends.
  slot_.Replace(std::make_shared<const RoutingRuleList>(std::move(rules), links_.logger));
}

bool CExtRoutingRules::loaded() const {
  const RoutingRuleListPtr list = slot_.Current();
  // An empty table counts as not loaded, just like a failed load.
  return list != nullptr && !list->empty();
}

routing::SRuleOutcome CExtRoutingRules::HandleExtRoutingRules(
    std::string_view originating_host, std::uint32_t customer_id, std::string& number,
    const routing::RoutingRequest& request) {
  routing::SRuleOutcome outcome;
  const RoutingRuleListPtr list = slot_.Current();
  // There is no list before the first load or after a failed one; the outcome keeps its defaults.
  if (list == nullptr) {
    return outcome;
  }
  if (!ostra_opened_) {
    // Stored once; the connection then reconnects by itself when it is lost.
    ostra_opened_ = true;
    const app::SDatabaseParams& params = links_.ostra;
    try {
      ostra_db_.open(params.Name, params.Host, params.User, params.Password,
                     static_cast<unsigned>(params.Port));
    } catch (const std::exception&) {
      // The rule's run meets the same failure on the connection and logs it.
    }
  }
  const SRuleContext context{.ostra = ostra_db_,
                             .is_active_gateway = links_.is_active_gateway,
                             .customer_condition = links_.require_ostra_sip_authentication,
                             .customer_id = customer_id,
                             .log = links_.logger};
  const SRuleSubjects subjects{
      .oad = request.calling_number, .dad = number, .ohost = originating_host};
  SRulesEvaluation evaluation = EvaluateRulesFor(*list, subjects, context);
  outcome.result = evaluation.result;
  outcome.matched = evaluation.matched;
  // Only a routed result that chose a SIM rewrites `number` and sets the target. Every other
  // result leaves `number` as it was.
  if (evaluation.result == routing::kRuleRouted && evaluation.run.sim) {
    // The call goes straight to the chosen SIM's gateway.
    outcome.target = evaluation.run.sim->ipaddr;
    outcome.direct_route_flag = 1;
    outcome.calling_number = std::move(evaluation.run.calling_number);
    number = std::move(evaluation.run.number);
  }
  return outcome;
}

}  // namespace cv::rules
