/*
 * Tests the SIP answer writers: plain answers, redirects, rejects, digest challenges and OK, each
 * built from a parsed request's headers and a SipAnswerSettings. Answers to kInvite share the
 * layout that Expected assembles: the status line, the request's Via, From, To, Call-ID, CSeq and
 * Max-Forwards lines echoed in order, Allow, the writer's own headers, and finally kTail. Settings
 * makes the random To tag and the version predictable, and HasToTag decides whether the To line
 * gets a new tag. The output string is replaced rather than appended to, as the redirect test and
 * the tests that reuse one string show.
 */
#include "service/protocols/SipAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cv::protocols {
namespace {

// Reason-phrase lookup; returning nullptr for any other code makes the status line end right after
// the number.
const char* Phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 302:
      return "Moved Temporarily";
    case 401:
      return "Unauthorized";
    case 482:
      return "Loop Detected";
    case 486:
      return "Busy Here";
    default:
      return nullptr;
  }
}

// Hands out 1, 22, 333 again and again, so a new tag reads ";tag=122333".
SipAnswerSettings Settings() {
  // The counter lives in the lambda, so each fresh Settings() restarts the cycle at 1.
  return {.reason_phrase = Phrase,
          .random = [n = 0]() mutable -> unsigned {
            constexpr unsigned kNumbers[] = {1, 22, 333};
            return kNumbers[n++ % 3];
          },
          .version = "1.2.3.4"};
}

// Request with three Via lines, the last in compact form "v:", which answers echo as "Via:". It
// has a From tag but no To tag, and its Contact and Content-Length are not among the echoed lines.
constexpr std::string_view kInvite =
    "INVITE sip:4711@10.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.3:5060;branch=z9hG4bK2\r\n"
    "v: SIP/2.0/UDP 10.0.0.4:5060;branch=z9hG4bK3\r\n"
    "From: <sip:100@10.0.0.2>;tag=abc\r\n"
    "To: <sip:4711@10.0.0.1>\r\n"
    "Call-ID: 77@10.0.0.2\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:100@10.0.0.2>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

// The lines every answer to kInvite carries between status line and own headers.
constexpr std::string_view kEcho =
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.3:5060;branch=z9hG4bK2\r\n"
    "Via: SIP/2.0/UDP 10.0.0.4:5060;branch=z9hG4bK3\r\n"
    "From: <sip:100@10.0.0.2>;tag=abc\r\n"
    "To: <sip:4711@10.0.0.1>;tag=122333\r\n"
    "Call-ID: 77@10.0.0.2\r\n"
    "CSeq: 1 INVITE\r\n"
    "Max-Forwards: 70\r\n"
    "Allow: REGISTER, INVITE, ACK, CANCEL\r\n";

// Closing lines of every answer; the User-Agent carries the version from Settings.
constexpr std::string_view kTail =
    "User-Agent: KARVO.Callvane 1.2.3.4\r\nContent-Length: 0\r\n\r\n";

// Builds the whole expected answer to kInvite from its status line and the writer's own headers.
std::string Expected(std::string_view status, std::string_view own_headers) {
  return std::string(status) + std::string(kEcho) + std::string(own_headers) + std::string(kTail);
}

