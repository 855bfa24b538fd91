// The routing thread on the wire: radclient (FreeRADIUS) is the gateway, which checks our
// Response Authenticator; a raw socket sends exact duplicates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "RoutingHarness.h"
#include "service/protocols/RadiusAnswer.h"
#include "service/protocols/RadiusVendor.h"
#include "service/routing/RejectReasons.h"
#include "support/Radclient.h"
#include "support/TempDir.h"

namespace cv::routing::test {
namespace {

// A fixture on top of RoutingHarness that sends requests to the routing thread's RADIUS port with
// radclient. Before each test starts the thread, it adds three access users and a direct-route
// group for prefix 49301, and turns on UsePrefixAsiMNPCode.
class RadiusWireTest : public RoutingHarness {
 protected:
  void SetUp() override {
    RoutingHarness::SetUp();
    // The harness may already have skipped the test; seeding a database it never set up would
    // fail.
    if (IsSkipped()) {
      return;
    }
    if (!cv::test::HaveRadclient()) {
      GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
    }
    // gw16 and gw17 have passwords of 16 and 17 characters, used by the password-length cases.
    routing_db->exec(
        "INSERT INTO accesstable (UserName, Password) VALUES ('gw16', '0123456789abcdef'), "
        "('gw17', '0123456789abcdefg'), ('gw-user', 'demo-pass')");
    routing_db->exec(
        "INSERT INTO groupdetails (GroupId, Code, Label, DirectRoute, GroupFlag) VALUES "
        "(3, '49301', 'BerlinPBX', '127.0.0.20', 1)");
    settings.UsePrefixAsiMNPCode = 1;
  }

  // Sends one request with radclient; its output (exit status appended as "exit=N").
  std::string Radclient(const std::string& attributes, const std::string& secret = "mivok") {
    // radclient reads the attribute list from this file through -f.
    std::ofstream(folder_.path() / "request.txt") << attributes << "\n";
    // -r 1 and -t 1 give one attempt with a one-second timeout, so an unanswered request ends
    // quickly; stderr is merged into the captured output.
    const std::string command =
        "radclient -x -r 1 -t 1 -f " + (folder_.path() / "request.txt").string() +
        " 127.0.0.1:" + std::to_string(RadiusPort()) + " auth " + secret + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char chunk[1024];
      // Reads the pipe to end of file in 1 KiB chunks; if popen fails, the output stays empty and
      // has no exit marker.
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        output.append(chunk, n);
      }
      // pclose returns the wait status, and WEXITSTATUS extracts the exit code from it.
      output += "exit=" + std::to_string(WEXITSTATUS(::pclose(pipe)));
    }
    return output;
  }

  // Builds a radclient attribute list. The defaults give a Login-User call from 4969777 to
  // 4930123456, which the 49301 group routes directly.
  static std::string Request(std::string_view user, std::string_view password,
                             std::string_view service = "Login-User",
                             std::string_view called = "4930123456") {
    return "User-Name = \"" + std::string(user) + "\", User-Password = \"" + std::string(password) +
           "\", Service-Type = " + std::string(service) + ", Called-Station-Id = \"" +
           std::string(called) + "\", Calling-Station-Id = \"4969777\"";
  }

  cv::test::TempDir folder_;
  FakeSelector selector_;
};

