// The SIP front end on the wire: sipp is the gateway for the redirect and Digest flows over
// UDP and TCP; raw sockets send exact messages for the edge cases and read exact answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "RoutingHarness.h"
#include "platform/FileDescriptor.h"
#include "service/protocols/MD5Checksum.h"
#include "service/protocols/SipResponseCodes.h"
#include "service/routing/RejectReasons.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace cv::routing::test {
namespace {

using protocols::CMD5Checksum;

// Exit status 0 from `which` means sipp is on the PATH; the two sipp tests skip otherwise, while
// the raw-socket tests always run.
bool HaveSipp() { return std::system("which sipp > /dev/null 2>&1") == 0; }

std::string Message(std::string_view start, std::string_view to, std::string_view call_id,
                    std::string_view extra = {}) {
  std::string text(start);
  text += "\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-";
  text += call_id;
  text += "\r\nFrom: \"4969777\" <sip:4969777@127.0.0.1>;tag=1\r\nTo: ";
  text += to;
  text += "\r\nCall-ID: ";
  text += call_id;
  text += "@127.0.0.1\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n";
  // `extra` is spliced directly before Content-Length, so each header in it must bring its own
  // "\r\n".
  text += extra;
  text += "Content-Length: 0\r\n\r\n";
  return text;
}

// The called number goes into both the request URI and the To header, at the server's loopback
// address.
std::string Invite(std::string_view called, std::string_view call_id, std::string_view extra = {}) {
  return Message("INVITE sip:" + std::string(called) + "@127.0.0.1 SIP/2.0",
                 "<sip:" + std::string(called) + "@127.0.0.1>", call_id, extra);
}

// Cuts at the first line end. With no "\r\n", `find` yields npos and `substr` returns the whole
// text, so an empty answer compares as "".
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string Md5(const std::string& text) { return CMD5Checksum::hexDigest(text); }

// The Authorization line of a UA that answers `nonce` with the password.
std::string DigestLine(const std::string& user, const std::string& password,
                       const std::string& nonce, const std::string& nc,
                       const std::string& uri = "sip:4930123456@127.0.0.1") {
  // The realm must equal the one in the server's challenge. With qop=auth, HA1 =
  // MD5(user:realm:password), HA2 = MD5(INVITE:uri) and response =
  // MD5(HA1:nonce:nc:cnonce:auth:HA2). The cnonce is fixed, so two calls with the same nonce and
  // nc give byte-identical lines, which the replay step relies on.
  const std::string realm = "KARVO Cvn";
  const std::string cnonce = "0a4f113b";
  const std::string ha1 = Md5(user + ":" + realm + ":" + password);
  const std::string ha2 = Md5("INVITE:" + uri);
  const std::string response = Md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return "Authorization: Digest username=\"" + user + "\",realm=\"" + realm + "\",nonce=\"" +
         nonce + "\",uri=\"" + uri + "\",response=\"" + response + "\",algorithm=MD5,cnonce=\"" +
         cnonce + "\",qop=auth,nc=" + nc + "\r\n";
}

// Takes the first quoted nonce value. It returns "" when the challenge has none, which the callers
// catch with ASSERT_FALSE or a changed-nonce check.
std::string NonceOf(const std::string& challenge) {
  std::smatch match;
  return std::regex_search(challenge, match, std::regex("nonce=\"([^\"]*)\"")) ? match[1].str()
                                                                               : std::string();
}

class SipFrontEndTest : public RoutingHarness {
 protected:
  // The base SetUp may skip when no database is configured. A skip there does not stop this
  // override, so it must return before touching `routing_db`.
  void SetUp() override {
    RoutingHarness::SetUp();
    if (IsSkipped()) {
      return;
    }
    routing_db->exec(
        "INSERT INTO accesstable (UserName, Password) VALUES ('sip-user', 'sip-pass')");
    routing_db->exec(
        "INSERT INTO groupdetails (GroupId, Code, Label, DirectRoute, GroupFlag) VALUES "
        "(3, '49301', 'BerlinPBX', '127.0.0.20', 1), (4, '49302', 'Self', '127.0.0.1', 1)");
    settings.UsePrefixAsiMNPCode = 1;
    settings.RequireOstraSipAuthentication = 0;
    settings.RequireSipAuthentication = 0;
  }

