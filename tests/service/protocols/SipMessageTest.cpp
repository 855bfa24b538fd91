/*
 * Tests SipMessage, which keeps its own copy of the received bytes. It decides whether they are a
 * keep-alive, classifies the method from the start of the start line, and scans the headers into
 * SipHeaders as views into that copy. The free functions IsSipKeepAlive and ClassifySipMethod get
 * the same inputs as the class, so both paths are held to one answer. Render flattens a SipHeaders
 * into one string, so table cases can state every scanned header at once.
 */
#include "service/protocols/SipMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace cv::protocols {
namespace {

// The scanned headers as one line, "name=[value]" for each header seen, in a fixed order.
std::string Render(const SipHeaders& headers) {
  // Headers are written in Render's own order, not the order of the message. In "names in any
  // case", To comes before From in the bytes, but the output starts with from.
  std::string out;
  const auto add = [&out](std::string_view name, const std::optional<std::string_view>& value) {
    if (value) {
      // Each value ends at a NUL in the copy, so it can go to a C parser as it is.
      EXPECT_EQ(value->data()[value->size()], '\0') << name;
      out.append(name).append("=[").append(*value).append("]");
    }
  };
  add("via", headers.via);
  // via holds the first Via line, and further_vias holds every later one in message order.
  for (std::string_view via : headers.further_vias) {
    add("via+", via);
  }
  add("from", headers.from);
  add("to", headers.to);
  add("call-id", headers.call_id);
  add("cseq", headers.cseq);
  add("contact", headers.contact);
  add("auth", headers.authorization);
  add("max-fw", headers.max_forwards);
  return out;
}

// Only "\r\n" or "\r\n\r\n" and nothing else count. Bare line feeds, a third CRLF, trailing bytes
// or an empty input do not.
TEST(SipMessageTest, KeepAliveIsExactlyOneOrTwoLineEnds) {
  const struct {
    std::string_view bytes;
    bool keep_alive;
  } cases[] = {
      {"\r\n", true}, {"\r\n\r\n", true}, {"\r\n\r\n\r\n", false},
      {"\n", false},  {"\n\n", false},    {"\r\n ", false},
      {"", false},    {"\r", false},      {"\r\n\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSipKeepAlive(c.bytes), c.keep_alive) << testing::PrintToString(c.bytes);
    const SipMessage message(c.bytes);
    EXPECT_EQ(message.keepAlive(), c.keep_alive) << testing::PrintToString(c.bytes);
  }
}

// The method name only has to start the bytes: "InViTe" alone matches. A leading blank, a shorter
// name such as "INVIT", or any other method gives kOther.
TEST(SipMessageTest, MethodByCaseInsensitivePrefixOfTheStartLine) {
  const struct {
    std::string_view bytes;
    SipMethod method;
  } cases[] = {
      {"INVITE sip:4711@10.0.0.1 SIP/2.0\r\n", SipMethod::kInvite},
      {"invite sip:4711@10.0.0.1 SIP/2.0\r\n", SipMethod::kInvite},
      {"InViTe", SipMethod::kInvite},
      {"REGISTER sip:10.0.0.1 SIP/2.0\r\n", SipMethod::kRegister},
      {"register", SipMethod::kRegister},
      {"ACK sip:4711@10.0.0.1 SIP/2.0\r\n", SipMethod::kAck},
      {"Cancel sip:4711@10.0.0.1 SIP/2.0\r\n", SipMethod::kCancel},
      {"OPTIONS sip:10.0.0.1 SIP/2.0\r\n", SipMethod::kOther},
      {"INVIT", SipMethod::kOther},
      {" INVITE", SipMethod::kOther},
      {"", SipMethod::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifySipMethod(c.bytes), c.method) << c.bytes;
    const SipMessage message(c.bytes);
    EXPECT_EQ(message.method(), c.method) << c.bytes;
  }
}

// The start line is always skipped, even when it looks like a header. A header name must equal a
// full or compact name in any case: "m", "Tox" and "From-Tag" are ignored. Lines end at CR, LF or
// CRLF. Each character of a fold's line end becomes a blank while the continuation blanks stay, so
// "a\r\n b" gives "a" plus three blanks plus "b". A later line replaces an earlier one, except
// Via, which collects every line.
TEST(SipMessageTest, HeaderScan) {
  const struct {
    std::string_view what;
    std::string_view bytes;
    std::string_view headers;
  } cases[] = {
      {"full names",
       "INVITE sip:1@a SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060\r\n"
       "From: <sip:100@a>\r\nTo: <sip:200@a>\r\nCall-ID: 77@a\r\nCSeq: 1 INVITE\r\n"
       "Contact: <sip:100@10.0.0.2>\r\nAuthorization: Digest username=\"u\"\r\n"
       "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
       "via=[SIP/2.0/UDP 10.0.0.2:5060]from=[<sip:100@a>]to=[<sip:200@a>]call-id=[77@a]"
       "cseq=[1 INVITE]contact=[<sip:100@10.0.0.2>]auth=[Digest username=\"u\"]max-fw=[70]"},
      {"compact forms",
       "INVITE x SIP/2.0\r\nv: SIP/2.0/UDP h\r\nf: <sip:1@a>\r\n"
       "t: <sip:2@a>\r\ni: 9@a\r\n",
       "via=[SIP/2.0/UDP h]from=[<sip:1@a>]to=[<sip:2@a>]call-id=[9@a]"},
      {"names in any case",
       "INVITE x\r\nVIA: v1\r\nto: t\r\nFROM: f\r\ncall-id: c\r\n"
       "cseq: 2\r\nCONTACT: m\r\nauthorization: a\r\nmax-forwards: 9\r\n",
       "via=[v1]from=[f]to=[t]call-id=[c]cseq=[2]contact=[m]auth=[a]max-fw=[9]"},
      {"blanks before and after the colon",
       "INVITE x\r\nTo \t : \t<sip:2@a>\r\nT\t: t2\r\n"
       "Call-ID  :c\r\n",
       "to=[t2]call-id=[c]"},
      {"value keeps blanks at its end", "INVITE x\r\nCSeq: 1 INVITE  \r\n", "cseq=[1 INVITE  ]"},
      {"empty value is present", "INVITE x\r\nCSeq:\r\nTo:   \r\n", "to=[]cseq=[]"},
      {"CRLF fold becomes blanks", "INVITE x\r\nTo: <sip:2@a>\r\n ;tag=5\r\nCSeq: 1\r\n",
       "to=[<sip:2@a>   ;tag=5]cseq=[1]"},
      {"LF and CR folds, tab continuation", "INVITE x\nTo: a\n\tb\rFrom: c\r d\r\n",
       "from=[c  d]to=[a \tb]"},
      {"several folds", "INVITE x\r\nFrom: a\r\n b\r\n  c\r\n", "from=[a   b    c]"},
      {"line ends CR, LF and CRLF", "INVITE x\rTo: t\nFrom: f\r\nCSeq: 3\r",
       "from=[f]to=[t]cseq=[3]"},
      {"last line without line end", "INVITE x\r\nCall-ID: 5@h", "call-id=[5@h]"},
      {"several Via lines in order",
       "INVITE x\r\nVia: first\r\nTo: t\r\nv: second\r\n"
       "VIA: third\r\n",
       "via=[first]via+=[second]via+=[third]to=[t]"},
      {"later line replaces earlier",
       "INVITE x\r\nTo: t1\r\nFrom: f1\r\nt: t2\r\nf: f2\r\n"
       "Call-ID: c1\r\ni: c2\r\nCSeq: 1\r\nCSeq: 2\r\nContact: m1\r\nContact: m2\r\n",
       "from=[f2]to=[t2]call-id=[c2]cseq=[2]contact=[m2]"},
      {"m is not Contact", "INVITE x\r\nm: <sip:1@a>\r\n", ""},
      {"unknown headers and lookalikes",
       "INVITE x\r\nTimestamp: 1\r\nFrom-Tag: x\r\n"
       "Contact-Me: y\r\nSubject: z\r\nTox: q\r\ne: w\r\nvia x: y\r\n",
       ""},
      {"start line is skipped", "To: start\r\nFrom: f\r\n", "from=[f]"},
      {"no headers", "INVITE sip:1@a SIP/2.0", ""},
      {"empty lines are skipped", "INVITE x\r\n\r\n\r\nTo: t\r\n", "to=[t]"},
  };
  for (const auto& c : cases) {
    const SipMessage message(c.bytes);
    // Every case has a start line, so none of them is a keep-alive.
    EXPECT_FALSE(message.keepAlive()) << c.what;
    EXPECT_EQ(Render(message.headers()), c.headers) << c.what;
  }
}

TEST(SipMessageTest, ValuesPointIntoThePrivateCopy) {
  std::string bytes = "INVITE x\r\nTo: <sip:2@a>\r\n";
  const SipMessage message(bytes);
  // Overwriting the caller's string after construction leaves the scanned value as it was.
  bytes.assign(bytes.size(), 'x');
  ASSERT_TRUE(message.headers().to);
  EXPECT_EQ(*message.headers().to, "<sip:2@a>");
}

}  // namespace
}  // namespace cv::protocols