TEST_F(RadiusWireTest, AnswersIntakeChecksAndDirectRoutes) {
  ASSERT_TRUE(StartThread());
  const std::string kAccepted = "Received Access-Accept";
  const std::string kRejected = "Received Access-Reject";
  const std::string kRedirect = "h323-redirect-ip-address=127.0.0.20";
  // Reject answers are recognized by the label CvnRej in radclient's hex form. The 17-character
  // user cut to 16 characters is rejected, so the whole password is compared.
  struct Case {
    const char* name;
    std::string request;
    std::string expect_answer;
    std::string expect_text;
  } cases[] = {
      {"wrong service type", Request("gw-user", "demo-pass", "Framed-User"), kRejected,
       cv::test::RadclientHex("CvnRej")},
      {"wrong password", Request("gw-user", "not-the-pass"), kRejected,
       cv::test::RadclientHex("CvnRej")},
      {"16-character password", Request("gw16", "0123456789abcdef"), kAccepted, kRedirect},
      {"17-character password", Request("gw17", "0123456789abcdefg"), kAccepted, kRedirect},
      {"17-character password cut to 16", Request("gw17", "0123456789abcdef"), kRejected,
       cv::test::RadclientHex("CvnRej")},
      {"direct route by prefix", Request("gw-user", "demo-pass"), kAccepted,
       cv::test::RadclientHex("BerlinPBX")},
  };
  // Each case is one radclient exchange, checked for the answer kind, an expected text and the
  // exit status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // radclient picks its identifiers at random: with the same numbers, a request that drew
    // the identifier of an earlier one would be answered from the answer cache.
    clock.advance(std::chrono::seconds(11));
    const std::string output = Radclient(c.request);
    EXPECT_NE(output.find(c.expect_answer), std::string::npos) << output;
    EXPECT_NE(output.find(c.expect_text), std::string::npos) << output;
    // radclient ends with 0 only for an Accept; it prints "Received" only for an answer
    // whose authenticators it verified.
    EXPECT_EQ(output.find("exit=0") != std::string::npos, c.expect_answer == kAccepted) << output;
  }

  // Rejects of the intake checks are counted and recorded; direct routes count as accepted
  // without a gateway and record their target.
  EXPECT_EQ(Counters("X"), (std::vector<std::uint32_t>{6, 3, 1, 2, 0, 0, 0}));
  // Rows are pipe-joined fields: calling number, called number twice, redirect target, and reject
  // reason; only the first three rows are checked by content.
  const auto rows = CallStatistics();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "4969777|4930123456|4930123456||Wrong service type");
  EXPECT_EQ(rows[1], "4969777|4930123456|4930123456||Wrong user password");
  EXPECT_EQ(rows[2], "4969777|4930123456|4930123456|127.0.0.20|");
  EXPECT_TRUE(Logged("[DBG] AccessReject (id: "));
  EXPECT_TRUE(Logged("; Reason: Wrong user password.; Label: CvnRej"));
  EXPECT_TRUE(Logged("[DBG] Redirecting call to external entity {127.0.0.20:BerlinPBX}..."));
  // The session counter moved once per redirect answer.
  std::uint32_t session = 0;
  // The session counter is read on the routing thread; 4 matches the four accepted cases.
  RunOnThread([&] { session = thread->sessionCounter(); });
  EXPECT_EQ(session, 4u);
}

// With IpAddressWhitelist on, a source without its own row in nassecrets gets no answer at all, so
// radclient prints no "Received Access-" line.
TEST_F(RadiusWireTest, WhitelistRefusesSourcesWithoutSecret) {
  settings.IpAddressWhitelist = 1;
  ASSERT_TRUE(StartThread());
  const std::string refused = Radclient(Request("gw-user", "demo-pass"));
  EXPECT_EQ(refused.find("Received Access-"), std::string::npos) << refused;
  EXPECT_TRUE(Logged("[DBG] AccessReject 127.0.0.1; Reason: Source IP address is rejected"));
  EXPECT_EQ(CallStatistics(),
            (std::vector<std::string>{"4969777|4930123456|4930123456||Source IP address is "
                                      "rejected"}));
  EXPECT_EQ(Counters("X"), (std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0, 1}));

  // With a secret of its own the source is served, and the answer is signed with it.
  routing_db->exec("INSERT INTO nassecrets (IPAddress, Secret) VALUES ('127.0.0.1', 'nas-key')");
  // Refresh is needed so the routing thread sees the nassecrets row just inserted.
  Refresh();
  // radclient checks the answer against nas-key, so a reply signed with any other secret would not
  // print "Received".
  const std::string served = Radclient(Request("gw-user", "demo-pass"), "nas-key");
  EXPECT_NE(served.find("Received Access-Accept"), std::string::npos) << served;
}

