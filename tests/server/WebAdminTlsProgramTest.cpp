// The web administration over HTTPS: a certificate made for the test, a TLS client, the
// Secure session cookie, and no plain HTTP at all, not even when the key is unusable.
#include "CallvaneProgram.h"

namespace cv::server {
namespace {

using namespace std::chrono_literals;
using cv::test::Child;
using cv::test::WaitFor;

// Fixture on the program harness that adds an openssl-made certificate and small builders for the
// TLS settings lines, file paths in the temporary folder and request origins.
class WebAdminTlsProgramTest : public test_support::CallvaneProgram {
 protected:
  void SetUp() override {
    CallvaneProgram::SetUp();
    // When the base fixture has already skipped, nothing more is prepared and no openssl call is
    // made.
    if (IsSkipped()) {
      return;
    }
    if (std::system("which openssl > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "openssl is not installed";
    }
    // Every test starts with web.crt and web.key in the temporary folder.
    MakeCertificate("web");
  }

  // A self-signed certificate for 127.0.0.1 (name.crt) with its key (name.key).
  void MakeCertificate(const std::string& name) {
    const std::string base = (folder_.path() / name).string();
    cv::test::Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        base + ".key -out " + base + ".crt 2>/dev/null");
    ASSERT_TRUE(std::filesystem::exists(base + ".crt"));
  }
  std::string File(const std::string& name) const { return (folder_.path() / name).string(); }
  // An empty key still writes WebAdminKey = "", which the "certificate without key" case relies
  // on.
  std::string TlsSettings(const std::string& certificate, const std::string& key) const {
    return "WebAdminCertificate = \"" + certificate + "\"\nWebAdminKey = \"" + key + "\"\n";
  }
  std::string Origin(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(web_port_);
  }
};

TEST_F(WebAdminTlsProgramTest, ServesHttpsOnlyWithASecureSessionCookie) {
  WriteSettings(TlsSettings(File("web.crt"), File("web.key")));
  SetAdminPassword();
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << Log();
  ASSERT_TRUE(WaitFor([&] { return Logged("Web administration on https://127.0.0.1:"); }, 10s))
      << Log();

  // The client trusts web.crt alone as its CA, so a successful page also shows the program serves
  // exactly that certificate.
  httplib::SSLClient client("127.0.0.1", static_cast<int>(web_port_));
  client.set_ca_cert_path(File("web.crt").c_str());
  client.enable_server_certificate_verification(true);
  const auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 302);

  // A change from the plain-HTTP origin of the same address is a foreign origin.
  const auto foreign = client.Post("/api/login", {{"Origin", Origin("http")}},
                                   R"({"password":"program-test-pw"})", "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  const auto login = client.Post("/api/login", {{"Origin", Origin("https")}},
                                 R"({"password":"program-test-pw"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  // Only the name=value part before the first ';' is sent back, without the cookie's attributes.
  const auto users =
      client.Get("/api/dialog/users", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(users);
  EXPECT_EQ(users->status, 200);
  EXPECT_NE(users->body.find("gw-user"), std::string::npos);

  // The same port does not speak plain HTTP.
  httplib::Client plain("127.0.0.1", static_cast<int>(web_port_));
  // The read timeout bounds the wait when the TLS listener holds a plain request without
  // answering.
  plain.set_read_timeout(3, 0);
  const auto refused = plain.Get("/");
  // No response and a response without a status both count as refused, and the program must still
  // be running afterwards.
  EXPECT_FALSE(refused && refused->status > 0);
  EXPECT_TRUE(server->running());
}

TEST_F(WebAdminTlsProgramTest, AnUnusableCertificateOrKeyKeepsTheAdministrationOff) {
  MakeCertificate("other");
  struct Case {
    const char* name;
    std::string settings;
    const char* logged;
  };
  const Case cases[] = {
      {"key of another certificate", TlsSettings(File("web.crt"), File("other.key")), "other.key"},
      {"missing key file", TlsSettings(File("web.crt"), File("none.key")), "key "},
      {"certificate without key", TlsSettings(File("web.crt"), ""),
       "WebAdminCertificate and WebAdminKey must both be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    auto server = Start();
    ASSERT_TRUE(WaitStarted(*server)) << Log();
    const std::string line = "[ERR] Web administration: HTTPS cannot be set up (";
    EXPECT_TRUE(WaitFor([&] { return Logged(line); }, 10s)) << Log();
    const std::string log = Log();
    // The reason is searched only after the last error line, so a cause text from an earlier line
    // cannot satisfy the case.
    const auto at = log.rfind(line);
    EXPECT_NE(log.find(c.logged, at), std::string::npos) << log.substr(at);
    // Nothing listens on the web port, in neither protocol; routing goes on.
    httplib::Client plain("127.0.0.1", static_cast<int>(web_port_));
    // The connect timeout keeps the check short while nothing listens.
    plain.set_connection_timeout(2, 0);
    EXPECT_FALSE(plain.Get("/"));
    httplib::SSLClient tls("127.0.0.1", static_cast<int>(web_port_));
    tls.enable_server_certificate_verification(false);
    EXPECT_FALSE(tls.Get("/"));
    EXPECT_TRUE(server->running());
    // Each case's program is ended and awaited and its log file removed, so the next case starts
    // alone and Logged finds only that case's lines.
    server->signal(SIGTERM);
    ASSERT_TRUE(server->wait(20s).has_value());
    std::filesystem::remove(log_file());
  }
}

}  // namespace
}  // namespace cv::server
