/*
 * Carries out one matched rule against the gateway database. The selector becomes an SQL
 * condition, and the SIM query picks the first row whose gateway the context reports active. The
 * chosen SIM's columns named by the templates are then read, and the OAD and DAD translations feed
 * the callback cache and the final translation. On success the SIM is stamped so the usage order
 * puts it last. One query object on the context's connection serves every statement, and any
 * exception ends in the single catch that logs the statement.
 */
#include "service/rules/RuleRun.h"

#include <algorithm>
#include <chrono>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/GatewaySerial.h"
#include "db/Sql.h"
#include "service/rules/RuleTemplates.h"
#include "service/rules/SelectorNames.h"

namespace cv::rules {

namespace {

constexpr const char* kOperation = "CRadiusSrvThread::DBGetRouteExValuesAndTranslate";
constexpr std::string_view kSimQuery =
    "select simcards.simid, ctrls.ctrlid, gateways.GatewayId, carriers.CarrierId, "
    "gateways.ipaddr, gateways.serialnumber, carriers.lain, custdefinedcolors.AutoId, "
    "simcards.OwnNumber from simcards LEFT JOIN ctrls ON ctrls.SIMId = simcards.simid LEFT "
    "JOIN gateways ON gateways.GatewayId = ctrls.GWId LEFT JOIN carriers ON "
    "INSTR(simcards.IMSI, carriers.LAIN)=1 AND carriers.CarrierSubId = simcards.CarrierSubId "
    "AND carriers.custid = simcards.CustId LEFT JOIN custdefinedcolors ON "
    "custdefinedcolors.colorref = simcards.simcolor and custdefinedcolors.custid = "
    "simcards.custid where ctrls.RemoteStatus = 0 and ctrls.ctrlstatus = 0";
constexpr std::string_view kUsageOrder =
    "simcards.LastCVNExtendedUse ASC, simcards.LastCVNExtendedUseMilliseconds ASC";

// Example: priorization "simcards.position DESC", condition "simcards.userinfo1 = 'x'" and
// customer id 7 append " and simcards.userinfo1 = 'x'  and gateways.customer_id = 7 order by
// simcards.position DESC, " and then the usage columns. The usage columns always close the
// ordering, so the least recently stamped SIM wins ties.
std::string SimStatement(const CRoutingRule& rule, const std::string& condition,
                         const SRuleContext& context) {
  std::string ordering = "order by ";
  if (!rule.priorization.empty()) {
    ordering += rule.priorization;
    ordering += ", ";
  }
  ordering += kUsageOrder;
  const std::string customer =
      context.customer_condition ? db::Format(" and gateways.customer_id = %u", context.customer_id)
                                 : std::string();
  std::string statement(kSimQuery);
  if (condition.empty()) {
    statement += db::Format(" %s %s", customer.c_str(), ordering.c_str());
  } else {
    statement += db::Format(" and %s %s %s", condition.c_str(), customer.c_str(), ordering.c_str());
  }
  return statement;
}

std::uint32_t Id(db::DbResult::Row row, int index) {
  return static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, index));
}

// The first SIM row on a gateway in routing.
std::optional<SChosenSim> ChooseSim(db::CMyQuery& query, const std::string& statement,
                                    const SRuleContext& context, bool& any_row) {
  db::DbResult rows(query.query(), statement);
  // Reported separately so the caller can tell an empty result (no channel) from rows that all sat
  // on gateways out of routing (translation failed).
  any_row = rows.size() > 0;
  for (auto row = rows.first(); row != nullptr; row = rows.next()) {
    const std::string serial = db::DbResult::field(row, 5);
    const std::string_view bare = db::SerialWithoutQsn(serial);
    // With no check function set, every row is skipped and no SIM is chosen.
    if (!context.is_active_gateway || !context.is_active_gateway(bare)) {
      continue;
    }
    return SChosenSim{.simid = Id(row, 0),
                      .ctrlid = Id(row, 1),
                      .gatewayid = Id(row, 2),
                      .carrierid = Id(row, 3),
                      .ipaddr = db::DbResult::field(row, 4),
                      .serialnumber = std::string(bare),
                      .lain = db::DbResult::field(row, 6),
                      .autoid = Id(row, 7),
                      .ownnumber = db::DbResult::field(row, 8)};
  }
  return std::nullopt;
}

// Any table not listed gives 0, which ReadSimRow treats as nothing to read.
std::uint32_t SimKey(const SChosenSim& sim, std::string_view table) {
  if (table == "simcards") {
    return sim.simid;
  }
  if (table == "ctrls") {
    return sim.ctrlid;
  }
  if (table == "carriers") {
    return sim.carrierid;
  }
  if (table == "gateways") {
    return sim.gatewayid;
  }
  if (table == "custdefinedcolors") {
    return sim.autoid;
  }
  return 0;
}

// The chosen SIM's columns that the rule's templates read, one statement each.
SimRowValues ReadSimRow(const CRoutingRule& rule, const SChosenSim& sim, db::CMyQuery& query,
                        const SRuleContext& context) {
  SimRowValues values;
  std::vector<STableColumn> done;
  for (const std::string* text :
       {&rule.E164OADTranslate, &rule.E164DADTranslate, &rule.translation}) {
    for (STableColumn& lookup : TableLookups(*text)) {
      // Each table.column is read only once, even when several templates name it.
      if (std::find(done.begin(), done.end(), lookup) != done.end()) {
        continue;
      }
      done.push_back(lookup);
      const std::uint32_t id = SimKey(sim, lookup.table);
      const std::optional<std::string_view> key = SimTableKey(lookup.table);
      // A zero id or a table without a key column leaves the column out, so its placeholder later
      // inserts nothing.
      if (id == 0 || !key) {
        continue;
      }
      try {
        // Table and column are the operator's template text, like the selector.
        db::DbResult rows(query.query(),
                          db::Format("select %s from %s where %s = %u", lookup.column.c_str(),
                                     lookup.table.c_str(), std::string(*key).c_str(), id));
        if (auto row = rows.first(); row != nullptr) {
          values.emplace(std::move(lookup), db::DbResult::field(row, 0));
        }
      } catch (const std::exception& error) {
        // A failed lookup is logged and skipped rather than ending the rule.
        context.log.log(db::ErrorLine("CRadiusSrvThread::DoTranslate", error));
      }
    }
  }
  return values;
}