// A tag counts only as a parameter: after a ";", matched case-insensitively, with spaces or tabs
// allowed around "tag" and "=", and followed by "=". Text in a display name, at the start, or
// "tag" as part of a longer word does not count.
TEST(SipAnswerTest, ToTagRule) {
  const struct {
    std::string_view to;
    bool has_tag;
  } cases[] = {
      {"<sip:4711@10.0.0.1>;tag=123", true},
      {"<sip:4711@10.0.0.1>;x=1;tag=9", true},
      {"<sip:4711@10.0.0.1> ; TAG = 7", true},
      {"<sip:4711@10.0.0.1>;\tTag\t=7", true},
      {"<sip:4711@10.0.0.1>", false},
      {"\"Stage tag\" <sip:4711@10.0.0.1>", false},  // display name only
      {"\"Vintage\" <sip:4711@10.0.0.1>", false},
      {"tag=5", false},  // at the very start
      {"TAG=5;tag=6", false},
      {"  tag=5", false},  // no ";" before it
      {"<sip:4711@10.0.0.1>;tag", false},
      {"<sip:4711@10.0.0.1>;tagx=1", false},
      {"<sip:4711@10.0.0.1>;tag x=1", false},
      {"<sip:4711@10.0.0.1>;ta g=1", false},
      {"<sip:4711@10.0.0.1>;xtag=1", false},
      // Only the first "tag" is looked at.
      {"<sip:tag@10.0.0.1>;tag=1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasToTag(c.to), c.has_tag) << c.to;
  }
}

// An existing To tag is kept exactly as written, even with spaces and capitals; otherwise ";tag="
// plus the random digits is appended. A request without To gets no To line.
TEST(SipAnswerTest, ToGetsANewTagOnlyWithoutOne) {
  const struct {
    std::string_view to_line;
    std::string_view answer_to;
  } cases[] = {
      {"To: <sip:4711@a>;tag=xyz\r\n", "To: <sip:4711@a>;tag=xyz\r\n"},
      {"To: <sip:4711@a> ; TAG = xyz\r\n", "To: <sip:4711@a> ; TAG = xyz\r\n"},
      {"To: \"tag\" <sip:4711@a>\r\n", "To: \"tag\" <sip:4711@a>;tag=122333\r\n"},
      {"To: <sip:4711@a>\r\n", "To: <sip:4711@a>;tag=122333\r\n"},
      {"", ""},  // no To, no To line
  };
  for (const auto& c : cases) {
    // A request with only To and CSeq shows that missing headers are simply left out of the
    // answer.
    const std::string bytes = "INVITE x SIP/2.0\r\n" + std::string(c.to_line) + "CSeq: 1\r\n";
    const SipMessage request(bytes);
    std::string out;
    WriteSipAnswer(out, Settings(), request.headers(), 200);
    EXPECT_EQ(out, "SIP/2.0 200 OK\r\n" + std::string(c.answer_to) + "CSeq: 1\r\n" +
                       "Allow: REGISTER, INVITE, ACK, CANCEL\r\n" + std::string(kTail));
  }
}

// Random values are reduced below 32768, so 32773 becomes 5 and three draws make the tag 555.
TEST(SipAnswerTest, NewTagNumbersStayBelow32768) {
  const SipMessage request("INVITE x\r\nTo: <sip:1@a>\r\n");
  SipAnswerSettings settings = Settings();
  settings.random = [] { return 32768u + 5u; };
  std::string out;
  WriteSipAnswer(out, settings, request.headers(), 200);
  EXPECT_NE(out.find("To: <sip:1@a>;tag=555\r\n"), std::string::npos) << out;
}

// Redirect headers come in a fixed order: Contact built from number and target, X-SerialNumber,
// X-Label, X-LAIN-SubID, then the extra header lines verbatim.
TEST(SipAnswerTest, RedirectWithAllHeaderLines) {
  const SipMessage request(kInvite);
  const std::vector<std::string> extra = {"X-KARVO-Announcement-Menu: true", "X-KARVO-Use-SIM: 3"};
  // Starts non-empty to show that the writer replaces the output rather than appending to it.
  std::string out = "left over";
  const bool redirected = WriteSipRedirect(out, Settings(), request.headers(), 302, 482, "10.0.0.1",
                                           {.target_address = "10.0.0.9",
                                            .number = "004930123",
                                            .gateway_id = "GW-17",
                                            .label = "berlin",
                                            .carrier_text = "26201;5",
                                            .header_lines = extra,
                                            .emulator_support = true});
  // True means a redirect was written, not the loop answer.
  EXPECT_TRUE(redirected);
  EXPECT_EQ(out, Expected("SIP/2.0 302 Moved Temporarily\r\n",
                          "Contact: <sip:004930123@10.0.0.9>\r\n"
                          "X-SerialNumber: GW-17\r\n"
                          "X-Label: berlin\r\n"
                          "X-LAIN-SubID: 26201;5\r\n"
                          "X-KARVO-Announcement-Menu: true\r\n"
                          "X-KARVO-Use-SIM: 3\r\n"));
}

// Empty fields produce no header. Without a target the Contact has no host part, and the carrier
// text is written only together with emulator support.
TEST(SipAnswerTest, RedirectLeavesOutEmptyFields) {
  const SipMessage request(kInvite);
  const struct {
    std::string_view what;
    SipRedirectFields fields;
    std::string_view own_headers;
  } cases[] = {
      {"no target", {.number = "4711"}, "Contact: <sip:4711>\r\n"},
      {"carrier without emulator support",
       {.target_address = "10.0.0.9", .number = "4711", .carrier_text = "26201;5"},
       "Contact: <sip:4711@10.0.0.9>\r\n"},
      {"emulator support without carrier",
       {.target_address = "10.0.0.9", .number = "4711", .emulator_support = true},
       "Contact: <sip:4711@10.0.0.9>\r\n"},
      {"label only",
       {.target_address = "10.0.0.9", .number = "4711", .label = "x"},
       "Contact: <sip:4711@10.0.0.9>\r\nX-Label: x\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(
        WriteSipRedirect(out, Settings(), request.headers(), 302, 482, "10.0.0.1", c.fields))
        << c.what;
    EXPECT_EQ(out, Expected("SIP/2.0 302 Moved Temporarily\r\n", c.own_headers)) << c.what;
  }
}

TEST(SipAnswerTest, RedirectToOwnAddressIsTheLoopAnswer) {
  const SipMessage request(kInvite);
  const std::vector<std::string> extra = {"X-KARVO-Use-SIM: 3"};
  std::string out;
  EXPECT_FALSE(WriteSipRedirect(out, Settings(), request.headers(), 302, 482, "10.0.0.1",
                                {.target_address = "10.0.0.1",
                                 .number = "4711",
                                 .gateway_id = "GW-17",
                                 .label = "berlin",
                                 .header_lines = extra}));
  EXPECT_EQ(out, Expected("SIP/2.0 482 Loop Detected\r\n", ""));
}

// X-Reject-Label is written even when the label is empty.
TEST(SipAnswerTest, RejectAlwaysCarriesTheLabel) {
  const SipMessage request(kInvite);
  const struct {
    int code;
    std::string_view label;
    std::string_view status;
  } cases[] = {
      {486, "", "SIP/2.0 486 Busy Here\r\n"},
      {486, "no route", "SIP/2.0 486 Busy Here\r\n"},
      {499, "", "SIP/2.0 499\r\n"},  // a configured code without phrase
  };
  for (const auto& c : cases) {
    std::string out;
    WriteSipReject(out, Settings(), request.headers(), c.code, c.label);
    EXPECT_EQ(out, Expected(c.status, "X-Reject-Label: " + std::string(c.label) + "\r\n"));
  }
}

// Without a phrase, whether the lookup has none or there is no lookup at all, the status line ends
// right after the code.
TEST(SipAnswerTest, StatusLineWithoutPhraseHasNoBlank) {
  const SipMessage request(kInvite);
  std::string out;
  WriteSipAnswer(out, Settings(), request.headers(), 499);
  EXPECT_EQ(out, Expected("SIP/2.0 499\r\n", ""));
  SipAnswerSettings no_lookup = Settings();
  no_lookup.reason_phrase = nullptr;
  WriteSipAnswer(out, no_lookup, request.headers(), 200);
  EXPECT_EQ(out, Expected("SIP/2.0 200\r\n", ""));
}

// The challenge puts realm, qop, nonce, the domain from the last argument and the algorithm into
// one WWW-Authenticate line.
TEST(SipAnswerTest, Challenge) {
  const SipMessage request(kInvite);
  const std::string head =
      "WWW-Authenticate: Digest realm=\"KARVO Cvn\",qop=\"auth\","
      "nonce=\"0123456789abcdef\",domain=\"10.0.0.1\",algorithm=MD5";
  std::string out;
  WriteSipChallenge(out, Settings(), request.headers(), 401, "0123456789abcdef", "10.0.0.1");
  EXPECT_EQ(out, Expected("SIP/2.0 401 Unauthorized\r\n", head + "\r\n"));
  // A stale nonce is said after the algorithm.
  WriteSipChallenge(out, Settings(), request.headers(), 401, "0123456789abcdef", "10.0.0.1", true);
  EXPECT_EQ(out, Expected("SIP/2.0 401 Unauthorized\r\n", head + ",stale=true\r\n"));
}

// OK echoes the request's Contact as its own header; a REGISTER with only Call-ID gets just that
// line, Allow and the tail.
TEST(SipAnswerTest, OkEchoesContactWhenThereIsOne) {
  const SipMessage with_contact(kInvite);
  std::string out;
  WriteSipOk(out, Settings(), with_contact.headers(), 200);
  EXPECT_EQ(out, Expected("SIP/2.0 200 OK\r\n", "Contact: <sip:100@10.0.0.2>\r\n"));

  const SipMessage bare("REGISTER sip:10.0.0.1 SIP/2.0\r\nCall-ID: 5@h\r\n");
  WriteSipOk(out, Settings(), bare.headers(), 200);
  EXPECT_EQ(out, "SIP/2.0 200 OK\r\nCall-ID: 5@h\r\nAllow: REGISTER, INVITE, ACK, CANCEL\r\n" +
                     std::string(kTail));
}

}  // namespace
}  // namespace cv::protocols
