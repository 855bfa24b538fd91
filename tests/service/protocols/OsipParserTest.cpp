/*
 * Checks the wrappers around libosip2's parsers for From, To, Call-ID and Authorization, plus
 * osipDequoted and sipReasonPhrase. Each wrapper holds one osip structure, reached through get()
 * or ->. parse fills it from a header value and throws a runtime error naming the header and the
 * osip error code. The OsipParser template takes init, parse and free functions; the fake ones at
 * the end count calls to check that one structure is held across reparses and moves.
 */
#include "service/protocols/OsipParser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace cv::protocols {
namespace {

// Turns a null field into "(none)" so absent fields compare as text and print readably.
std::string text(const char* value) { return value == nullptr ? "(none)" : value; }

struct AddressCase {
  const char* value;
  const char* displayname;  // dequoted
  const char* scheme;
  const char* username;
  const char* host;
  const char* uriString;  // non-SIP schemes keep their whole part here
};

// The tel case keeps everything after the scheme in string, with no user or host; a SIP URI
// without a user part has only a host.
const AddressCase kAddressCases[] = {
    {"\"Alice Smith\" <sip:4930123@gw.example.net;transport=udp>;tag=1928301774", "Alice Smith",
     "sip", "4930123", "gw.example.net", nullptr},
    {"\"4711\" <tel:+4930123>", "4711", "tel", nullptr, nullptr, "+4930123"},
    {"sip:100@10.0.0.1:5060", nullptr, "sip", "100", "10.0.0.1", nullptr},
    {"\"4711\" <sip:10.0.0.2>", "4711", "sip", nullptr, "10.0.0.2", nullptr},
};

TEST(OsipParserTest, FromAndToValues) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.value);
    OsipFrom from;
    from.parse(c.value);
    OsipTo to;
    to.parse(c.value);
    // From and To parse into the same osip_from_t layout, so each case is checked on both.
    for (const osip_from_t* parsed : {from.get(), to.get()}) {
      EXPECT_EQ(text(osipDequoted(parsed->displayname).c_str()),
                c.displayname == nullptr ? "" : c.displayname);
      // Must hold before the url fields below are read.
      ASSERT_NE(parsed->url, nullptr);
      EXPECT_EQ(text(parsed->url->scheme), text(c.scheme));
      EXPECT_EQ(text(parsed->url->username), text(c.username));
      EXPECT_EQ(text(parsed->url->host), text(c.host));
      EXPECT_EQ(text(parsed->url->string), text(c.uriString));
    }
  }
}

TEST(OsipParserTest, ToTagIsAParameter) {
  OsipTo to;
  to.parse("<sip:4711@10.0.0.2>;tag=a6c85cf");
  osip_generic_param_t* tag = nullptr;
  // The tag is stored as a generic parameter of the header; 0 means it was found.
  ASSERT_EQ(osip_to_get_tag(to.get(), &tag), 0);
  EXPECT_EQ(text(tag->gvalue), "a6c85cf");
  EXPECT_EQ(text(to->url->username), "4711");
}

TEST(OsipParserTest, CallIdNumberAndHost) {
  OsipCallId withHost;
  withHost.parse("a84b4c76e66710@pc33.example.com");
  // The Call-ID is split at '@' into number and host; without '@' the host stays null.
  EXPECT_EQ(text(withHost->number), "a84b4c76e66710");
  EXPECT_EQ(text(withHost->host), "pc33.example.com");

  OsipCallId bare;
  bare.parse("f81d4fae-7dec");
  EXPECT_EQ(text(bare->number), "f81d4fae-7dec");
  EXPECT_EQ(bare->host, nullptr);
}

TEST(OsipParserTest, DigestAuthorizationValuesDequoted) {
  OsipAuthorization auth;
  auth.parse(
      "Digest username=\"gw01\", realm=\"KARVO Cvn\", nonce=\"dcd98b7102dd2f0e\", "
      "uri=\"sip:4930123@10.0.0.1\", response=\"6629fae49393a05397450978507c4ef1\", "
      "algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\"");
  // Quoted values keep their quotes in the structure, hence osipDequoted below, while unquoted
  // ones such as qop and nc come through unchanged.
  EXPECT_EQ(text(auth->auth_type), "Digest");
  const std::pair<const char*, const char*> expected[] = {
      {auth->username, "gw01"},
      {auth->realm, "KARVO Cvn"},
      {auth->nonce, "dcd98b7102dd2f0e"},
      {auth->uri, "sip:4930123@10.0.0.1"},
      {auth->response, "6629fae49393a05397450978507c4ef1"},
      {auth->message_qop, "auth"},
      {auth->nonce_count, "00000001"},
      {auth->cnonce, "0a4f113b"},
  };
  for (const auto& [value, want] : expected) {
    SCOPED_TRACE(want);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(osipDequoted(value), want);
  }
}

