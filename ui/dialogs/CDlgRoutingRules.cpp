/*
 * Lets the page list, check, save and test the routing rules. The list read and the save both end
 * in ListAnswer, so a save answers with the rules as the database now holds them. Incoming lists
 * pass RowsFromJson, which rejects the whole request on any malformed item and numbers priorities
 * by list position. The save then compiles every row's OAD, DAD and originating host patterns
 * before anything is written. The test turns the same rows into a RoutingRuleList, loads the
 * active gateways from the routing database, and evaluates one call in dry-run mode on the other
 * database.
 */
#include "ui/dialogs/CDlgRoutingRules.h"

#include <nlohmann/json.hpp>

#include "db/tables/RoutingRules.h"
#include "service/rules/ExtRoutingRules.h"
#include "ui/dialogs/DialogDatabase.h"

namespace cv::ui {

namespace {

using nlohmann::json;

// A missing key, or a value that is not a string, reads as an empty string.
std::string Text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// true or a non-zero integer gives 1; false, zero, a missing key or any other kind gives 0.
std::int32_t Flag(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return 0;
  }
  if (found->is_boolean()) {
    return found->get<bool>() ? 1 : 0;
  }
  return found->is_number_integer() && found->get<std::int64_t>() != 0 ? 1 : 0;
}

// An id that is missing, not unsigned, or above 32 bits reads as 0.
std::uint32_t Id(const json& object) {
  const auto found = object.find("Id");
  return found != object.end() && found->is_number_unsigned() &&
                 found->get<std::uint64_t>() <= UINT32_MAX
             ? static_cast<std::uint32_t>(found->get<std::uint64_t>())
             : 0;
}

json RowJson(const db::SRoutingRuleRow& row) {
  return json{{"Id", row.Id},
              {"name", row.name},
              {"OAD", row.OAD},
              {"DAD", row.DAD},
              {"OHost", row.OHost},
              {"Selector", row.Selector},
              {"Translation", row.Translation},
              {"Priority", row.Priority},
              {"StopCheckIfNoSim", row.StopCheckIfNoSim},
              {"priorization", row.priorization},
              {"AutoAddSelectorQuotes", row.AutoAddSelectorQuotes},
              {"E164OADTranslate", row.E164OADTranslate},
              {"E164DADTranslate", row.E164DADTranslate},
              {"CbMatchOpMode", row.CbMatchOpMode},
              {"SkipIfNotMatch", row.SkipIfNotMatch}};
}

// Keys that must be strings when present; a missing key is allowed and reads as empty.
constexpr const char* kTextFields[] = {"name",
                                       "OAD",
                                       "DAD",
                                       "OHost",
                                       "Selector",
                                       "Translation",
                                       "priorization",
                                       "E164OADTranslate",
                                       "E164DADTranslate",
                                       "CbMatchOpMode"};
// These flags may arrive as booleans or as integers.
constexpr const char* kFlagFields[] = {"StopCheckIfNoSim", "AutoAddSelectorQuotes",
                                       "SkipIfNotMatch"};

// A rule as the page sends it: an object whose known fields have their kinds.
bool WellFormed(const json& item) {
  if (!item.is_object()) {
    return false;
  }
  for (const char* key : kTextFields) {
    if (item.contains(key) && !item[key].is_string()) {
      return false;
    }
  }
  for (const char* key : kFlagFields) {
    if (item.contains(key) && !item[key].is_boolean() && !item[key].is_number_integer()) {
      return false;
    }
  }
  // "Id" must be unsigned when present; a value above 32 bits still passes here, and Id() turns it
  // into 0.
  return !item.contains("Id") || item["Id"].is_number_unsigned();
}

// The editor's list in list order, each rule's place its priority; nothing when the input
// holds no list or a malformed rule.
std::optional<std::vector<db::SRoutingRuleRow>> RowsFromJson(const json& input) {
  if (!input.is_object() || !input.contains("rules") || !input["rules"].is_array()) {
    return std::nullopt;
  }
  std::vector<db::SRoutingRuleRow> rows;
  for (const json& item : input["rules"]) {
    if (!WellFormed(item)) {
      return std::nullopt;
    }
    // Priority is the 1-based position in the list: the third rule gets 3, whatever priority the
    // page sent.
    rows.push_back(db::SRoutingRuleRow{
        .Id = Id(item),
        .name = Text(item, "name"),
        .OAD = Text(item, "OAD"),
        .DAD = Text(item, "DAD"),
        .OHost = Text(item, "OHost"),
        .Selector = Text(item, "Selector"),
        .Translation = Text(item, "Translation"),
        .Priority = static_cast<std::int32_t>(rows.size() + 1),
        .StopCheckIfNoSim = Flag(item, "StopCheckIfNoSim"),
        .priorization = Text(item, "priorization"),
        .AutoAddSelectorQuotes = Flag(item, "AutoAddSelectorQuotes"),
        .E164OADTranslate = Text(item, "E164OADTranslate"),
        .E164DADTranslate = Text(item, "E164DADTranslate"),
        .CbMatchOpMode = Text(item, "CbMatchOpMode"),
        .SkipIfNotMatch = Flag(item, "SkipIfNotMatch"),
    });
  }
  return rows;
}

constexpr const char* kMalformedList = "The rule list is not valid.";

// The first pattern of the three that does not compile, as the message box says it.
std::optional<std::string> PatternProblem(const std::string& oad, const std::string& dad,
                                          const std::string& ohost) {
  // The patterns are checked in this order, so when OAD and DAD both fail, only the OAD message is
  // returned.
  const std::pair<const char*, const std::string*> patterns[] = {
      {"OAD:", &oad}, {"DAD:", &dad}, {"Originating Host:", &ohost}};
  for (const auto& [label, pattern] : patterns) {
    if (const auto error = rules::PatternError(*pattern)) {
      // Example: a bad DAD gives a message that starts "DAD: Regex processing failure." and
      // continues with the error's code and text.
      return db::Format("%s Regex processing failure. %d: %s", label, error->code,
                        error->text.c_str());
    }
  }
  return std::nullopt;
}

// Copies a row into the evaluator's rule type; the integer flags become bools through != 0.
rules::CRoutingRule RuleOf(const db::SRoutingRuleRow& row) {
  return rules::CRoutingRule{.id = row.Id,
                             .oad = row.OAD,
                             .dad = row.DAD,
                             .ohost = row.OHost,
                             .selector = row.Selector,
                             .translation = row.Translation,
                             .priority = row.Priority,
                             .stopcheckifnosim = row.StopCheckIfNoSim != 0,
                             .priorization = row.priorization,
                             .AutoAddSelectorQuotes = row.AutoAddSelectorQuotes != 0,
                             .E164OADTranslate = row.E164OADTranslate,
                             .E164DADTranslate = row.E164DADTranslate,
                             .CbMatchOpMode = row.CbMatchOpMode,
                             .SkipIfNotMatch = row.SkipIfNotMatch != 0,
                             .name = row.name};
}

// Reads every rule from the routing database into the list shape that RowJson builds.
json ListAnswer(const DialogServices& services) {
  return RunDialogOperation(
      app::RoutingDatabaseParams(services.settings), "CDlgRoutingRules::PopulateList",
      services.logger, [](db::DbConnection& connection) {
        json rows = json::array();
        for (const db::SRoutingRuleRow& row : db::ReadRoutingRules(connection)) {
          rows.push_back(RowJson(row));
        }
        return json{{"rows", std::move(rows)}};
      });
}

}  // namespace

