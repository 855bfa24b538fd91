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

#include "CallvaneProgram.h"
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

class CallvaneProgramTest : public test_support::CallvaneProgram {};

TEST_F(CallvaneProgramTest, RunsRoutesAndStopsInOrder) {
  // A fresh file but for the databases and ports; iMNP was given up at the last run.
  WriteSettings(
      "LastiMNPEnable = 1\nDetailLog = 7\nRequireOstraSipAuthentication = 0\n"
      "RequireSipAuthentication = 0\n");
  routing_->exec("UPDATE version SET IsAliveTime = '2001-01-01 00:00:00'");
  auto server = Start("yes");
  ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
  EXPECT_TRUE(Logged("[DBG] ChannelInfoThread created"));
  EXPECT_TRUE(Logged("[DBG] AuthThread created"));
  EXPECT_TRUE(WaitFor([&] { return Logged("[DBG] Accounting server created"); }, 10s)) << Log();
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
  for (const std::string& line : std::vector<std::string>{
           "RadiusAccountingPort = " + std::to_string(accounting_port_),
           "DefaultSecret = \"mivok\"", "NoChannelInfoTimeout = 2", "[AppPath]"}) {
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

  // A Vodafone call asked by SIP takes the Vodafone channel of one of those gateways.
  const std::string sip = SipExchange(
      "INVITE sip:491521234568@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-1\r\n"
      "From: <sip:4930111@127.0.0.1>;tag=1\r\nTo: <sip:491521234568@127.0.0.1>\r\n"
      "Call-ID: 77@127.0.0.1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(sip.starts_with("SIP/2.0 302 Moved Temporarily\r\n")) << sip << Log();
  EXPECT_TRUE(sip.find("@127.0.0.11>\r\n") != std::string::npos ||
              sip.find("@127.0.0.12>\r\n") != std::string::npos ||
              sip.find("@127.0.0.16>\r\n") != std::string::npos)
      << sip;

  // SIGTERM runs the orderly close: every thread ends within its limit, the settings are
  // saved (the start-up answer cleared LastiMNPEnable).
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
  EXPECT_TRUE(Logged("[DBG] Callvane stopped")) << Log();
  EXPECT_FALSE(Logged("did not end within")) << Log();
  EXPECT_NE(ReadIfThere(config()).find("LastiMNPEnable = 0"), std::string::npos);
}

// A Stop from a gateway becomes a line of the CDR file before the gateway gets its answer;
// the record a killed run left without its line end stays a line of its own.
TEST_F(CallvaneProgramTest, AccountingStopIsWrittenToTheCdrFile) {
  if (std::system("which radclient > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
  }
  WriteSettings();
  std::filesystem::create_directories(work_dir() / "CDR");
  folder_.write("work/CDR/CDR.log", "10:00:00,10:00:09,9,4969,4930,,gw,nas,16,");
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << server->output();
  ASSERT_TRUE(WaitFor([&] { return Logged("[DBG] Accounting server created"); }, 10s)) << Log();

  const auto request = folder_.write(
      "stop.txt",
      "Acct-Status-Type = Stop, Acct-Session-Time = 65, Calling-Station-Id = \"4969777\", "
      "Called-Station-Id = \"4930123\", User-Name = \"gw-user\", NAS-IP-Address = 10.0.0.1, "
      "h323-disconnect-cause = \"h323-disconnect-cause=16\"\n");
  const std::string answer =
      cv::test::Shell("radclient -x -r 1 -t 5 -f " + request.string() +
                      " 127.0.0.1:" + std::to_string(accounting_port_) + " acct demo-secret 2>&1");
  EXPECT_NE(answer.find("Received Accounting-Response"), std::string::npos) << answer << Log();
  EXPECT_EQ(ReadIfThere(work_dir() / "CDR" / "CDR.log"),
            "10:00:00,10:00:09,9,4969,4930,,gw,nas,16,\n"
            ",,65,4969777,4930123,,gw-user,10.0.0.1,16,\n");

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
  EXPECT_FALSE(Logged("did not end within")) << Log();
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

// The demo's iMNP server is the simulator: every routed call asks it first, and its answer
// (a code put before the called number) decides the route.
TEST_F(CallvaneProgramTest, ImnpAnswersRouteTheParkedCalls) {
  if (std::system("which radclient > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
  }
  const unsigned imnp_port = FreePort(SOCK_STREAM);
  const auto imnp_log = folder_.path() / "imnp_sim.log";
  Child imnp({IMNP_SIM_PATH, "--port", std::to_string(imnp_port), "--route", "4930=49301",
              "--route", "49151=49151", "--log", imnp_log.string()},
             runtime_dir().string(), folder_.path() / "imnp_sim.out");
  routing_->exec("UPDATE imnp SET IPAddress = '127.0.0.1', Port = " + std::to_string(imnp_port));
  WriteSettings(
      "EnableiMNPConnection = 1\nUsePrefixAsiMNPCode = 0\nPrecedeiMNPCode = 1\nDetailLog = 7\n");
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Logged("[DBG] Callvane connected to iMNP <127.0.0.1:" + std::to_string(imnp_port));
      },
      10s))
      << Log();
  Child sim(
      {GATEWAY_SIM_PATH, "--once", "--host", "127.0.0.1", "--port", std::to_string(channel_port_)},
      runtime_dir().string(), folder_.path() / "gateway_sim.out");
  ASSERT_EQ(sim.wait(20s).value_or(-1), 0) << sim.output();

  struct Case {
    const char* name;
    std::string called;
    std::string answer;
    std::vector<std::string> texts;
  } cases[] = {
      {"code of a direct route",
       "4930123456",
       "Received Access-Accept",
       {"h323-redirect-ip-address=127.0.0.20"}},
      {"code of the gateway group",
       "491511234567",
       "Received Access-Accept",
       {"h323-redirect-ip-address=127.0.0.1"}},
      // The simulator's default code is known to no group: rejected with it as the label.
      {"unknown code", "4917912345", "Received Access-Reject", {"0x3939393939"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    WaitFor(
        [&] {
          answer = Radclient(c.called);
          return answer.find("Received Access-") != std::string::npos;
        },
        10s);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer << Log();
    for (const auto& text : c.texts) {
      EXPECT_NE(answer.find(text), std::string::npos) << text << "\n" << answer;
    }
  }
  EXPECT_TRUE(Logged("[Detail] iMNP Response: A493014930123456,")) << Log();
  // The server hears of the reject after its answer: a "reji:" call state.
  EXPECT_TRUE(WaitFor([&] { return ReadIfThere(imnp_log).find("reji:") != std::string::npos; }, 5s))
      << ReadIfThere(imnp_log);

  // The server goes away: the main window tries again every minute, and meanwhile a call
  // is not left waiting for an answer that cannot come (rejected: no default routing).
  imnp.signal(SIGTERM);
  ASSERT_TRUE(imnp.wait(10s).has_value());
  ASSERT_TRUE(WaitFor([&] { return Logged("[ERR] Start iMNP reconnect timer (try 1):["); }, 10s))
      << Log();
  EXPECT_TRUE(Logged(" - iMNP Disconnected"));
  const std::string gone = Radclient("491511234567");
  EXPECT_NE(gone.find("Received Access-Reject"), std::string::npos) << gone << Log();
  EXPECT_TRUE(WaitFor([&] { return Logged("; Reason: Connection to iMNP Lost."); }, 5s)) << Log();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
}

// No iMNP server answers at start and calls may not go without one: the program tells why,
// stops and remembers to ask before it runs without iMNP.
TEST_F(CallvaneProgramTest, AllImnpServersDownAtStartEndTheProgram) {
  const unsigned closed_port = FreePort(SOCK_STREAM);  // nothing listens there
  routing_->exec("UPDATE imnp SET IPAddress = '127.0.0.1', Port = " + std::to_string(closed_port));
  WriteSettings("EnableiMNPConnection = 1\nUseDefaultRouting = 0\n");
  auto server = Start();
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output() << Log();
  EXPECT_NE(server->output().find("\nThe program will be closed\nReenable iMNP connection after "
                                  "restart."),
            std::string::npos)
      << server->output();
  EXPECT_TRUE(Logged("[ERR] Not able to connect to iMNP:[")) << Log();
  const std::string saved = ReadIfThere(config());
  EXPECT_NE(saved.find("LastiMNPEnable = 1"), std::string::npos) << saved;
  EXPECT_NE(saved.find("EnableiMNPConnection = 0"), std::string::npos) << saved;

  // The next start asks; "no" ends it at once.
  auto again = Start("no", "b");
  EXPECT_EQ(again->wait(30s).value_or(-1), 1) << again->output();
  EXPECT_NE(again->output().find("Do you really want to start Cvn disabling iMNP connection?"),
            std::string::npos)
      << again->output();
}

}  // namespace
}  // namespace cv::server