void LogStatement(const app::Logger& log, std::string_view statement) {
  constexpr std::size_t kPiece = 200;
  // At most four log lines: three of 200 characters, then the whole rest. A 900-character
  // statement logs 0–199, 200–399, 400–599 and 600–899, while an empty one logs nothing.
  for (std::size_t piece = 0; piece < 4 && piece * kPiece < statement.size(); ++piece) {
    const std::size_t length = piece == 3 ? std::string_view::npos : kPiece;
    log.logf("[ERR] %s", std::string(statement.substr(piece * kPiece, length)).c_str());
  }
}

// Only the millisecond part, 0 to 999, stored beside NOW() to break ties in the usage order.
std::uint32_t LocalMilliseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000);
}

}  // namespace

SRuleRun RunMatchedRule(const CRoutingRule& rule, const SRuleSubjects& subjects,
                        const SRuleMatch& match, const SRuleContext& context) {
  SRuleRun run;
  std::string statement;
  try {
    context.ostra.ensure();
    const std::optional<std::string> condition = SelectorToCondition(
        rule, subjects, match,
        [&context](std::string_view value) { return context.ostra.escape(value); }, context.log);
    // Ends the rule with the default kRuleNoMatch and an empty condition.
    if (!condition) {
      return run;
    }
    run.condition = *condition;
    statement = SimStatement(rule, run.condition, context);
    db::CMyQuery query(context.ostra.handle());
    bool any_row = false;
    run.sim = ChooseSim(query, statement, context, any_row);
    if (!any_row) {
      run.result = routing::kRuleNoChannel;
      return run;
    }
    if (!run.sim) {
      run.result = routing::kRuleTranslationFailed;
      return run;
    }
    const SChosenSim& sim = *run.sim;
    const SimRowValues row = ReadSimRow(rule, sim, query, context);
    STranslateValues values{.subjects = subjects, .match = &match, .sim_row = &row};
    std::string oad;
    std::string dad;
    if (!rule.E164OADTranslate.empty()) {
      oad = TranslateTemplate(rule.E164OADTranslate, values);
    }
    if (!rule.E164DADTranslate.empty()) {
      dad = TranslateTemplate(rule.E164DADTranslate, values);
    }
    // The cache is used only when both translations gave text. A mode other than Save or Restore
    // leaves both numbers as translated.
    if (!oad.empty() && !dad.empty()) {
      // A dry run skips this write, but Restore below still reads the cache.
      if (rule.CbMatchOpMode == "Save" && !context.dry_run) {
        const std::string escaped_oad = context.ostra.escape(oad);
        query.exec(db::Format(
            "insert into callbackcache(oad, dad, SimNumber, ts) values ('%s', '%s', '%s', "
            "now()) on duplicate key update oad = '%s', ts = now()",
            escaped_oad.c_str(), context.ostra.escape(dad).c_str(),
            context.ostra.escape(sim.ownnumber).c_str(), escaped_oad.c_str()));
      } else if (rule.CbMatchOpMode == "Restore") {
        db::DbResult rows(
            query.query(),
            db::Format("select oad from callbackcache where dad = '%s' and "
                       "SimNumber = '%s'",
                       context.ostra.escape(oad).c_str(), context.ostra.escape(dad).c_str()));
        // A cached oad replaces the DAD. With no row, the DAD is kept unless SkipIfNotMatch ends
        // the rule.
        if (auto found = rows.first(); found != nullptr) {
          dad = db::DbResult::field(found, 0);
        } else if (rule.SkipIfNotMatch) {
          run.result = routing::kRuleTranslationFailed;
          return run;
        }
      }
    }
    // Only the final translation sees these, including a DAD restored from the cache.
    values.e164oad = oad;
    values.e164dad = dad;
    run.number = TranslateTemplate(rule.translation, values);
    // Kept even when the final translation comes out empty.
    run.calling_number = std::move(oad);
    if (run.number.empty()) {
      run.result = routing::kRuleTranslationFailed;
      return run;
    }
    // Stamping moves this SIM to the end of the usage order, so the next call tends to pick
    // another.
    if (!context.dry_run) {
      query.exec(
          db::Format("update simcards set LastCVNExtendedUse = NOW(), "
                     "LastCVNExtendedUseMilliseconds = %u where simid = %u",
                     LocalMilliseconds(), sim.simid));
    }
    run.result = routing::kRuleRouted;
  } catch (const std::exception& error) {
    context.log.log(db::ErrorLine(kOperation, error));
    // Logs nothing when the error came before the SIM statement was built.
    LogStatement(context.log, statement);
    // Any result other than kRuleNoChannel becomes kRuleNoMatch, while condition and sim keep what
    // was set before the error.
    run.result =
        run.result == routing::kRuleNoChannel ? routing::kRuleNoChannel : routing::kRuleNoMatch;
  }
  return run;
}

}  // namespace cv::rules
