// The built callvane end to end: started by the test with its own settings file, runtime
// folder and working directory against the demo databases, fed by gateway_sim and asked by
// radclient.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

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
#include "server/CMainFrame.h"
#include "support/Processes.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::server {
namespace {

using namespace std::chrono_literals;

using cv::test::Child;
using cv::test::Count;
using cv::test::FreePort;
using cv::test::ReadIfThere;
using cv::test::WaitFor;

class CallvaneProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = cv::test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvpgr");
    ostra_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvpgo");
    test::LoadDemoDatabases(*routing_, *ostra_);
    std::filesystem::create_directories(work_dir());
    std::filesystem::create_directories(runtime_dir());
    radius_port_ = FreePort();
    web_port_ = FreePort(SOCK_STREAM);
    channel_port_ = FreePort();
    sip_port_ = FreePort();
  }

  std::filesystem::path work_dir() const { return folder_.path() / "work"; }
  std::filesystem::path runtime_dir() const { return folder_.path() / "runtime"; }
  std::filesystem::path config() const { return folder_.path() / "callvane.ini"; }
  std::filesystem::path log_file() const { return work_dir() / "logfiles" / "RedeZidador.log"; }
  std::string Log() const { return ReadIfThere(log_file()); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // A settings file with only what the test needs; everything else takes its default.
  void WriteSettings(const std::string& extra = "", std::optional<unsigned> db_port = {}) {
    const auto text = [](const std::string& value) { return "\"" + value + "\""; };
    std::ofstream file(config());
    file << "[Settings]\n";
    for (const char* prefix : {"RedeZidadorDB", "OstraDB"}) {
      const bool routing = std::string(prefix) == "RedeZidadorDB";
      file << prefix << "Name = " << text(routing ? routing_->name() : ostra_->name()) << "\n"
           << prefix << "Host = " << text(server_->host) << "\n"
           << prefix << "Port = " << db_port.value_or(server_->port) << "\n"
           << prefix << "User = " << text(server_->user) << "\n"
           << prefix << "Password = " << text(server_->password) << "\n";
    }
    file << "OwnIPAddress = \"127.0.0.1\"\nChannelInfoAddress = \"127.0.0.1\"\n"
         << "RadiusAuthenticationPort = " << radius_port_ << "\n"
         << "ChannelInfoPort = " << channel_port_ << "\n"
         << "SipUdpPort = " << sip_port_ << "\n"
         << "WebAdminPort = " << web_port_ << "\n"
         << extra;
  }

  std::unique_ptr<Child> Start(const std::string& answer = "yes", const std::string& name = "a") {
    std::vector<std::string> arguments = {CALLVANE_PATH, "--config", config().string()};
    if (!answer.empty()) {
      arguments.push_back("--answer");
      arguments.push_back(answer);
    }
    arguments.push_back(work_dir().string());
    return std::make_unique<Child>(arguments, runtime_dir().string(),
                                   folder_.path() / ("callvane-" + name + ".out"));
  }

  // Started when the routing thread reported its open socket.
  bool WaitStarted(Child& child) {
    return WaitFor(
               [&] { return Logged("[DBG] Authentication server created") || !child.running(); },
               20s) &&
           child.running();
  }

  std::string Radclient(const std::string& called) {
    const auto request =
        folder_.write("request.txt",
                      "User-Name = \"gw-user\", User-Password = \"demo-pass\", Service-Type = "
                      "Login-User, Called-Station-Id = \"" +
                          called + "\", Calling-Station-Id = \"4969777\"\n");
    const std::string command = "radclient -x -r 1 -t 2 -f " + request.string() +
                                " 127.0.0.1:" + std::to_string(radius_port_) +
                                " auth demo-secret 2>&1";
    return cv::test::Shell(command);
  }

  // The administrator password, set with the program's own command.
  void SetAdminPassword() {
    const std::string command = std::string(CALLVANE_PATH) + " --config " + config().string() +
                                " --set-admin-password > /dev/null";
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fputs("program-test-pw\n", pipe);
    ASSERT_EQ(::pclose(pipe), 0);
  }

  // A logged-in browser session of the web administration.
  struct WebSession {
    std::unique_ptr<httplib::Client> client;
    httplib::Headers headers;  // cookie, origin and CSRF token

    nlohmann::json get(const char* path) {
      const auto response = client->Get(path, headers);
      return response && response->status == 200 ? nlohmann::json::parse(response->body)
                                                 : nlohmann::json();
    }
    bool post(const char* path, const nlohmann::json& body) {
      const auto response = client->Post(path, headers, body.dump(), "application/json");
      return response && response->status == 200;
    }
  };
  std::optional<WebSession> Login() {
    WebSession session{std::make_unique<httplib::Client>("127.0.0.1", static_cast<int>(web_port_)),
                       {}};
    const std::string origin = "http://127.0.0.1:" + std::to_string(web_port_);
    std::optional<httplib::Result> answer;
    WaitFor(
        [&] {
          answer.emplace(session.client->Post("/api/login", {{"Origin", origin}},
                                              R"({"password":"program-test-pw"})",
                                              "application/json"));
          return static_cast<bool>(*answer);
        },
        20s);
    if (!answer || !*answer || (*answer)->status != 200) {
      return std::nullopt;
    }
    const httplib::Response& response = **answer;
    const std::string cookie = response.get_header_value("Set-Cookie");
    session.headers = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                       {"Origin", origin},
                       {"X-CSRF-Token", nlohmann::json::parse(response.body).value("csrf", "")}};
    return session;
  }

  // True when /api/state shows the text as an error notice.
  static bool HasNotice(const nlohmann::json& state, std::string_view text) {
    for (const auto& notice : state.value("notices", nlohmann::json::array())) {
      if (notice.value("text", "") == text && notice.value("error", false)) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<cv::test::DbServer> server_;
  std::unique_ptr<cv::test::TestDatabase> routing_;
  std::unique_ptr<cv::test::TestDatabase> ostra_;
  cv::test::TempDir folder_;
  unsigned radius_port_ = 0;
  unsigned channel_port_ = 0;
  unsigned sip_port_ = 0;
  unsigned web_port_ = 0;
};

TEST_F(CallvaneProgramTest, RunsRoutesAndStopsInOrder) {
  // A fresh file but for the databases and ports; iMNP was given up at the last run.
  WriteSettings("LastiMNPEnable = 1\nDetailLog = 7\n");
  routing_->exec("UPDATE version SET IsAliveTime = '2001-01-01 00:00:00'");
  auto server = Start("yes");
  ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
  EXPECT_TRUE(Logged("[DBG] ChannelInfoThread created"));
  EXPECT_TRUE(Logged("[DBG] AuthThread created"));
  // The log and CDR folders hold numbers and user names: not for other users.
  for (const char* folder : {"CDR", "logfiles"}) {
    const auto permissions = std::filesystem::status(work_dir() / folder).permissions();
    EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_all |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::group_exec)
        << folder;
  }

  // The defaults are written back at once, with the working directory.
  const std::string written = ReadIfThere(config());
  for (const char* line : {"RadiusAccountingPort = 1813", "DefaultSecret = \"mivok\"",
                           "NoChannelInfoTimeout = 2", "[AppPath]"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
  }

  // The keep-alive stamp moves.
  EXPECT_TRUE(WaitFor(
      [&] { return routing_->scalar("SELECT YEAR(IsAliveTime) FROM version") != "2001"; }, 10s));

  // A second start in the same runtime folder is refused.
  auto second = Start("yes", "b");
  EXPECT_EQ(second->wait(10s).value_or(-1), 1);
  EXPECT_NE(second->output().find("The program is already running.\n"), std::string::npos)
      << second->output();
  EXPECT_TRUE(server->running());

  // The web administration listens on its port and wants a login for every page and call.
  httplib::Client web("127.0.0.1", static_cast<int>(web_port_));
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(web.Get("/")); }, 10s)) << Log();
  const auto page = web.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->get_header_value("Location"), "/login");
  const auto state = web.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 401);

  if (std::system("which radclient > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
  }
  // The demo farm reports; a call to a Telekom number goes to a Telekom gateway of group 1
  // with a free channel (the farm's gateways 0001, 0002 and 0006).
  Child sim(
      {GATEWAY_SIM_PATH, "--once", "--host", "127.0.0.1", "--port", std::to_string(channel_port_)},
      runtime_dir().string(), folder_.path() / "gateway_sim.out");
  ASSERT_EQ(sim.wait(20s).value_or(-1), 0) << sim.output();
  std::string answer;
  ASSERT_TRUE(WaitFor(
      [&] {
        answer = Radclient("491511234567");
        return answer.find("Received Access-Accept") != std::string::npos;
      },
      10s))
      << answer << Log();
  const bool demo_gateway =
      answer.find("h323-redirect-ip-address=127.0.0.11") != std::string::npos ||
      answer.find("h323-redirect-ip-address=127.0.0.12") != std::string::npos ||
      answer.find("h323-redirect-ip-address=127.0.0.16") != std::string::npos;
  EXPECT_TRUE(demo_gateway) << answer;

  // SIGTERM runs the orderly close: every thread ends within its limit, the settings are
  // saved (the start-up answer cleared LastiMNPEnable).
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
  EXPECT_TRUE(Logged("[DBG] Callvane stopped")) << Log();
  EXPECT_FALSE(Logged("did not end within")) << Log();
  EXPECT_NE(ReadIfThere(config()).find("LastiMNPEnable = 0"), std::string::npos);
}

