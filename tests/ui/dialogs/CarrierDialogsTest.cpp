// The server sides of the carriers and channel usage dialogs, called as the web
// administration calls them, against a real MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogTestHost.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/RoutingSnapshot.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {
namespace {

using nlohmann::json;

using test_support::RecordingHost;

// Wires its own DialogServices instead of using DialogTest, so it can capture the carrier refresh
// listener. It seeds two carriers under LAIN 26201 with Sub Ids 1 and 2, both serving prefix 4917
// with A at priority 1, and carrier C alone under 26202 with prefix 4930.
class CarrierDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database_ = std::make_unique<test::TestDatabase>(*server_, "cvdlgc");
    test::LoadSchema(*database_);
    database_->exec(
        "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId) VALUES "
        "(1, 'A', '26201', 1), (2, 'B', '26201', 2), (3, 'C', '26202', 1)");
    database_->exec(
        "INSERT INTO carrierprefix (CarrierId, Prefix, Priority) VALUES (1, '4917', 1), "
        "(2, '4917', 2), (3, '4930', 1)");
    settings_.RedeZidadorDBName = database_->name();
    settings_.RedeZidadorDBHost = server_->host;
    settings_.RedeZidadorDBPort = static_cast<std::int32_t>(server_->port);
    settings_.RedeZidadorDBUser = server_->user;
    settings_.RedeZidadorDBPassword = server_->password;
    // carrier_refresh is how the usage dialog hands over its listener for carrier records. The
    // fixture keeps the listener so Refresh can feed records to it, and the listener becomes empty
    // again once the last usage window is closed.
    services_ = std::make_unique<DialogServices>(DialogServices{
        .settings = settings_,
        .store = store_,
        .model = model_,
        .tables_changed = [this](unsigned tables) { changed_tables_.push_back(tables); },
        .carrier_refresh =
            [this](std::function<void(const channels::CLainRefreshObj&)> listener) {
              carrier_listener_ = std::move(listener);
            },
    });
    // Attaching each dialog registers its read and change handlers on host_ by path.
    dialogs_ = MakeAdminDialogs(*services_);
    for (auto& dialog : dialogs_) {
      dialog->attach(host_);
    }
  }

  // Uses at(), so a path no dialog registered throws std::out_of_range instead of returning null.
  json Read(const std::string& path, json input = json::object()) {
    return host_.reads.at(path)(input);
  }
  json Change(const std::string& path, json input) { return host_.changes.at(path)(input); }

  // LAIN -> Sub Ids as the channel model holds them.
  std::map<std::string, std::vector<int>> SubIdLists() {
    channels::SubIdPriorityLists& lists = model_.subIdPriorities();
    std::lock_guard lock(lists.mutex());
    std::map<std::string, std::vector<int>> result;
    for (const auto& list : lists.lists()) {
      for (const auto& entry : list.sub_ids) {
        result[list.lain].push_back(entry.sub_id);
      }
    }
    return result;
  }

  void Refresh(const char* lain, int sub_id, int active, int free, int permitted) {
    channels::CLainRefreshObj carrier;
    // Copies at most one byte less than the field holds into lain.
    std::strncpy(carrier.lain, lain, sizeof carrier.lain - 1);
    carrier.sub_id = sub_id;
    carrier.active_total = active;
    carrier.free_total = free;
    carrier.permitted_total = permitted;
    // Fails the test when no usage window has registered a listener.
    ASSERT_TRUE(carrier_listener_);
    carrier_listener_(carrier);
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> database_;
  app::SSettings settings_;
  // A fixed file name in the temporary folder, so successive runs reuse the same settings file.
  SettingsStore store_{std::filesystem::temp_directory_path() / "cv-carrier-dialogs-test.ini"};
  channels::ChannelModel model_;
  std::vector<unsigned> changed_tables_;
  std::function<void(const channels::CLainRefreshObj&)> carrier_listener_;
  std::unique_ptr<DialogServices> services_;
  RecordingHost host_;
  // Declared last, so the dialogs are destroyed before host_, services_ and the model they were
  // built from.
  AdminDialogs dialogs_;
};

// Each accepted store, priority edit or delete rebuilds the model's Sub Id lists from the database
// and sends one kCarriersTable notice.
TEST_F(CarrierDialogsTest, EveryCarrierChangeRebuildsTheSubIdListsAndTellsRouting) {
  const json store = {{"id", 0},        {"name", "D"},        {"lain", "26202"},
                      {"sub_id", "2"},  {"prefixes", "4930"}, {"imnp_ids", ""},
                      {"precede", true}};
  const json stored = Change("carriers/store", store);
  ASSERT_FALSE(stored.contains("error")) << stored;
  // D joins C under 26202 as Sub Id 2, while 26201 keeps A's Sub Id 1 before B's 2.
  EXPECT_EQ(SubIdLists(),
            (std::map<std::string, std::vector<int>>{{"26201", {1, 2}}, {"26202", {1, 2}}}));
  EXPECT_EQ(changed_tables_, std::vector<unsigned>{routing::kCarriersTable});

  // The priority editor puts B first for 4917.
  ASSERT_FALSE(
      Change(
          "carriers/priorities",
          {{"prefix", "4917"},
           {"rows", {{{"carrier", "A"}, {"priority", 2}}, {{"carrier", "B"}, {"priority", "1"}}}}})
          .contains("error"));
  // Priorities may arrive as numbers or as text. B now has priority 1 for 4917, so its Sub Id 2
  // moves to the front of 26201.
  EXPECT_EQ(SubIdLists().at("26201"), (std::vector<int>{2, 1}));

  // Removing A and B empties 26201, and its list disappears. Three changes in this test gave three
  // notices.
  ASSERT_FALSE(Change("carriers/delete", {{"ids", {1, 2}}}).contains("error"));
  EXPECT_EQ(SubIdLists(), (std::map<std::string, std::vector<int>>{{"26202", {1, 2}}}));
  EXPECT_EQ(changed_tables_.size(), 3u);
}

