/*
 * Runs the built program as a child process against two freshly loaded demo databases, each test
 * in its own temporary folder. SetUp skips the test when no database server is configured, and
 * otherwise loads the data and picks free ports. A test then calls WriteSettings (which needs
 * those databases and ports), SetAdminPassword if it logs in, Start and WaitStarted, and may then
 * use Login for a web session. Log and Logged reread the log file on every call, so each check
 * sees everything written up to that moment.
 */
#pragma once

// A fixture that runs the built callvane end to end: its own settings file, runtime folder
// and working directory against fresh demo databases, with helpers for radclient, SIP and a
// logged-in web administration session. Program tests derive from it; tests/CMakeLists.txt
// gives them CALLVANE_PATH, GATEWAY_SIM_PATH and IMNP_SIM_PATH.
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

namespace cv::server::test_support {

using namespace std::chrono_literals;

using cv::test::Child;
using cv::test::Count;
using cv::test::FreePort;
using cv::test::ReadIfThere;
using cv::test::WaitFor;

class CallvaneProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // FromEnvironment gives null when no database server is configured; GTEST_SKIP then ends SetUp
    // and the test body is skipped.
    server_ = cv::test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvpgr");
    ostra_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvpgo");
    // WriteSettings later names routing_ under the RedeZidadorDB keys and ostra_ under the OstraDB
    // keys.
    test::LoadDemoDatabases(*routing_, *ostra_);
    std::filesystem::create_directories(work_dir());
    std::filesystem::create_directories(runtime_dir());
    // Each service gets its own free port per test, so the settings file and the test's clients
    // agree. The web port is asked for as SOCK_STREAM, and the SIP port must be free for both UDP
    // and TCP.
    radius_port_ = FreePort();
    web_port_ = FreePort(SOCK_STREAM);
    channel_port_ = FreePort();
    sip_port_ = cv::test::FreeUdpAndTcpPort();
    accounting_port_ = FreePort();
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
    // Writes the same five keys for each database, with the prefix choosing which database's name
    // goes in. When db_port is given it replaces the real port for both, so a port with nothing
    // behind it makes both connections fail.
    for (const char* prefix : {"RedeZidadorDB", "OstraDB"}) {
      const bool routing = std::string(prefix) == "RedeZidadorDB";
      file << prefix << "Name = " << text(routing ? routing_->name() : ostra_->name()) << "\n"
           << prefix << "Host = " << text(server_->host) << "\n"
           << prefix << "Port = " << db_port.value_or(server_->port) << "\n"
           << prefix << "User = " << text(server_->user) << "\n"
           << prefix << "Password = " << text(server_->password) << "\n";
    }
    // extra is appended last, inside the same [Settings] section, so tests can add or override
    // keys there.
    file << "OwnIPAddress = \"127.0.0.1\"\nChannelInfoAddress = \"127.0.0.1\"\n"
         << "RadiusAuthenticationPort = " << radius_port_ << "\n"
         << "RadiusAccountingPort = " << accounting_port_ << "\n"
         << "ChannelInfoPort = " << channel_port_ << "\n"
         << "SipUdpPort = " << sip_port_ << "\n"
         << "WebAdminPort = " << web_port_ << "\n"
         << extra;
  }

  // An empty answer leaves out --answer. name only picks the output file, so two starts in one
  // test keep separate output. The working folder is the last argument, and the runtime folder is
  // handed to Child.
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
    // The wait ends early if the child exits, and false is returned because it is no longer
    // running. true needs both the log line within 20 s and a live process.
    return WaitFor(
               [&] { return Logged("[DBG] Authentication server created") || !child.running(); },
               20s) &&
           child.running();
  }

  // One SIP datagram to the server's SIP port; the answer, or empty after 5 s.
  std::string SipExchange(const std::string& message) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(sip_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    // The 5 s receive timeout makes recv fail instead of blocking when no answer comes; that
    // failure becomes the empty string.
    timeval limit{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer[4096];
    const auto n = ::recv(socket, answer, sizeof answer, 0);
    ::close(socket);
    return n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : std::string();
  }

  std::string Radclient(const std::string& called) {
    const auto request =
        folder_.write("request.txt",
                      "User-Name = \"gw-user\", User-Password = \"demo-pass\", Service-Type = "
                      "Login-User, Called-Station-Id = \"" +
                          called + "\", Calling-Station-Id = \"4969777\"\n");
    // -r 1 and -t 2 limit radclient to one try with a 2 s wait. Standard error is merged so the
    // returned text also carries its errors.
    const std::string command = "radclient -x -r 1 -t 2 -f " + request.string() +
                                " 127.0.0.1:" + std::to_string(radius_port_) +
                                " auth demo-secret 2>&1";
    return cv::test::Shell(command);
  }

  // The administrator password, set with the program's own command.
  void SetAdminPassword() {
    const std::string command = std::string(CALLVANE_PATH) + " --config " + config().string() +
                                " --set-admin-password > /dev/null";
    // The password is fed through the program's standard input with its output discarded; pclose
    // returns the exit status, which must be 0.
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fputs("program-test-pw\n", pipe);
    ASSERT_EQ(::pclose(pipe), 0);
  }

  // A logged-in browser session of the web administration.
  struct WebSession {
    std::unique_ptr<httplib::Client> client;
    httplib::Headers headers;  // cookie, origin and CSRF token

    // A failed request or a non-200 status gives a null json; a 200 body that does not parse
    // throws.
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
    // Retries for up to 20 s because the web server may not be listening yet. A response of any
    // status ends the retry, but only 200 yields a session.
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
    // Only the name=value part of the cookie, before its first ';', is sent back. The CSRF token
    // comes from the login body's csrf field, or is empty if that field is absent.
    session.headers = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                       {"Origin", origin},
                       {"X-CSRF-Token", nlohmann::json::parse(response.body).value("csrf", "")}};
    return session;
  }

  // True when /api/state shows the text as an error notice.
  static bool HasNotice(const nlohmann::json& state, std::string_view text) {
    // A notice matches only when its text is exact and its error flag is set; a state without
    // notices gives false.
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
  unsigned accounting_port_ = 0;
};

}  // namespace cv::server::test_support