// Without the whitelist a source without a secret of its own is served with DefaultSecret.
TEST_F(RadiusWireTest, DefaultSecretServesUnknownSources) {
  // "mivok" is also the fixture's default secret for radclient.
  ASSERT_TRUE(StartThread());
  const std::string output = Radclient(Request("gw-user", "demo-pass"), "mivok");
  EXPECT_NE(output.find("Received Access-Accept"), std::string::npos) << output;
}

// ---- Exact duplicates and forged requests, on a raw socket ---------------------------

class RawClient {
 public:
  // One UDP socket serves every exchange, so repeated requests come from the same source port, as
  // an exact duplicate must.
  explicit RawClient(unsigned port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  ~RawClient() { ::close(fd_); }

  // Sends and waits up to `wait_ms` for one answer; empty when none came.
  std::vector<std::uint8_t> Exchange(protocols::RadiusBytes packet, int wait_ms = 3000) {
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server_),
             sizeof server_);
    // With wait_ms 0, poll returns at once, which makes Exchange a plain send for datagrams that
    // get no answer.
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, wait_ms) != 1) {
      return {};
    }
    std::vector<std::uint8_t> answer(4096);
    const ssize_t n = ::recv(fd_, answer.data(), answer.size(), 0);
    // A failed recv gives an empty answer, the same as a timeout.
    answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return answer;
  }

 private:
  int fd_;
  sockaddr_in server_{};
};

