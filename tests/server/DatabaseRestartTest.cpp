// The built callvane while its database restarts: a private MariaDB of the test's own is
// stopped and started under the running server, which must route again at once and lose
// no call-statistics row.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DemoData.h"
#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "support/Processes.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::server {
namespace {

using namespace std::chrono_literals;

using cv::test::Child;
using cv::test::FreePort;
using cv::test::ReadIfThere;
using cv::test::Shell;
using cv::test::WaitFor;

class DatabaseRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cv::test::DbServer::FromEnvironment()) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    if (std::system("which radclient > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
    }
    const unsigned db_port = FreePort(SOCK_STREAM);
    instance_ = std::make_unique<cv::test::DbInstance>(folder_.path() / "db", db_port, "cvrestart",
                                                       "secret");
    ASSERT_TRUE(instance_->start());
    server_ = cv::test::DbServer{"127.0.0.1", db_port, "cvrestart", "secret"};
    routing_ = std::make_unique<cv::test::TestDatabase>(server_, "cvdrr");
    ostra_ = std::make_unique<cv::test::TestDatabase>(server_, "cvdro");
    test::LoadDemoDatabases(*routing_, *ostra_);
    std::filesystem::create_directories(work_dir());
    std::filesystem::create_directories(runtime_dir());
    radius_port_ = FreePort(SOCK_DGRAM);
    channel_port_ = FreePort(SOCK_DGRAM);
  }

  void TearDown() override {
    // The databases are dropped through their own connections while the server still runs.
    routing_.reset();
    ostra_.reset();
    instance_.reset();
  }

  std::filesystem::path work_dir() const { return folder_.path() / "work"; }
  std::filesystem::path runtime_dir() const { return folder_.path() / "runtime"; }
  std::string Log() const { return ReadIfThere(work_dir() / "logfiles" / "RedeZidador.log"); }

  std::unique_ptr<Child> StartCallvane() {
    const auto config = folder_.path() / "callvane.ini";
    std::ofstream file(config);
    file << "[Settings]\n";
    for (const auto& [prefix, name] :
         {std::pair{"RedeZidadorDB", routing_->name()}, std::pair{"OstraDB", ostra_->name()}}) {
      file << prefix << "Name = \"" << name << "\"\n"
           << prefix << "Host = \"127.0.0.1\"\n"
           << prefix << "Port = " << server_.port << "\n"
           << prefix << "User = \"" << server_.user << "\"\n"
           << prefix << "Password = \"" << server_.password << "\"\n";
    }
    file << "OwnIPAddress = \"127.0.0.1\"\nChannelInfoAddress = \"127.0.0.1\"\n"
         << "RadiusAuthenticationPort = " << radius_port_ << "\n"
         << "ChannelInfoPort = " << channel_port_ << "\n"
         << "SipUdpPort = " << sip_port_ << "\n"
         << "WebAdminPort = " << FreePort(SOCK_STREAM) << "\n";
    file.close();
    return std::make_unique<Child>(
        std::vector<std::string>{CALLVANE_PATH, "--config", config.string(), "--answer", "yes",
                                 work_dir().string()},
        runtime_dir().string(), folder_.path() / "callvane.out");
  }

  // One routing request with a calling number of its own (so that no answer comes from
  // the duplicate cache); counts the answers. True for an Access-Accept.
  bool Ask() {
    const auto request = folder_.write(
        "request.txt",
        "User-Name = \"gw-user\", User-Password = \"demo-pass\", Service-Type = Login-User, "
        "Called-Station-Id = \"491511234567\", Calling-Station-Id = \"4969" +
            std::to_string(1000 + requests_++) + "\"\n");
    const std::string answer =
        Shell("radclient -x -r 1 -t 2 -f " + request.string() +
              " 127.0.0.1:" + std::to_string(radius_port_) + " auth demo-secret 2>&1");
    // While the database is away the client's secret cannot be read, so the reject is
    // signed with the default secret and radclient refuses it: still an answer.
    if (answer.find("Access-Reject") != std::string::npos ||
        answer.find("Reply verification failed") != std::string::npos) {
      ++rejected_;
    }
    if (answer.find("Received Access-Accept") != std::string::npos) {
      ++accepted_;
      return true;
    }
    return false;
  }

  // A count through a new connection (the test's own may be stale after the restart).
  std::string Count(const std::string& condition) {
    auto connection = routing_->connect();
    db::CMyQuery query(connection->handle());
    db::DbResult result(query.query(), "SELECT COUNT(*) FROM callstatistics WHERE " + condition);
    return db::DbResult::field(result.first(), 0);
  }

  cv::test::TempDir folder_;
  std::unique_ptr<cv::test::DbInstance> instance_;
  cv::test::DbServer server_;
  std::unique_ptr<cv::test::TestDatabase> routing_;
  std::unique_ptr<cv::test::TestDatabase> ostra_;
  unsigned radius_port_ = 0;
  unsigned channel_port_ = 0;
  unsigned sip_port_ = 0;  // any free port: no SIP here
  int requests_ = 0;
  int accepted_ = 0;
  int rejected_ = 0;
};

