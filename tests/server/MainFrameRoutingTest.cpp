// The main frame's hold on the routing thread, in process: the run-time toggles reach the
// switches the routing steps read, and the hourly job forgets active calls whose
// accounting stop never came. The frame runs against the test databases with a manual
// clock; its timers run through runDue(), its main loop does not run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "server/CMainFrame.h"
#include "support/SchemaLoader.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::server {
namespace {

using namespace std::chrono_literals;

class MainFrameRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = cv::test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_db_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvmfr");
    ostra_db_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvmfo");
    cv::test::LoadSchema(*routing_db_);
    cv::test::LoadSchema(*ostra_db_,
                         std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
    const std::string_view S = app::kSettingsSection;
    for (const auto& [prefix, name] : {std::pair{"RedeZidadorDB", routing_db_->name()},
                                       std::pair{"OstraDB", ostra_db_->name()}}) {
      const std::string key(prefix);
      store_.setString(S, key + "Name", name);
      store_.setString(S, key + "Host", server_->host);
      store_.setInt(S, key + "Port", static_cast<std::int32_t>(server_->port));
      store_.setString(S, key + "User", server_->user);
      store_.setString(S, key + "Password", server_->password);
    }
    store_.setString(S, "OwnIPAddress", "127.0.0.1");
    store_.setString(S, "ChannelInfoAddress", "127.0.0.1");
    for (const char* port :
         {"RadiusAuthenticationPort", "ChannelInfoPort", "SipUdpPort", "WebAdminPort"}) {
      store_.setInt(S, port, 0);
    }
    store_.setString(S, "LogPath", (folder_.path() / "logfiles").string());
    store_.setInt(S, "CallStatsBackupInterval", 0);
    // The frame keeps its CDR folder below the working directory.
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());

    SMainFrameOptions options;
    options.application_directory = folder_.path();
    options.clock = &clock_;
    frame_ = std::make_unique<CMainFrame>(store_, std::move(options));
    ASSERT_TRUE(frame_->Create());
    ASSERT_NE(frame_->routingThread(), nullptr);
  }

  void TearDown() override {
    frame_.reset();
    if (!previous_directory_.empty()) {
      std::filesystem::current_path(previous_directory_);
    }
  }

  // The switches as the routing thread reads them, after everything posted to it so far.
  routing::SRoutingSwitches RoutingSwitches() {
    std::promise<routing::SRoutingSwitches> read;
    auto result = read.get_future();
    frame_->routingThread()->post([&] { read.set_value(frame_->routingThread()->switches()); });
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }

  ManualClock clock_;
  SettingsStore store_;
  cv::test::TempDir folder_;
  std::filesystem::path previous_directory_;
  std::unique_ptr<cv::test::DbServer> server_;
  std::unique_ptr<cv::test::TestDatabase> routing_db_;
  std::unique_ptr<cv::test::TestDatabase> ostra_db_;
  std::unique_ptr<CMainFrame> frame_;
};

// Every toggle the routing thread reads is in force there as soon as the menu entry ran,
// on and off again, whichever lock guards it.
TEST_F(MainFrameRoutingTest, TogglesReachTheRoutingThreadAtOnce) {
  using app::SettingsToggle;
  struct Case {
    SettingsToggle toggle;
    bool routing::SRoutingSwitches::*read;
  } cases[] = {
      {SettingsToggle::EnableiMNPConnection, &routing::SRoutingSwitches::EnableiMNPConnection},
      {SettingsToggle::UsePrefixAsiMNPCode, &routing::SRoutingSwitches::UsePrefixAsiMNPCode},
      {SettingsToggle::UseDefaultRouting, &routing::SRoutingSwitches::UseDefaultRouting},
      {SettingsToggle::EnableCustomerPrefixRouting,
       &routing::SRoutingSwitches::EnableCustomerPrefixRouting},
      {SettingsToggle::PrecedeiMNPCode, &routing::SRoutingSwitches::PrecedeiMNPCode},
      {SettingsToggle::EnableCallStatistics, &routing::SRoutingSwitches::EnableCallStatistics},
  };
  app::SSettings settings = frame_->settings();
  const auto copy = [&](SettingsToggle toggle, const app::SSettings& changed) {
    frame_->CopyToggle(toggle, changed);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(app::ToggleInfo(c.toggle).menu_text);
    const bool before = RoutingSwitches().*c.read;
    EXPECT_EQ(before, app::IsToggleChecked(settings, c.toggle));
    EXPECT_EQ(app::RunToggle(settings, store_, c.toggle, copy), !before);
    EXPECT_EQ(RoutingSwitches().*c.read, !before);
    EXPECT_EQ(app::RunToggle(settings, store_, c.toggle, copy), before);
    EXPECT_EQ(RoutingSwitches().*c.read, before);
  }
}

// Calls without an accounting stop are forgotten by the hourly job once they are older than
// "ActiveCallMaxAgeHours" (24 unless set; written back like the other settings).
TEST_F(MainFrameRoutingTest, HourlyJobForgetsActiveCallsPastTheirAge) {
  EXPECT_EQ(frame_->settings().ActiveCallMaxAgeHours, 24);
  EXPECT_EQ(store_.getInt(app::kSettingsSection, "ActiveCallMaxAgeHours", -1), 24);
  ASSERT_TRUE(frame_->timers().isArmed(kActiveCallPruneTimer));

  routing::ActiveCallTable& calls = frame_->activeCalls();
  calls.put(1, {"never stopped", 0, 1});
  clock_.advance(23h);
  calls.put(2, {"still running", 0, 1});
  clock_.advance(1h + 30min);  // call 1 is 24.5 hours old, call 2 1.5 hours
  frame_->timers().runDue();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls.take(2).has_value());
}

}  // namespace
}  // namespace cv::server
