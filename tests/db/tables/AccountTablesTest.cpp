// The users (`accesstable`) and RADIUS secrets (`nassecrets`) of the routing database, and
// the rule count of the routing priorities dialog, against the real server.
#include "db/tables/AccessTable.h"
#include "db/tables/NasSecrets.h"
#include "db/tables/RoutingRuleCount.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::db {
namespace {

// Both tables have the same shape (id, name, secret); one table of cases covers them.
struct STableFunctions {
  const char* name;
  const char* table;
  std::function<std::vector<std::pair<std::string, std::string>>(DbConnection&)> fill;
  std::function<std::uint32_t(DbConnection&, std::string_view, std::string_view)> add;
  std::function<void(DbConnection&, std::uint32_t, std::string_view, std::string_view)> change;
  std::function<void(DbConnection&, std::uint32_t)> remove;
  std::function<std::optional<std::string>(DbConnection&, std::uint32_t)> secret_of;
};

std::vector<STableFunctions> Tables() {
  return {
      {"accesstable", "accesstable",
       [](DbConnection& c) {
         std::vector<std::pair<std::string, std::string>> rows;
         for (const auto& row : ReadAccessTable(c))
           rows.emplace_back(row.UserName, row.Password);
         return rows;
       },
       AddAccessTableRow, ChangeAccessTableRow, DeleteAccessTableRow,
       [](DbConnection& c, std::uint32_t id) -> std::optional<std::string> {
         const auto row = ReadAccessTableRow(c, id);
         return row ? std::optional(row->Password) : std::nullopt;
       }},
      {"nassecrets", "nassecrets",
       [](DbConnection& c) {
         std::vector<std::pair<std::string, std::string>> rows;
         for (const auto& row : ReadNasSecrets(c))
           rows.emplace_back(row.IPAddress, row.Secret);
         return rows;
       },
       AddNasSecretRow, ChangeNasSecretRow, DeleteNasSecretRow,
       [](DbConnection& c, std::uint32_t id) -> std::optional<std::string> {
         const auto row = ReadNasSecretRow(c, id);
         return row ? std::optional(row->Secret) : std::nullopt;
       }},
  };
}

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(AccountTablesTest, AddChangeDeleteAndFillRoundTripEveryValueAsTyped) {
  CV_REQUIRE_DB(server);
  for (const STableFunctions& t : Tables()) {
    SCOPED_TRACE(t.name);
    test::TestDatabase database(*server, "cvacct");
    test::LoadSchema(database);
    auto connection = database.connect();

    // Quotes, backslashes and statement text arrive as data, never as SQL.
    const std::string hostile = "o'neil\\'); DELETE FROM " + std::string(t.table) + "; -- ";
    const std::uint32_t first = t.add(*connection, "alice", "pw-1");
    const std::uint32_t second = t.add(*connection, hostile, hostile);
    const std::uint32_t third = t.add(*connection, "blank", "");
    EXPECT_NE(first, second);
    EXPECT_EQ(t.fill(*connection), (Rows{{"alice", "pw-1"}, {hostile, hostile}, {"blank", ""}}));

    t.change(*connection, first, "alice2", "pw-2");
    EXPECT_EQ(t.secret_of(*connection, first), "pw-2");
    EXPECT_EQ(t.secret_of(*connection, second), hostile);

    t.remove(*connection, second);
    t.remove(*connection, third);
    EXPECT_EQ(t.fill(*connection), (Rows{{"alice2", "pw-2"}}));
    EXPECT_EQ(t.secret_of(*connection, second), std::nullopt);
  }
}

TEST(AccountTablesTest, RuleCountFollowsTheTable) {
  CV_REQUIRE_DB(server);
  test::TestDatabase database(*server, "cvrules");
  test::LoadSchema(database);
  auto connection = database.connect();
  EXPECT_EQ(CountRoutingRules(*connection), 0u);
  database.exec("INSERT INTO routingrules (name, Priority) VALUES ('a', 1), ('b', 2)");
  EXPECT_EQ(CountRoutingRules(*connection), 2u);
}

}  // namespace
}  // namespace cv::db
