#pragma once

// The rule editor's reads and writes of `routingrules`.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

// One row as the rule editor shows it. `Id` 0: a rule added in the editor, not yet stored.
struct SRoutingRuleRow {
  std::uint32_t Id = 0;
  std::string name;
  std::string OAD;
  std::string DAD;
  std::string OHost;
  std::string Selector;
  std::string Translation;
  std::int32_t Priority = 0;
  std::int32_t StopCheckIfNoSim = 0;
  std::string priorization;
  std::int32_t AutoAddSelectorQuotes = 0;
  std::string E164OADTranslate;
  std::string E164DADTranslate;
  std::string CbMatchOpMode;
  std::int32_t SkipIfNotMatch = 0;
};

// The rules in ascending Priority.
std::vector<SRoutingRuleRow> ReadRoutingRules(DbConnection& connection);

// Stores the editor's list: every rule gets its place in the list as its Priority (from 1),
// stored rules are updated, new ones inserted, and the rules no longer in the list removed.
void SaveRoutingRules(DbConnection& connection, std::span<const SRoutingRuleRow> rules);

}  // namespace cv::db
