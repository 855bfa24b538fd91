// The main frame's hold on the routing thread, in process: the run-time toggles reach the
// switches the routing steps read (and the iMNP switch starts and stops the client
// threads), and the hourly job forgets active calls whose accounting stop never came. The frame
// runs against the test databases with a manual clock; its timers run through runDue(), its main
// loop does not run.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/FileDescriptor.h"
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
    // The iMNP server: a listening socket of the test.
    imnp_listener_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(imnp_listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(imnp_listener_.get(), 4), 0);
    ::getsockname(imnp_listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    routing_db_->exec("INSERT INTO imnp (iMNPId, IPAddress, Port) VALUES (1, '127.0.0.1', " +
                      std::to_string(ntohs(address.sin_port)) + ")");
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
    for (const char* port : {"RadiusAuthenticationPort", "RadiusAccountingPort", "ChannelInfoPort",
                             "SipUdpPort", "WebAdminPort"}) {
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
  FileDescriptor imnp_listener_;
};

// True when `fd` turns readable within the limit.
bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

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

// "Enable iMNP Connection" connects the client threads to the servers of the imnp table and
// ends them again.
TEST_F(MainFrameRoutingTest, ImnpSwitchStartsAndStopsTheClients) {
  app::SSettings settings = frame_->settings();
  ASSERT_EQ(settings.EnableiMNPConnection, 0);
  EXPECT_FALSE(Readable(imnp_listener_.get(), 300ms));  // nobody connects while it is off
  const auto copy = [&](app::SettingsToggle toggle, const app::SSettings& changed) {
    frame_->CopyToggle(toggle, changed);
  };
  ASSERT_TRUE(app::RunToggle(settings, store_, app::SettingsToggle::EnableiMNPConnection, copy));
  ASSERT_TRUE(Readable(imnp_listener_.get(), 10s));
  const FileDescriptor client(::accept(imnp_listener_.get(), nullptr, nullptr));
  ASSERT_TRUE(client.valid());

  EXPECT_FALSE(app::RunToggle(settings, store_, app::SettingsToggle::EnableiMNPConnection, copy));
  ASSERT_TRUE(Readable(client.get(), 10s));
  // The client thread closed its end (a FIN, or a reset: it closes with linger 0).
  char byte = 0;
  EXPECT_LE(::recv(client.get(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace cv::server