TEST_F(CallvaneProgramTest, StartUpQuestionAnsweredNoEndsWithoutServices) {
  struct Case {
    const char* name;
    std::string answer;  // empty: no --answer option (and no terminal)
    const char* says;
  };
  const Case cases[] = {
      {"answered no", "no", "Do you really want to start Cvn disabling iMNP connection? No"},
      {"nobody to ask", "", "no --answer option: the answer is No"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings("LastiMNPEnable = 1\n");
    auto server = Start(c.answer, c.name[0] == 'a' ? "no" : "none");
    EXPECT_EQ(server->wait(30s).value_or(-1), 1);
    EXPECT_NE(server->output().find(c.says), std::string::npos) << server->output();
    EXPECT_FALSE(Logged("[DBG] ChannelInfoThread created"));
    EXPECT_NE(ReadIfThere(config()).find("LastiMNPEnable = 1"), std::string::npos);
  }
}

TEST_F(CallvaneProgramTest, DatabaseDownAtStartIsLoggedAndStartUpCompletes) {
  WriteSettings("", FreePort(SOCK_STREAM));
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
  // Both connections are tried; the keep-alive keeps trying but logs the outage once.
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "[ERR] CMainFrame::DBSetKeepAlive: ") >= 1; }, 10s))
      << Log();
  std::this_thread::sleep_for(3s);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "[ERR] CMainFrame::DBSetKeepAlive: "), 1u) << log;
  EXPECT_EQ(Count(log, "[ERR] CMainFrame::ConnectCMDB Error: "), 2u) << log;
  EXPECT_NE(log.find("[ERR] CMainFrame::DeleteCurrentCallsTable Error: "), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
}