TEST_F(CarrierDialogsTest, RefusedStoresChangeNothing) {
  // With an iMNP server on record, each prefix needs its own iMNP id, which is what the first case
  // checks.
  database_->exec("INSERT INTO imnp (IPAddress, Port) VALUES ('127.0.0.1', 5555)");
  const struct {
    json input;
    std::string error;
  } cases[] = {
      // Two prefixes but one iMNP id while iMNP servers exist.
      {{{"id", 3},
        {"name", "C"},
        {"lain", "26202"},
        {"sub_id", 1},
        {"prefixes", "4930,4931"},
        {"imnp_ids", "1"}},
       "Number of carrier prefixes and iMNP Ids do not match;\nSpecify iMNP Id for each carrier "
       "prefix."},
      {{{"id", 3}, {"name", "C"}, {"lain", "26202"}, {"sub_id", "-1"}, {"prefixes", "4930"}},
       "Carrier Sub Id must be a whole number from 0 to 2147483647."},
      {{{"id", 3},
        {"name", "C"},
        {"lain", "26202"},
        {"sub_id", "1; DROP TABLE carriers"},
        {"prefixes", "4930"}},
       "Carrier Sub Id must be a whole number from 0 to 2147483647."},
  };
  for (const auto& c : cases) {
    // Each case is refused by the dialog's checks before the database is touched, as the unchanged
    // carrier below and the empty notice list show.
    EXPECT_EQ(Change("carriers/store", c.input).value("error", ""), c.error) << c.input;
  }
  // The database's own refusal: its error text, and the tables as they were.
  const json duplicate = Change("carriers/store", {{"id", 3},
                                                   {"name", "C"},
                                                   {"lain", "26201"},
                                                   {"sub_id", 1},
                                                   {"prefixes", "5"},
                                                   {"imnp_ids", ""}});
  EXPECT_TRUE(
      duplicate.value("error", "")
          .starts_with("[ERR] CDlgCarrierList::DBChangeCarrierPrefixes Error: Duplicate entry"))
      << duplicate;
  // C keeps its old LAIN and its one prefix, so neither the carrier row nor its prefixes changed.
  EXPECT_EQ(database_->scalar("SELECT CONCAT(LAIN, ':', GROUP_CONCAT(Prefix)) FROM carriers "
                              "JOIN carrierprefix USING (CarrierId) WHERE CarrierId = 3"),
            "26202:4930");
  EXPECT_TRUE(changed_tables_.empty());
}

// Opens one window per view. Each answer carries a window number and initial rows equal to a
// separate rows read for that window.
TEST_F(CarrierDialogsTest, UsageCountersStartAtZeroAndSumTheCarriersOfAPrefix) {
  const json prefix_view = Read("channel-usage/open", {{"view", "prefix"}});
  const json lain_view = Read("channel-usage/open", {{"view", "lain"}});
  ASSERT_FALSE(prefix_view.contains("error")) << prefix_view;
  // Sends the window number back as text, as the page does.
  const auto rows = [&](const json& window) {
    return Read("channel-usage/rows", {{"window", std::to_string(window.at("window").get<int>())}})
        .at("rows");
  };
  EXPECT_EQ(prefix_view.at("rows"), rows(prefix_view));
  for (const json& row : prefix_view.at("rows")) {
    // Column 1 holds the active total, which is zero before any record arrives.
    EXPECT_EQ(row.at(1), 0);
  }

  Refresh("26201", 1, 3, 5, 8);
  Refresh("26201", 2, 1, 2, 3);
  Refresh("26202", 1, 4, 0, 4);
  Refresh("26201", 1, 2, 6, 8);  // the latest totals replace the earlier ones
  // Indexes the rows by prefix so the check does not depend on row order.
  std::map<std::string, json> by_prefix;
  for (const json& row : rows(prefix_view)) {
    by_prefix[row.at(0).get<std::string>()] = row;
  }
  // 4917 sums A (2, 6, 8 after the replacement) and B (1, 2, 3) into 3 active, 8 free and 11
  // permitted. 4930 is C alone: 4, 0, 4.
  EXPECT_EQ(by_prefix.at("4917"), json({"4917", 3, 8, 11}));
  EXPECT_EQ(by_prefix.at("4930"), json({"4930", 4, 0, 4}));
  // The LAIN view lists each carrier with its Sub Id as text and its prefix, followed by its own
  // totals rather than a sum.
  EXPECT_EQ(rows(lain_view).at(1), json({"26201", "2", "4917", 1, 2, 3}));

  // Closing the last window stops the records.
  Change("channel-usage/close", {{"window", prefix_view.at("window")}});
  // The listener stays while any window is open and is cleared with the last one. A rows read for
  // a closed window is an error.
  EXPECT_TRUE(carrier_listener_);
  Change("channel-usage/close", {{"window", lain_view.at("window")}});
  EXPECT_FALSE(carrier_listener_);
  EXPECT_TRUE(Read("channel-usage/rows", {{"window", "1"}}).contains("error"));
}

}  // namespace
}  // namespace cv::ui
