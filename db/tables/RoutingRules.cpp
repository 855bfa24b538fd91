/*
 * Loads and saves the routing rules, whose order is their Priority. ReadRoutingRules returns them
 * in ascending Priority. SaveRoutingRules takes the edited list in that order, numbers the rules
 * again from 1, updates the rules with an Id and inserts those without one. Any stored rule
 * missing from the list keeps the Priority 0 set at the start and is deleted at the end.
 */
#include "db/tables/RoutingRules.h"

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"

namespace cv::db {

std::vector<SRoutingRuleRow> ReadRoutingRules(DbConnection& connection) {
  connection.ensure();
  CMyQuery query(connection.handle());
  // The struct fields are filled by column position. Id is column 7 and name is column 14, so a
  // change to this select list must move the indices with it.
  DbResult rows(query.query(),
                "select oad, dad, OHost, Selector, Translation, Priority, StopCheckIfNoSim, Id, "
                "priorization, AutoAddSelectorQuotes, E164OADTranslate, E164DADTranslate, "
                "CbMatchOpMode, SkipIfNotMatch, name from routingrules order by Priority ASC");
  std::vector<SRoutingRuleRow> rules;
  rules.reserve(rows.size());
  for (auto row = rows.first(); row != nullptr; row = rows.next()) {
    rules.push_back(SRoutingRuleRow{
        .Id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 7)),
        .name = DbResult::field(row, 14),
        .OAD = DbResult::field(row, 0),
        .DAD = DbResult::field(row, 1),
        .OHost = DbResult::field(row, 2),
        .Selector = DbResult::field(row, 3),
        .Translation = DbResult::field(row, 4),
        .Priority = static_cast<std::int32_t>(DbResult::asInt(row, 5)),
        .StopCheckIfNoSim = static_cast<std::int32_t>(DbResult::asInt(row, 6)),
        .priorization = DbResult::field(row, 8),
        .AutoAddSelectorQuotes = static_cast<std::int32_t>(DbResult::asInt(row, 9)),
        .E164OADTranslate = DbResult::field(row, 10),
        .E164DADTranslate = DbResult::field(row, 11),
        .CbMatchOpMode = DbResult::field(row, 12),
        .SkipIfNotMatch = static_cast<std::int32_t>(DbResult::asInt(row, 13)),
    });
  }
  return rules;
}

void SaveRoutingRules(DbConnection& connection, std::span<const SRoutingRuleRow> rules) {
  connection.ensure();
  CMyQuery query(connection.handle());
  // Every text field is escaped through the connection before it goes into a statement; numeric
  // fields are formatted as numbers.
  const auto text = [&connection](const std::string& value) { return connection.escape(value); };
  // Every kept rule gets a priority of 1 or more; what still has 0 after the commit was
  // deleted in the editor.
  query.exec("BEGIN ");
  // Zeroing every priority first marks all stored rules. Only the rules written below get their
  // marker replaced.
  query.exec("update routingrules set Priority = 0");
  std::int32_t priority = 0;
  for (const SRoutingRuleRow& rule : rules) {
    // Priorities follow the list position: three rules are stored as 1, 2 and 3, whatever their
    // old priorities were.
    ++priority;
    // A nonzero Id updates that row. An Id with no matching row updates nothing and is not
    // inserted either.
    if (rule.Id != 0) {
      query.exec(Format(
          "update routingrules set name = '%s', OAD = '%s', DAD = '%s', OHost = '%s', Selector = "
          "'%s', Translation = '%s', Priority = %d, StopCheckIfNoSim = %d, priorization = '%s', "
          "AutoAddSelectorQuotes = %d, E164OADTranslate = '%s', E164DADTranslate = '%s', "
          "CbMatchOpMode = '%s', SkipIfNotMatch = %d where Id = %u",
          text(rule.name).c_str(), text(rule.OAD).c_str(), text(rule.DAD).c_str(),
          text(rule.OHost).c_str(), text(rule.Selector).c_str(), text(rule.Translation).c_str(),
          priority, rule.StopCheckIfNoSim, text(rule.priorization).c_str(),
          rule.AutoAddSelectorQuotes, text(rule.E164OADTranslate).c_str(),
          text(rule.E164DADTranslate).c_str(), text(rule.CbMatchOpMode).c_str(),
          rule.SkipIfNotMatch, rule.Id));
    } else {
      query.exec(Format(
          "insert into routingrules (name, OAD, DAD, OHost, Selector, Translation, Priority, "
          "StopCheckIfNoSim, priorization, AutoAddSelectorQuotes, E164OADTranslate, "
          "E164DADTranslate, CbMatchOpMode, SkipIfNotMatch) values('%s', '%s', '%s', '%s', "
          "'%s', '%s', %d, %d, '%s', %d, '%s', '%s', '%s', %d)",
          text(rule.name).c_str(), text(rule.OAD).c_str(), text(rule.DAD).c_str(),
          text(rule.OHost).c_str(), text(rule.Selector).c_str(), text(rule.Translation).c_str(),
          priority, rule.StopCheckIfNoSim, text(rule.priorization).c_str(),
          rule.AutoAddSelectorQuotes, text(rule.E164OADTranslate).c_str(),
          text(rule.E164DADTranslate).c_str(), text(rule.CbMatchOpMode).c_str(),
          rule.SkipIfNotMatch));
    }
  }
  query.exec("COMMIT ");
  // With stored rules 5, 7 and 9 and a list of 9, 5 and one new rule, the priorities become 9→1,
  // 5→2 and new→3. Rule 7 keeps 0 and is removed here.
  query.exec("delete from routingrules where Priority = 0");
}

}  // namespace cv::db