// A repeat of the same request within the cache window is answered with the stored bytes and is
// not counted again. After a purge past the window, it is routed anew.
TEST_F(RadiusWireTest, DuplicateRequestGetsTheSameAnswerAndIsCountedOnce) {
  // A direct route has no carrier text: with EmulatorSupport its answers carry it empty.
  settings.EmulatorSupport = 1;
  ASSERT_TRUE(StartThread());
  // Only 13 of the 16 bytes are listed; the others are zero-initialized, as C++ does for unlisted
  // array elements.
  const std::array<std::uint8_t, 16> authenticator{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  protocols::RadiusAnswerBuffer buffer;
  const auto request =
      protocols::BuildAccessRequest(buffer, {.identifier = 42,
                                             .request_authenticator = authenticator,
                                             .secret = "mivok",
                                             .user_name = "gw-user",
                                             .password = "demo-pass",
                                             .called_station_id = "4930123456",
                                             .calling_station_id = "4969777"});
  RawClient client(RadiusPort());
  const auto first = client.Exchange(request);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], protocols::kAccessAccept);
  // The answer must be signed over this Request Authenticator with the shared secret.
  EXPECT_TRUE(protocols::VerifyResponseAuthenticator(first, authenticator, "mivok"));

  // Five seconds after the first answer, within its 10 s window, the same datagram counts as a
  // duplicate.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(client.Exchange(request), first);
  EXPECT_TRUE(Logged("[DBG] AccessRequest DUPLICATE REQUEST: repeat answer(id: 42)"));
  // A hit refreshes the entry, so a requester repeating every 5 seconds keeps it.
  clock.advance(std::chrono::seconds(8));
  // The hit at 5 s refreshed the entry, so at 13 s it has been idle only 8 s and survives this
  // purge.
  thread->postAnswerCachePurge();
  EXPECT_EQ(client.Exchange(request), first);
  EXPECT_EQ(Counters("X"), (std::vector<std::uint32_t>{1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CallStatistics().size(), 1u);

  // Past the purge it is routed anew: a new session id, counted and recorded again.
  clock.advance(std::chrono::seconds(11));
  // This purge runs 11 s after the last hit, past the window, so the entry is removed.
  thread->postAnswerCachePurge();
  const auto again = client.Exchange(request);
  ASSERT_FALSE(again.empty());
  // Routing again produces different bytes, since it uses a new session id.
  EXPECT_NE(again, first);
  EXPECT_EQ(Counters("X"), (std::vector<std::uint32_t>{2, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CallStatistics().size(), 2u);
  // Each of the two routings left an entry in active_calls.
  EXPECT_EQ(active_calls.size(), 2u);
}

// A gateway answer carries the carrier text of the chosen channel (vendor attribute 106
// with EmulatorSupport); its repeat from the answer cache is the same datagram.
TEST_F(RadiusWireTest, DuplicateOfAGatewayAnswerIsByteIdentical) {
  // Carrier 1's prefix 49151 matches the called number 4915112345. The fake selector then returns
  // gateway QSN0042 with LAIN 26201 and sub id 3.
  routing_db->exec(
      "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId) VALUES (1, 'Telekom', "
      "'26201', 3)");
  routing_db->exec(
      "INSERT INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId) VALUES (1, '49151', 1, 1)");
  selector_.chosen = SSelectedGateway{.ip_address = "10.0.0.5",
                                      .lain = "26201",
                                      .sub_id = 3,
                                      .serial_number = "QSN0042",
                                      .label = "Gateway"};
  gateway_selector = &selector_;
  settings.EmulatorSupport = 1;
  ASSERT_TRUE(StartThread());
  const std::array<std::uint8_t, 16> authenticator{7, 7, 7};
  protocols::RadiusAnswerBuffer buffer;
  const auto request =
      protocols::BuildAccessRequest(buffer, {.identifier = 43,
                                             .request_authenticator = authenticator,
                                             .secret = "mivok",
                                             .user_name = "gw-user",
                                             .password = "demo-pass",
                                             .called_station_id = "4915112345",
                                             .calling_station_id = "4969777"});
  RawClient client(RadiusPort());
  const auto first = client.Exchange(request);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], protocols::kAccessAccept);
  // The carrier text is the LAIN and the sub id joined by a semicolon.
  const std::string_view carrier = "26201;3";
  EXPECT_NE(std::search(first.begin(), first.end(), carrier.begin(), carrier.end()), first.end());

  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(client.Exchange(request), first);
  EXPECT_TRUE(Logged("[DBG] AccessRequest DUPLICATE REQUEST: repeat answer(id: 43)"));
  // Gateway QSN0042 is counted once despite the duplicate.
  EXPECT_EQ(Counters("QSN0042"), (std::vector<std::uint32_t>{1, 1, 0, 0, 0, 0, 0}));
}

// With RequireMessageAuthenticator on, a request without the attribute and one whose attribute
// does not verify both get no answer. The 300 ms waits are short because silence is expected.
TEST_F(RadiusWireTest, MessageAuthenticatorIsCheckedAndCanBeRequired) {
  settings.RequireMessageAuthenticator = 1;
  ASSERT_TRUE(StartThread());
  const std::array<std::uint8_t, 16> authenticator{9, 8, 7};
  protocols::RadiusAnswerBuffer buffer;
  protocols::AccessRequestFields fields{.identifier = 1,
                                        .request_authenticator = authenticator,
                                        .secret = "mivok",
                                        .user_name = "gw-user",
                                        .password = "demo-pass",
                                        .called_station_id = "4930123456",
                                        .calling_station_id = "4969777"};
  RawClient client(RadiusPort());
  EXPECT_TRUE(client.Exchange(protocols::BuildAccessRequest(buffer, fields), 300).empty());
  EXPECT_TRUE(Logged("Message-Authenticator missing from [127.0.0.1:"));

  fields.message_authenticator = true;
  // The whole request is built with the wrong secret, so its Message-Authenticator does not verify
  // under "mivok".
  fields.secret = "forged";
  // A new identifier for each request keeps it from being taken as a duplicate of the one before.
  fields.identifier = 2;
  EXPECT_TRUE(client.Exchange(protocols::BuildAccessRequest(buffer, fields), 300).empty());
  EXPECT_TRUE(Logged("Invalid Message-Authenticator from [127.0.0.1:"));

  fields.secret = "mivok";
  fields.identifier = 3;
  const auto answer = client.Exchange(protocols::BuildAccessRequest(buffer, fields));
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], protocols::kAccessAccept);
  // Only the third request reached routing and was recorded.
  EXPECT_EQ(CallStatistics().size(), 1u);
}