  unsigned SipPort() const { return thread->sipEndpoint().port(); }

  // Sends one datagram from a fresh socket and returns the answer ("" when none came).
  std::string Udp(const std::string& message,
                  std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    // A fresh socket per call gives each request its own ephemeral port, so a late answer to an
    // earlier case cannot be read as this one's. The 64 KiB buffer holds any UDP datagram.
    FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(SipPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    pollfd ready{socket.get(), POLLIN, 0};
    // Timeout (0) and error (-1) both count as "no answer".
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
      return {};
    }
    char answer[65536];
    const auto n = ::recv(socket.get(), answer, sizeof answer, 0);
    return n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : std::string();
  }

  FileDescriptor ConnectTcp() {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(SipPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value; a failed connect still hands back the socket.
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return socket;
  }

  // Reads until `answers` answers (each ends with an empty line: no bodies) arrived, the
  // peer closed or 3 s passed. `closed` tells whether the peer closed.
  static std::string ReadTcp(int socket, std::size_t answers, bool* closed = nullptr) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Each answer is counted by its blank line, which only works because no answer carries a body.
    // The 100 ms poll slices let the loop recheck the 3 s deadline.
    while (cv::test::Count(text, "\r\n\r\n") < answers &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready{socket, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) {
        continue;
      }
      char chunk[4096];
      const auto n = ::recv(socket, chunk, sizeof chunk, 0);
      // recv returns 0 when the peer closed in order and a negative value on error; both end the
      // read and set `closed`.
      if (n <= 0) {
        if (closed != nullptr) {
          *closed = true;
        }
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  // Runs a sipp scenario of tests/service/routing/sipp against the thread; sipp's exit
  // status (0: every call went as the scenario says) and its error output.
  std::pair<int, std::string> Sipp(const std::string& scenario, const std::string& transport,
                                   const std::string& extra = {}) {
    // The command runs in the temp folder so sipp.out and the error file land there. `timeout 60`
    // bounds a hung sipp. `-m 3` makes three calls at 50 per second to the called number
    // 4930123456, which falls under the 49301 group. `-timeout_error` turns a scenario timeout
    // into a failing exit.
    const auto dir = folder_.path();
    const std::string command =
        "cd " + dir.string() + " && timeout 60 sipp -sf " +
        (std::filesystem::path(CALLVANE_SOURCE_DIR) / "tests/service/routing/sipp" / scenario)
            .string() +
        " -t " + transport + " -i 127.0.0.1 -p " + std::to_string(cv::test::FreePort()) +
        " -s 4930123456 -m 3 -r 50 -max_socket 10 -timeout 20s -timeout_error -nostdin "
        "-trace_err -error_file sipp-errors.log " +
        extra + " 127.0.0.1:" + std::to_string(SipPort()) + " > sipp.out 2>&1";
    // `std::system` returns a wait status; WEXITSTATUS extracts the exit code of sipp or of
    // `timeout`.
    const int status = std::system(command.c_str());
    return {WEXITSTATUS(status), cv::test::ReadIfThere(dir / "sipp-errors.log") +
                                     cv::test::ReadIfThere(dir / "sipp.out")};
  }

  cv::test::TempDir folder_;
};

TEST_F(SipFrontEndTest, SippGetsRedirectsOverUdpAndTcp) {
  if (!HaveSipp()) {
    GTEST_SKIP() << "sipp (sip-tester) is not installed";
  }
  ASSERT_TRUE(StartThread());
  // "u1" and "t1" are sipp's single-socket UDP and TCP modes.
  for (const char* transport : {"u1", "t1"}) {
    SCOPED_TRACE(transport);
    const auto [status, output] = Sipp("redirect.xml", transport);
    EXPECT_EQ(status, 0) << output;
  }
  EXPECT_TRUE(Logged("[DBG] SIP AccessRequest (id: "));
  EXPECT_TRUE(Logged("user: <anonymous>, callid: 4969777, calledid: 4930123456"));
  // Six redirects, each counted and recorded.
  EXPECT_EQ(CallStatistics().size(), 6u);
}

TEST_F(SipFrontEndTest, SippAuthenticatesWithDigestOverUdpAndTcp) {
  if (!HaveSipp()) {
    GTEST_SKIP() << "sipp (sip-tester) is not installed";
  }
  // With authentication required, each first INVITE gets a 401 challenge, which the scenario
  // answers using the `-au`/`-ap` credentials.
  settings.RequireSipAuthentication = 1;
  ASSERT_TRUE(StartThread());
  for (const char* transport : {"u1", "t1"}) {
    SCOPED_TRACE(transport);
    const auto [status, output] = Sipp("digest.xml", transport, "-au sip-user -ap sip-pass");
    EXPECT_EQ(status, 0) << output;
    // A wrong password gets 403 where the scenario waits for the redirect.
    const auto [wrong, wrong_output] = Sipp("digest.xml", transport, "-au sip-user -ap nope");
    // The scenario expects a 302 after its answer to the challenge. A 403 therefore makes sipp
    // exit nonzero, and that exit is the pass condition here.
    EXPECT_NE(wrong, 0) << wrong_output;
  }
  EXPECT_TRUE(Logged("[DBG] Sending SIP 401 Unauthorized to 127.0.0.1:"));
  EXPECT_TRUE(Logged(". Reason: Wrong credentials"));
  EXPECT_TRUE(Logged("user: sip-user, callid: 4969777, calledid: 4930123456"));
}

TEST_F(SipFrontEndTest, AnswersEachKindOfMessage) {
  ASSERT_TRUE(StartThread());
  struct Case {
    const char* name;
    std::string message;
    std::string status_line;  // "" : no answer at all
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  } cases[] = {
      {"keep-alive", "\r\n", "", {}, {}},
      {"register echoes the contact",
       Message("REGISTER sip:127.0.0.1 SIP/2.0", "<sip:gw@127.0.0.1>", "r1",
               "Contact: <sip:gw@127.0.0.9:5070>\r\n"),
       "SIP/2.0 200 OK",
       {"\r\nContact: <sip:gw@127.0.0.9:5070>\r\n", "\r\nAllow: REGISTER, INVITE, ACK, CANCEL\r\n"},
       {}},
      {"cancel",
       Message("CANCEL sip:4930123456@127.0.0.1 SIP/2.0", "<sip:4930123456@x>", "c1"),
       "SIP/2.0 200 OK",
       {},
       {"Contact:"}},
      {"other method",
       Message("OPTIONS sip:127.0.0.1 SIP/2.0", "<sip:127.0.0.1>", "o1"),
       "SIP/2.0 405 Method Not Allowed",
       {},
       {}},
      {"invite in lower case",
       Message("invite sip:4930123456@127.0.0.1 SIP/2.0", "<sip:4930123456@127.0.0.1>", "l1"),
       "SIP/2.0 302 Moved Temporarily",
       {"\r\nContact: <sip:4930123456@127.0.0.20>\r\n", "\r\nX-Label: BerlinPBX\r\n",
        "\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-l1\r\n",
        "\r\nCall-ID: l1@127.0.0.1\r\n", "\r\nUser-Agent: KARVO.Callvane ",
        "\r\nContent-Length: 0\r\n\r\n"},
       {}},
      {"called number from the display name",
       Message("INVITE sip:127.0.0.1 SIP/2.0", "\"4930199\" <sip:127.0.0.1>", "d1"),
       "SIP/2.0 302 Moved Temporarily",
       {"\r\nContact: <sip:4930199@127.0.0.20>\r\n"},
       {}},
      {"no called number",
       Message("INVITE sip:127.0.0.1 SIP/2.0", "<sip:127.0.0.1>", "d2"),
       "SIP/2.0 400 Bad Request",
       {},
       {"Contact:"}},
      {"a To tag is kept as it is",
       Message("INVITE sip:4930123456@127.0.0.1 SIP/2.0", "<sip:4930123456@127.0.0.1>;TAG = a7",
               "t1"),
       "SIP/2.0 302 Moved Temporarily",
       {"\r\nTo: <sip:4930123456@127.0.0.1>;TAG = a7\r\n"},
       {}},
      {"the server itself as target",
       Invite("4930255", "s1"),
       "SIP/2.0 482 Loop Detected",
       {},
       {"Contact:", "X-Label"}},
      {"no Call-ID header",
       "INVITE sip:4930123456@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999\r\n"
       "From: <sip:1@x>;tag=1\r\nTo: <sip:4930123456@x>\r\nContent-Length: 0\r\n\r\n",
       "",
       {},
       {}},
      {"ack",
       Message("ACK sip:4930123456@127.0.0.1 SIP/2.0", "<sip:4930123456@x>;tag=9", "a1"),
       "",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Silent cases wait only 400 ms, which keeps the test short while still catching an answer
    // that should not come.
    const bool silent = c.status_line.empty();
    const std::string answer =
        Udp(c.message, silent ? std::chrono::milliseconds(400) : std::chrono::milliseconds(3000));
    // The keep-alive case must be handled before the silent check. Its status line is empty, yet
    // it does get an answer, the line end echoed back.
    if (c.message == "\r\n") {
      EXPECT_EQ(answer, "\r\n");
      continue;
    }
    if (silent) {
      EXPECT_EQ(answer, "");
      continue;
    }
    EXPECT_EQ(StatusLine(answer), c.status_line) << answer;
    for (const auto& text : c.contains) {
      EXPECT_NE(answer.find(text), std::string::npos) << text << "\n" << answer;
    }
    for (const auto& text : c.absent) {
      EXPECT_EQ(answer.find(text), std::string::npos) << text << "\n" << answer;
    }
  }
  EXPECT_TRUE(Logged("[ERR] Sending SIP 405 Method Not Allowed to 127.0.0.1:"));
  EXPECT_TRUE(Logged(". Reason: DAD missing"));
  EXPECT_TRUE(Logged("[ERR] SIP parse error of Call-ID header. Error code: "));
  // The layer's own rejects (405, 400) are counted and recorded with their reason texts.
  EXPECT_EQ(CallStatistics().size(), 6u);
}

TEST_F(SipFrontEndTest, ConfiguredCodesAndTheRejectLabel) {
  protocols::SipResponseCodes codes;
  SettingsStore code_store;
  // A configured code replaces the standard one for Bad Request. The status line then becomes
  // "SIP/2.0 499" with no reason phrase, as the next check shows.
  codes.setCode(kBadRequest, 499, code_store);
  sip_response_codes = &codes;
  settings.CvnRejectLabel = "";
  ASSERT_TRUE(StartThread());
  // An INVITE without any called number is a Bad Request, so it gets the configured 499.
  const std::string unnamed = Udp(Message("INVITE sip:127.0.0.1 SIP/2.0", "<sip:127.0.0.1>", "n1"));
  EXPECT_TRUE(unnamed.starts_with("SIP/2.0 499\r\nVia: ")) << unnamed;
  EXPECT_TRUE(Logged("[ERR] Sending SIP 499 to 127.0.0.1:"));

  // A route that is not found is rejected with its reason's code and always carries the
  // label line, here empty.
  const std::string rejected = Udp(Invite("4399999", "n2"));
  EXPECT_EQ(rejected.find("SIP/2.0 302"), std::string::npos) << rejected;
  EXPECT_NE(rejected.find("\r\nX-Reject-Label: \r\n"), std::string::npos) << rejected;
  EXPECT_NE(rejected.find(";tag="), std::string::npos) << rejected;
}

TEST_F(SipFrontEndTest, DigestNoncesAreOursFreshAndUsedOnce) {
  settings.RequireSipAuthentication = 1;
  // A lifetime of 300 s makes the 301 s clock advance below land just past the nonce's expiry.
  settings.SipNonceLifetime = 300;
  ASSERT_TRUE(StartThread());
  const std::string challenge = Udp(Invite("4930123456", "a1"));
  ASSERT_EQ(StatusLine(challenge), "SIP/2.0 401 Unauthorized") << challenge;
  EXPECT_NE(
      challenge.find("\r\nWWW-Authenticate: Digest realm=\"KARVO Cvn\",qop=\"auth\",nonce=\""),
      std::string::npos);
  EXPECT_NE(challenge.find("\",domain=\"127.0.0.1\",algorithm=MD5\r\n"), std::string::npos);
  const std::string nonce = NonceOf(challenge);
  ASSERT_FALSE(nonce.empty());

  std::string forged = nonce;
  // Flips the middle character to a different letter. If it is already 'a' it becomes 'b', so
  // `forged` always differs from `nonce` in exactly one place.
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'a' ? 'b' : 'a';
  struct Step {
    const char* name;
    std::string authorization;
    std::string status_line;
  } steps[] = {
      {"first use", DigestLine("sip-user", "sip-pass", nonce, "00000001"),
       "SIP/2.0 302 Moved Temporarily"},
      {"replayed", DigestLine("sip-user", "sip-pass", nonce, "00000001"), "SIP/2.0 403 Forbidden"},
      {"next count", DigestLine("sip-user", "sip-pass", nonce, "00000002"),
       "SIP/2.0 302 Moved Temporarily"},
      {"not issued here", DigestLine("sip-user", "sip-pass", forged, "00000001"),
       "SIP/2.0 403 Forbidden"},
      {"made-up nonce", DigestLine("sip-user", "sip-pass", "0123456789abcdef", "00000001"),
       "SIP/2.0 403 Forbidden"},
      {"wrong password", DigestLine("sip-user", "nope", nonce, "00000003"),
       "SIP/2.0 403 Forbidden"},
  };
  // Call-IDs run b1, b2, … in step order, which is why the log check looks for "id: b1" (the first
  // use).
  int call = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string answer =
        Udp(Invite("4930123456", "b" + std::to_string(++call), step.authorization));
    EXPECT_EQ(StatusLine(answer), step.status_line) << answer;
  }
  EXPECT_TRUE(Logged("[DBG] SIP AccessRequest (id: b1) received from: 127.0.0.1, user: sip-user"));

  // Past its lifetime the right answer to the old nonce gets a new challenge marked stale.
  clock.advance(std::chrono::seconds(301));
  const std::string stale =
      Udp(Invite("4930123456", "c1", DigestLine("sip-user", "sip-pass", nonce, "00000004")));
  EXPECT_EQ(StatusLine(stale), "SIP/2.0 401 Unauthorized") << stale;
  EXPECT_NE(stale.find(",algorithm=MD5,stale=true\r\n"), std::string::npos) << stale;
  EXPECT_NE(NonceOf(stale), nonce);
}

// Sees what the route decision hands the rules step: originating host and customer.
class RecordingRules final : public IRoutingRules {
 public:
  // Records what each rules call receives and returns a default outcome.
  void InitExtRoutingRules() override {}
  bool loaded() const override { return true; }
  SRuleOutcome HandleExtRoutingRules(std::string_view originating_host, std::uint32_t customer_id,
                                     std::string&, const RoutingRequest&) override {
    seen.emplace_back(std::string(originating_host), customer_id);
    return {};
  }
  // Only the routing thread writes this, so the test reads it through RunOnThread.
  std::vector<std::pair<std::string, std::uint32_t>> seen;  // routing thread only
};

TEST_F(SipFrontEndTest, GatewaySystemDigestCarriesTheCustomerOfTheMatchingEntry) {
  // Two entries share one user name but differ in password and CustId. Answering with the second
  // password must carry CustId 9 into the rules step, not 7.
  ostra_db->exec(
      "INSERT INTO usertable (USER, SipRadiusPw, CustId) VALUES "
      "('ostra-gw', AES_ENCRYPT('first-pw', 'Ostra-Key-01'), 7), "
      "('ostra-gw', AES_ENCRYPT('pw@second', 'Ostra-Key-01'), 9)");
  RecordingRules rules;
  routing_rules = &rules;
  settings.RequireOstraSipAuthentication = 1;
  ASSERT_TRUE(StartThread());

  const std::string challenge = Udp(Invite("4930123456", "g1"));
  ASSERT_EQ(StatusLine(challenge), "SIP/2.0 401 Unauthorized") << challenge;
  EXPECT_NE(challenge.find("Digest realm=\"KARVO Cvn\""), std::string::npos) << challenge;
  const std::string answer = Udp(Invite(
      "4930123456", "g2", DigestLine("ostra-gw", "pw@second", NonceOf(challenge), "00000001")));
  EXPECT_EQ(StatusLine(answer), "SIP/2.0 302 Moved Temporarily") << answer;
  EXPECT_NE(answer.find("\r\nContact: <sip:4930123456@127.0.0.20>\r\n"), std::string::npos)
      << answer;
  // The second entry matched: its customer goes on with the call, from the peer's address.
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  // Copies `seen` on the routing thread, so the read does not race with the thread's writes.
  RunOnThread([&] { seen = rules.seen; });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{{"127.0.0.1", 9}}));
}

TEST_F(SipFrontEndTest, WhitelistRefusesSourcesWithoutSecret) {
  settings.IpAddressWhitelist = 1;
  ASSERT_TRUE(StartThread());
  EXPECT_EQ(Udp(Invite("4930123456", "w1"), std::chrono::milliseconds(400)), "");
  EXPECT_TRUE(Logged("[DBG] AccessReject 127.0.0.1:"));
  EXPECT_TRUE(Logged("; Reason: Source IP address is rejected"));
  const auto rows = CallStatistics();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("Source IP address is rejected"), std::string::npos);
}

TEST_F(SipFrontEndTest, TcpStreamIsFramedByContentLength) {
  ASSERT_TRUE(StartThread());
  FileDescriptor connection = ConnectTcp();
  // Two INVITEs in one write get two answers, a keep-alive gets its line end.
  const std::string two = Invite("4930123456", "p1") + Invite("4930123457", "p2") + "\r\n\r\n";
  ASSERT_EQ(::send(connection.get(), two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  const std::string answers = ReadTcp(connection.get(), 2);
  EXPECT_EQ(cv::test::Count(answers, "SIP/2.0 302 Moved Temporarily\r\n"), 2u) << answers;
  EXPECT_NE(answers.find("Call-ID: p1@"), std::string::npos);
  EXPECT_NE(answers.find("Call-ID: p2@"), std::string::npos);

  // A message split over writes is joined.
  const std::string split = Invite("4930123456", "p3");
  ::send(connection.get(), split.data(), 20, 0);
  // The pause makes the two halves arrive separately, so the server must buffer the first 20 bytes
  // until the rest of the message comes in.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::send(connection.get(), split.data() + 20, split.size() - 20, 0);
  const std::string joined = ReadTcp(connection.get(), 1);
  EXPECT_NE(joined.find("Call-ID: p3@"), std::string::npos) << joined;

  // Without Content-Length the stream cannot be framed: 400, then the connection closes.
  std::string unframed = Invite("4930123456", "p4");
  // 19 is the length of "Content-Length: 0\r\n". The header block still ends with a blank line, so
  // only the missing length makes the message unframeable.
  unframed.erase(unframed.find("Content-Length: 0\r\n"), 19);
  ::send(connection.get(), unframed.data(), unframed.size(), 0);
  bool closed = false;
  // The first read collects the 400 and then keeps waiting for a second answer, so it ends on
  // close or after 3 s. The second read confirms the close; `closed` is never reset, so it stays
  // true if the first read already saw it.
  const std::string refused = ReadTcp(connection.get(), 2, &closed);
  EXPECT_TRUE(refused.starts_with("SIP/2.0 400 Bad Request\r\n")) << refused;
  ReadTcp(connection.get(), 2, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Logged(". Reason: Content-Length missing"));
}

}  // namespace
}  // namespace cv::routing::test