TEST(OsipParserTest, DequoteLeavesUnquotedValuesAlone) {
  EXPECT_EQ(osipDequoted("\"KARVO Cvn\""), "KARVO Cvn");
  EXPECT_EQ(osipDequoted("00000001"), "00000001");
  EXPECT_EQ(osipDequoted(""), "");
  EXPECT_EQ(osipDequoted(nullptr), "");
}

// Returns the exception text of a failed parse or "(no error)", so the cases compare messages as
// strings.
template <typename Parser>
std::string parseError(const char* value) {
  Parser parser;
  try {
    parser.parse(value);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(OsipParserTest, MalformedOrMissingValuesThrowTheHeaderName) {
  // Both a malformed and a null value fail, and the message carries the header name the wrapper
  // was built with.
  const std::pair<std::string, std::string> cases[] = {
      {parseError<OsipFrom>("<sip:4930123@gw.example.net"),
       "[ERR] SIP parse error of From header. Error code: -5"},
      {parseError<OsipTo>(nullptr), "[ERR] SIP parse error of To header. Error code: -2"},
      {parseError<OsipCallId>(nullptr), "[ERR] SIP parse error of Call-ID header. Error code: -2"},
      {parseError<OsipAuthorization>("Digest username"),
       "[ERR] SIP parse error of Authorization header. Error code: -5"},
      {parseError<OsipAuthorization>(nullptr),
       "[ERR] SIP parse error of Authorization header. Error code: -2"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
  }
}

// A stand-in structure that counts the library calls, to check ownership.
struct FakeHeader {
  int parses = 0;
};
// Fake structures allocated and not yet freed.
int liveFakes = 0;
// A nonzero value makes fakeInit fail with that code and allocate nothing.
int fakeInitResult = 0;

int fakeInit(FakeHeader** header) {
  if (fakeInitResult != 0) {
    return fakeInitResult;
  }
  *header = new FakeHeader;
  ++liveFakes;
  return 0;
}
int fakeParse(FakeHeader* header, const char* value) {
  ++header->parses;
  // "bad" fails with -5 after the parse has been counted.
  return std::string(value) == "bad" ? -5 : 0;
}
void fakeFree(FakeHeader* header) {
  delete header;
  --liveFakes;
}

class FakeParser : public OsipParser<FakeHeader> {
 public:
  // "Fake" is the header name that appears in the wrapper's error texts.
  FakeParser() : OsipParser("Fake", &fakeInit, &fakeParse, &fakeFree) {}
};

TEST(OsipParserTest, InitFailureThrowsTheAllocationText) {
  fakeInitResult = -4;
  std::string message;
  try {
    // The constructor calls init, so a failing init throws from construction itself.
    FakeParser parser;
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // Reset at once so later tests construct fake parsers normally.
  fakeInitResult = 0;
  EXPECT_EQ(message, "Could not allocate space for SIP Fake object. Error code: -4");
  // Init failed before allocating, so nothing is left over.
  EXPECT_EQ(liveFakes, 0);
}

TEST(OsipParserTest, OwnsExactlyOneStructureAcrossMovesAndReparses) {
  {
    FakeParser a;
    EXPECT_EQ(liveFakes, 1);
    a.parse("x");
    a.parse("y");  // starts from a fresh structure, the first one is freed
    EXPECT_EQ(liveFakes, 1);
    // A count of one shows the second parse ran on a new structure, not the first.
    EXPECT_EQ(a->parses, 1);
    EXPECT_THROW(a.parse("bad"), std::runtime_error);

    FakeParser b(std::move(a));
    // A moved-from parser holds no structure, so its destructor frees nothing.
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(liveFakes, 1);
    FakeParser c;
    // c held its own structure, making two live ones; the move assignment frees it, leaving one.
    c = std::move(b);
    EXPECT_EQ(liveFakes, 1);
    a.parse("z");  // a moved-from parser can be used again
    EXPECT_EQ(liveFakes, 2);
  }
  // Leaving the scope frees the structures held by a and c, bringing the count back to zero.
  EXPECT_EQ(liveFakes, 0);
}

TEST(OsipParserTest, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},        {302, "Moved Temporarily"},
      {404, "Not Found"}, {482, "Loop Detected"},
      {499, ""},          {0, ""},
  };
  for (const auto& [code, phrase] : cases) {
    EXPECT_EQ(sipReasonPhrase(code), phrase) << code;
  }
}

}  // namespace
}  // namespace cv::protocols