// CR/LF in User-Name or the numbers cannot forge a line in the log (or the trace window,
// which shows the same lines).
TEST_F(RadiusWireTest, ControlCharactersOfRequestValuesAreEscapedInTheLog) {
  // The user name and both numbers contain CR and LF. The intake log line must show them as \x0d
  // and \x0a, and no log line may contain a raw CR or LF.
  ASSERT_TRUE(StartThread());
  const std::array<std::uint8_t, 16> authenticator{5, 5, 5};
  protocols::RadiusAnswerBuffer buffer;
  const auto request = protocols::BuildAccessRequest(
      buffer, {.identifier = 5,
               .request_authenticator = authenticator,
               .secret = "mivok",
               .user_name = "gw-user\r\n2026-12-13 00:00:00.000 [ERR] forged",
               .password = "demo-pass",
               .called_station_id = "4930\r\n123",
               .calling_station_id = "4969\n777"});
  RawClient client(RadiusPort());
  EXPECT_FALSE(client.Exchange(request).empty());
  // Takes every log line written so far.
  const auto lines = TakeLog();
  const auto intake = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(
               "[DBG] AccessRequest (id: 5) received from: 127.0.0.1, user: "
               "gw-user\\x0d\\x0a2026-12-13 00:00:00.000 [ERR] forged, servicetype: 1, "
               "callid: 4969\\x0a777, calledid: 4930\\x0d\\x0a123") != std::string::npos;
  });
  EXPECT_EQ(intake, 1);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

// Sends a flood of 10-byte runts. Only three "too short" lines are logged in the first second,
// with no suppression notice. After the clock moves on, the next runt is logged again and one
// summary reports the 97 suppressed lines.
TEST_F(RadiusWireTest, MalformedDatagramFloodIsLoggedAFewTimesASecond) {
  ASSERT_TRUE(StartThread());
  const std::array<std::uint8_t, 16> authenticator{4, 4};
  protocols::RadiusAnswerBuffer buffer;
  protocols::AccessRequestFields fields{.identifier = 1,
                                        .request_authenticator = authenticator,
                                        .secret = "mivok",
                                        .user_name = "gw-user",
                                        .password = "demo-pass",
                                        .called_station_id = "4930123456",
                                        .calling_station_id = "4969777"};
  RawClient client(RadiusPort());
  const std::vector<std::uint8_t> runt(10, 1);
  // Datagrams are handled in order: once the answer of the valid request is back, every
  // runt before it was handled.
  const auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Runts get no answer, so they are sent without waiting.
      client.Exchange(runt, 0);
    }
    // A new identifier for each valid request, so it is routed instead of being answered from the
    // cache.
    ++fields.identifier;
    EXPECT_FALSE(client.Exchange(protocols::BuildAccessRequest(buffer, fields)).empty());
  };
  const auto count = [&](std::string_view text) {
    const auto lines = TakeLog();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  flood(100);
  // Of the 100 runts, 3 are logged and 97 suppressed; the 97 appear in the summary once the next
  // second starts.
  EXPECT_EQ(count("[ERR] CRadiusSrvThread: Message too short [10]"), 3);
  EXPECT_EQ(count("suppressed"), 0);
  clock.advance(std::chrono::seconds(1));
  flood(1);
  EXPECT_EQ(count("[ERR] CRadiusSrvThread: 97 further line(s) about dropped datagrams from "
                  "[127.0.0.1] suppressed"),
            1);
  // The three lines from the first second plus the one for the runt in the new second, since the
  // count covers every line logged so far.
  EXPECT_EQ(count("[ERR] CRadiusSrvThread: Message too short [10]"), 4);
}

}  // namespace
}  // namespace cv::routing::test