void CDlgRoutingRules::attach(DialogHost& host) {
  host.read("rules/list", [this](const json&) { return ListAnswer(services_); });

  // Checks only the three patterns, without opening any database.
  host.read("rules/check", [](const json& input) {
    if (const auto problem =
            PatternProblem(Text(input, "OAD"), Text(input, "DAD"), Text(input, "OHost"))) {
      return json{{"error", *problem}};
    }
    return json::object();
  });

  host.change("rules/save", [this](const json& input) {
    // A malformed request stores nothing (a missing list would delete every rule).
    const std::optional<std::vector<db::SRoutingRuleRow>> list = RowsFromJson(input);
    if (!list) {
      return json{{"error", kMalformedList}};
    }
    const std::vector<db::SRoutingRuleRow>& rows = *list;
    // The first failing row refuses the whole save and is named by its list position, e.g.
    // "Priority 2: OAD: ..." when the second rule's OAD fails.
    for (const db::SRoutingRuleRow& row : rows) {
      if (const auto problem = PatternProblem(row.OAD, row.DAD, row.OHost)) {
        return json{{"error", db::Format("Priority %d: %s", row.Priority, problem->c_str())}};
      }
    }
    json saved = RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                                    "CDlgRoutingRules::SaveRules", services_.logger,
                                    [&rows](db::DbConnection& connection) {
                                      db::SaveRoutingRules(connection, rows);
                                      return json::object();
                                    });
    // A failed write returns the operation's error, and rules_changed is not called.
    if (saved.contains("error")) {
      return saved;
    }
    // The callback is optional and runs only after a successful write.
    if (services_.rules_changed) {
      services_.rules_changed();
    }
    // Answers with a fresh read, so the page shows the rows as stored.
    return ListAnswer(services_);
  });

  // The dry run: the editor's list (saved or not) against one call, on the databases as
  // they are; no callback row is saved and no SIM stamped.
  host.change("rules/test", [this](const json& input) {
    // A malformed list is refused here too, before any database is opened.
    const std::optional<std::vector<db::SRoutingRuleRow>> rows = RowsFromJson(input);
    if (!rows) {
      return json{{"error", kMalformedList}};
    }
    std::vector<rules::CRoutingRule> list;
    for (const db::SRoutingRuleRow& row : *rows) {
      list.push_back(RuleOf(row));
    }
    // The rules are built from the editor's rows, not from the saved ones, so unsaved edits can be
    // tried.
    const rules::RoutingRuleList compiled(std::move(list), services_.logger);
    const std::string oad = Text(input, "OAD");
    const std::string dad = Text(input, "DAD");
    const std::string ohost = Text(input, "OHost");
    // std::less<> lets the check below look up a string_view without building a string.
    std::set<std::string, std::less<>> active;
    json answer = RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                                     "CDlgRoutingRules::TestRules", services_.logger,
                                     [&active](db::DbConnection& connection) {
                                       active = rules::LoadActiveGateways(connection);
                                       return json::object();
                                     });
    // If the active gateways can't be loaded, the test stops with that error.
    if (answer.contains("error")) {
      return answer;
    }
    return RunDialogOperation(
        app::OstraDatabaseParams(services_.settings), "CDlgRoutingRules::TestRules",
        services_.logger, [&](db::DbConnection& ostra) {
          // Answers from the set loaded above, so the evaluation judges a gateway active by its
          // serial.
          const rules::ActiveGatewayCheck is_active = [&active](std::string_view serial) {
            return active.contains(serial);
          };
          const rules::SRulesEvaluation evaluation = rules::EvaluateRulesFor(
              compiled, rules::SRuleSubjects{.oad = oad, .dad = dad, .ohost = ohost},
              rules::SRuleContext{.ostra = ostra,
                                  .is_active_gateway = is_active,
                                  .dry_run = true,
                                  .log = services_.logger});
          json result{{"matched", evaluation.matched}, {"result", evaluation.result}};
          // The rule and condition appear only when the evaluation returned a rule.
          if (evaluation.rule != nullptr) {
            result["rule"] = {{"name", evaluation.rule->name},
                              {"Priority", evaluation.rule->priority}};
            result["condition"] = evaluation.run.condition;
          }
          if (const auto& sim = evaluation.run.sim) {
            result["sim"] = {{"simid", sim->simid},
                             {"gateway", sim->ipaddr},
                             {"serial", sim->serialnumber},
                             {"lain", sim->lain},
                             {"ownnumber", sim->ownnumber}};
          }
          // The numbers are returned only when the result is kRuleRouted.
          if (evaluation.result == routing::kRuleRouted) {
            result["number"] = evaluation.run.number;
            result["calling_number"] = evaluation.run.calling_number;
          }
          return result;
        });
  });
}

}  // namespace cv::ui