TEST_F(CallvaneProgramTest, RoutingSocketInUseIsReported) {
  // Another program holds the RADIUS port: the message box text goes to standard error and
  // the log, and the server keeps running without routing until it is stopped.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(radius_port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  WriteSettings();
  SetAdminPassword();
  auto server = Start();
  EXPECT_TRUE(WaitFor(
      [&] {
        return server->output().find("It's not possible to initialize authentication server.") !=
               std::string::npos;
      },
      20s))
      << server->output();
  EXPECT_TRUE(WaitFor(
      [&] { return Logged("It's not possible to initialize authentication server."); }, 5s));
  // The page shows it too, and the status panes of the running server.
  auto web = Login();
  ASSERT_TRUE(web) << Log();
  nlohmann::json state;
  EXPECT_TRUE(WaitFor(
      [&] {
        state = web->get("/api/state");
        return state.contains("notices") && !state["notices"].empty();
      },
      10s))
      << state.dump();
  ASSERT_TRUE(state.contains("notices"));
  EXPECT_TRUE(HasNotice(state, "It's not possible to initialize authentication server."))
      << state.dump();
  EXPECT_EQ(state["panes"][1], "Active");
  EXPECT_EQ(state["panes"][2], "0");
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0);
  ::close(holder);
}

// The built-in secret with no whitelist lets any host that reaches the port test passwords:
// every start says so in the log and on the page, and only then.
TEST_F(CallvaneProgramTest, DefaultSecretWithoutWhitelistIsWarnedAtStart) {
  const std::string warning(kDefaultSecretOpen);
  struct Case {
    const char* name;
    const char* settings;
    bool warned;
  };
  const Case cases[] = {
      {"defaults", "", true},
      {"own secret", "DefaultSecret = \"field-secret\"\n", false},
      {"whitelist on", "IpAddressWhitelist = 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_file());
    WriteSettings(c.settings);
    SetAdminPassword();
    auto server = Start("yes", c.name);
    ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
    EXPECT_EQ(Logged(warning), c.warned) << Log();
    EXPECT_EQ(server->output().find(warning) != std::string::npos, c.warned) << server->output();
    if (c.warned) {
      auto web = Login();
      ASSERT_TRUE(web) << Log();
      nlohmann::json state;
      EXPECT_TRUE(WaitFor(
          [&] {
            state = web->get("/api/state");
            return HasNotice(state, warning);
          },
          10s))
          << state.dump();
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
  }
}

TEST_F(CallvaneProgramTest, GatewaysReportingDuringStartAreNotSilent) {
  WriteSettings();
  SetAdminPassword();
  // The demo farm already reports, often, while callvane starts.
  Child sim({GATEWAY_SIM_PATH, "--host", "127.0.0.1", "--port", std::to_string(channel_port_),
             "--interval", "0.005", "--duration", "60"},
            runtime_dir().string(), folder_.path() / "gateway_sim.out");
  std::this_thread::sleep_for(200ms);
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
  auto web = Login();
  ASSERT_TRUE(web) << Log();
  // Every row of the farm loses its silent marker, and the table lets routing use them.
  std::string statuses;
  EXPECT_TRUE(WaitFor(
      [&] {
        const nlohmann::json state = web->get("/api/state");
        statuses.clear();
        for (const auto& row : state.value("rows", nlohmann::json::array())) {
          statuses += row["c"][2].get<std::string>() + ":" + row["c"][10].get<std::string>() + " ";
        }
        return !statuses.empty() && statuses.find('S') == std::string::npos;
      },
      10s))
      << statuses;
  EXPECT_EQ(routing_->scalar("SELECT COUNT(*) FROM gateways WHERE GWStatus & 1"), "0");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
}

TEST_F(CallvaneProgramTest, CloseWarnsWhileRemoteToolsRun) {
  // A remote maintenance tool that runs until it is ended, and tells its process id.
  const auto pid_file = folder_.path() / "tool.pid";
  const auto tool =
      folder_.write("tool.sh", "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 60\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  WriteSettings("RemoteMaintenanceTool = \"" + tool.string() + "\"\n");
  SetAdminPassword();
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
  auto web = Login();
  ASSERT_TRUE(web) << Log();
  const nlohmann::json state = web->get("/api/state");
  ASSERT_FALSE(state.value("rows", nlohmann::json::array()).empty()) << state.dump();
  ASSERT_TRUE(web->post("/api/remote", {{"uid", state["rows"][0]["u"]}}));
  ASSERT_TRUE(WaitFor([&] { return !ReadIfThere(pid_file).empty(); }, 10s));

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
  EXPECT_NE(server->output().find("Please close the remote maintenance program(s)"),
            std::string::npos)
      << server->output();
  EXPECT_TRUE(Logged("Please close the remote maintenance program(s)"));
  ::kill(std::stoi(ReadIfThere(pid_file)), SIGTERM);
}

}  // namespace
}  // namespace cv::server