TEST_F(DatabaseRestartTest, RoutingGoesOnThroughTheOutageAndNoStatisticsRowIsLost) {
  auto callvane = StartCallvane();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Log().find("[DBG] Authentication server created") != std::string::npos ||
               !callvane->running();
      },
      20s));
  ASSERT_TRUE(callvane->running()) << Log();
  // The demo farm keeps reporting its channels, all free, so that every request can be
  // routed once the last booking was replaced by a fresh report.
  Child farm({GATEWAY_SIM_PATH, "--interval", "1", "--duration", "600", "--load", "0", "--host",
              "127.0.0.1", "--port", std::to_string(channel_port_)},
             runtime_dir().string(), folder_.path() / "gateway_sim.out");
  const auto routed = [&] { return WaitFor([&] { return Ask(); }, 5s); };
  ASSERT_TRUE(WaitFor([&] { return Ask(); }, 10s)) << Log();
  EXPECT_TRUE(routed()) << Log();

  // The rows of the calls so far are in the table before the database goes away: a batch
  // whose commit the shutting-down server still made but could not confirm would be written
  // again, and this test counts rows.
  ASSERT_TRUE(
      WaitFor([&] { return Count("RoutedGW IS NOT NULL") == std::to_string(accepted_); }, 10s));

  // While the database is away the routing tables are in memory: calls are routed as
  // before, and the log says once that the data cannot be refreshed.
  ASSERT_TRUE(instance_->stop());
  EXPECT_TRUE(Ask()) << Log();
  EXPECT_TRUE(WaitFor(
      [&] { return Log().find("[ERR] Routing data: database not reachable") != std::string::npos; },
      10s))
      << Log();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Ask()) << Log();
  }
  EXPECT_EQ(cv::test::Count(Log(), "[ERR] Routing data: database not reachable"), 1u);
  ASSERT_TRUE(instance_->start());
  EXPECT_TRUE(routed()) << Log();

  // Once the database answers, a change made there reaches routing again: every gateway
  // excluded leaves no channel.
  {
    auto connection = routing_->connect();
    connection->execute("UPDATE gateways SET Flags = Flags | 4");
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        const int before = rejected_;
        Ask();
        return rejected_ > before;
      },
      15s))
      << Log();

  // Every answer has its row once the statistics writer has caught up, the rows of the
  // outage too.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Count("RoutedGW IS NOT NULL") == std::to_string(accepted_) &&
               Count("RejectReason IS NOT NULL") == std::to_string(rejected_);
      },
      30s))
      << "accepted " << accepted_ << ", rejected " << rejected_ << ", rows "
      << Count("RoutedGW IS NOT NULL") << " and " << Count("RejectReason IS NOT NULL") << "\n"
      << Log();

  callvane->signal(SIGTERM);
  EXPECT_EQ(callvane->wait(60s).value_or(-1), 0);
}

}  // namespace
}  // namespace cv::server
