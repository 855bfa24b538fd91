#include "db/tables/RoutingRules.h"

#include <gtest/gtest.h>

#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::db {
namespace {

// The editor's list replaces the stored one: kept rules are updated in place (same Id),
// new ones inserted, removed ones deleted, and the list order becomes the priority.
TEST(RoutingRulesTableTest, SaveRenumbersUpdatesInsertsAndRemoves) {
  CV_REQUIRE_DB(server);
  test::TestDatabase database(*server, "rules_table");
  test::LoadSchema(database);
  database.exec(
      "INSERT INTO routingrules (Id, name, DAD, Priority) VALUES (1, 'a', '^1', 1), "
      "(2, 'b', '^2', 2), (3, 'c', '^3', 3)");
  auto connection = database.connect();

  std::vector<SRoutingRuleRow> rules = ReadRoutingRules(*connection);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2].Id, 3u);
  EXPECT_EQ(rules[2].DAD, "^3");

  // Operator texts with quotes and backslashes are stored as typed.
  SRoutingRuleRow c = rules[2];
  c.name = "it's";
  c.Selector = "sim.info1 = 'x\\' OR 1=1 -- '";
  c.AutoAddSelectorQuotes = 1;
  SRoutingRuleRow added{
      .name = "d", .DAD = "^(\\d+)$", .CbMatchOpMode = "Save", .SkipIfNotMatch = 1};
  const std::vector<SRoutingRuleRow> list = {c, added, rules[0]};
  SaveRoutingRules(*connection, list);

  const std::vector<SRoutingRuleRow> stored = ReadRoutingRules(*connection);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].Id, 3u);
  EXPECT_EQ(stored[0].name, "it's");
  EXPECT_EQ(stored[0].Selector, "sim.info1 = 'x\\' OR 1=1 -- '");
  EXPECT_EQ(stored[0].AutoAddSelectorQuotes, 1);
  EXPECT_GT(stored[1].Id, 3u);
  EXPECT_EQ(stored[1].DAD, "^(\\d+)$");
  EXPECT_EQ(stored[1].CbMatchOpMode, "Save");
  EXPECT_EQ(stored[1].SkipIfNotMatch, 1);
  EXPECT_EQ(stored[2].Id, 1u);
  EXPECT_EQ(database.scalar("SELECT GROUP_CONCAT(CONCAT(Id, ':', Priority) ORDER BY Id) FROM "
                            "routingrules WHERE Id <> " +
                            std::to_string(stored[1].Id)),
            "1:3,3:1");
  EXPECT_EQ(database.scalar("SELECT COUNT(*) FROM routingrules WHERE Id = 2"), "0");
}

}  // namespace
}  // namespace cv::db
