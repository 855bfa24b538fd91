/*
 * Tests the SIP digest checks. ReadDigestValues copies the fields of a parsed Authorization header
 * into SDigestValues. CheckPlainDigest and CheckGatewaySystemDigest compare the header's response
 * with one built from those fields and a password obtained through a PasswordLookup callback, and
 * return whether it matched and a customer id. The cases start from one correct value set, remove
 * fields or change passwords, and check the result and the exact lines written through the Logger.
 * Logged drains the queue after each case, so each case sees only its own lines.
 * SplitGatewayPasswordList, which turns "password@id;..." text into entries, is tested on its own.
 */
#include "service/protocols/SipDigest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv::protocols {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// RFC 2617's example user, with method INVITE and qop "auth" in the hashes; the responses
// were computed apart from this code (Python hashlib).
constexpr std::string_view kUser = "Mufasa";
constexpr std::string_view kPassword = "Circle Of Life";
// Lower-case hex. The case tests show that the same digits in upper case, or only 31 of them, do
// not match, so the response is compared as exact text.
constexpr std::string_view kResponse = "17c2f064c9b892beefacd042007b8aad";
// The same for the password "p@ss".
constexpr std::string_view kAtPasswordResponse = "9843b5687dcc2c4d62253e088d8ab084";

// The default argument lets a case change only the response, for example to the one for the
// password "p@ss". Every other field stays the shared correct set, so resetting one optional field
// tests exactly one check.
SDigestValues Correct(std::string_view response = kResponse) {
  return {.username = std::string(kUser),
          .realm = "testrealm@host.com",
          .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
          .uri = "sip:4711@10.0.0.1",
          .nc = "00000001",
          .cnonce = "0a4f113b",
          .response = std::string(response)};
}

constexpr std::string_view kMissing = "[ERR] SIP parse error of authentication header: ";
constexpr std::string_view kUnknownUser =
    "[DBG] Cannot authenticate SIP user Mufasa. User does not exist";

// For example, Missing("cnonce") gives kMissing followed by "cnonce not specified". Note that a
// missing nc is reported under the name "nonce_count".
std::string Missing(std::string_view what) {
  return std::string(kMissing) + std::string(what) + " not specified";
}

class SipDigestTest : public testing::Test {
 protected:
  SipDigestTest() {
    // Some expected lines are [DBG] lines, such as kUnknownUser, so the default mask has to let
    // them through.
    app::SetLogMask(app::kDefaultLogMask);
    // The callback does nothing. Entries are read by polling with takeAll in Logged.
    queue_.attach([] {});
  }

  // The messages logged since the last call, without their time stamps.
  std::vector<std::string> Logged() {
    std::vector<app::LogEntry> entries;
    queue_.takeAll(entries);
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
      // Drops everything up to the first space at or after index 11, which removes the time stamp
      // and keeps "[ERR] ...". If no space is found, npos + 1 wraps to 0 and the whole line is
      // kept.
      lines.push_back(entry.line.substr(entry.line.find(' ', 11) + 1));
    }
    return lines;
  }

  // A lookup that knows one user and counts its calls.
  PasswordLookup Lookup(std::string value) {
    // An empty string is what every other user gets. The "unknown user" cases pass "" as the
    // password to get the kUnknownUser line, so an empty result counts as an unknown user.
    return [this, value](std::string_view user) {
      ++lookups_;
      return user == kUser ? value : std::string();
    };
  }

  app::LogQueue queue_;
  app::Logger log_{queue_};
  // Counts calls made through any lookup built by Lookup; NoLookupWithoutUserAndRealm checks that
  // it stays 0.
  int lookups_ = 0;
};

// The values come from a real Authorization header, unquoted; what the request says about
// qop and the method does not enter the hashes.
TEST_F(SipDigestTest, ReadsTheHeaderAndIgnoresItsQop) {
  OsipAuthorization parsed;
  parsed.parse(
      "Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"sip:4711@10.0.0.1\",qop=auth-int,"
      "nc=00000001,cnonce=\"0a4f113b\",response=\"17c2f064c9b892beefacd042007b8aad\","
      "algorithm=MD5");
  // The quoted values come back without their quotes, and nc is read from an unquoted token.
  const SDigestValues values = ReadDigestValues(parsed);
  const SDigestValues want = Correct();
  EXPECT_EQ(values.username, want.username);
  EXPECT_EQ(values.realm, want.realm);
  EXPECT_EQ(values.nonce, want.nonce);
  EXPECT_EQ(values.uri, want.uri);
  EXPECT_EQ(values.nc, want.nc);
  EXPECT_EQ(values.cnonce, want.cnonce);
  EXPECT_EQ(values.response, want.response);
  // This matches even though the header says qop=auth-int, because kResponse was made with qop
  // "auth" and method INVITE.
  EXPECT_TRUE(CheckPlainDigest(values, Lookup(std::string(kPassword)), log_).matched);

  // A response made with the request's own qop and method is not the one looked for.
  parsed.parse(
      "Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"sip:4711@10.0.0.1\",qop=auth-int,"
      "nc=00000001,cnonce=\"0a4f113b\",response=\"7c90343a9b8914c887a2fc0daa062060\"");
  // This response was computed with the header's qop and the request's own method, so it is not
  // the one the checker builds.
  EXPECT_FALSE(
      CheckPlainDigest(ReadDigestValues(parsed), Lookup(std::string(kPassword)), log_).matched);

  parsed.parse("Digest username=\"Mufasa\",realm=\"r\"");
  const SDigestValues sparse = ReadDigestValues(parsed);
  EXPECT_EQ(sparse.username, "Mufasa");
  // Absent fields are disengaged optionals, not empty strings. Reading alone logs nothing, even
  // though fields are missing.
  EXPECT_FALSE(sparse.nonce || sparse.uri || sparse.nc || sparse.cnonce || sparse.response);
  EXPECT_THAT(Logged(), IsEmpty());
}

// Each case expects at most one log line, so a check stops at the first problem it finds. Pairs of
// reset fields fix the order: username before realm, uri before nonce, nonce before response, nc
// before cnonce. The unknown-user case shows the lookup happens before the uri check.
TEST_F(SipDigestTest, PlainCheck) {
  const struct {
    std::string_view what;
    SDigestValues values;
    std::string password;  // what the lookup gives for the user
    bool matched;
    std::vector<std::string> logged;
  } cases[] = {
      {"correct", Correct(), std::string(kPassword), true, {}},
      {"wrong password", Correct(), "Circle of Life", false, {}},
      {"response in upper case",
       Correct("17C2F064C9B892BEEFACD042007B8AAD"),
       std::string(kPassword),
       false,
       {}},
      {"response cut short", Correct(kResponse.substr(0, 31)), std::string(kPassword), false, {}},
      {"unknown user", Correct(), "", false, {std::string(kUnknownUser)}},
      {"no username",
       [] {
         auto v = Correct();
         // Realm goes too, so the single logged line shows that username is checked first.
         v.username.reset();
         v.realm.reset();
         return v;
       }(),
       std::string(kPassword),
       false,
       {Missing("username")}},
      {"no realm",
       [] {
         auto v = Correct();
         v.realm.reset();
         return v;
       }(),
       std::string(kPassword),
       false,
       {Missing("realm")}},
      {"unknown user is told before a missing uri",
       [] {
         auto v = Correct();
         // The lookup returns "" here, and only the unknown-user line appears, not the missing
         // uri.
         v.uri.reset();
         return v;
       }(),
       "",
       false,
       {std::string(kUnknownUser)}},
      {"no uri",
       [] {
         auto v = Correct();
         v.uri.reset();
         v.nonce.reset();
         return v;
       }(),
       std::string(kPassword),
       false,
       {Missing("uri")}},
      {"no nonce",
       [] {
         auto v = Correct();
         v.nonce.reset();
         v.response.reset();
         return v;
       }(),
       std::string(kPassword),
       false,
       {Missing("nonce")}},
      {"no nc",
       [] {
         auto v = Correct();
         v.nc.reset();
         // cnonce goes too, yet only nonce_count is reported.
         v.cnonce.reset();
         return v;
       }(),
       std::string(kPassword),
       false,
       {Missing("nonce_count")}},
      {"no cnonce",
       [] {
         auto v = Correct();
         v.cnonce.reset();
         return v;
       }(),
       std::string(kPassword),
       false,
       {Missing("cnonce")}},
      {"no response",
       [] {
         auto v = Correct();
         v.response.reset();
         return v;
       }(),
       std::string(kPassword),
       false,
       {Missing("response")}},
  };
  for (const auto& c : cases) {
    const SDigestMatch result = CheckPlainDigest(c.values, Lookup(c.password), log_);
    EXPECT_EQ(result.matched, c.matched) << c.what;
    // The plain check returns customer id 0 in every case, matched or not.
    EXPECT_EQ(result.customer_id, 0u) << c.what;
    EXPECT_THAT(Logged(), ElementsAreArray(c.logged)) << c.what;
  }
}

// The lookup returns a list such as "pw@42;pw@43". Entries are tried in order, and the first one
// whose password gives the response decides the customer id: 42 here, not 43. An entry without "@"
// matches with id 0. An empty entry ends the list. An empty list is reported as an unknown user.
TEST_F(SipDigestTest, GatewaySystemCheck) {
  const struct {
    std::string_view what;
    SDigestValues values;
    std::string list;
    bool matched;
    std::uint32_t customer_id;
    std::vector<std::string> logged;
  } cases[] = {
      {"second entry matches",
       Correct(),
       "wrong@5;Circle Of Life@42;Circle Of Life@43",
       true,
       42,
       {}},
      {"password holding @", Correct(kAtPasswordResponse), "p@ss@9", true, 9, {}},
      {"entry without @", Correct(), "x@1;Circle Of Life", true, 0, {}},
      {"empty entry ends the list", Correct(), "x@1;;Circle Of Life@42", false, 0, {}},
      {"no entry matches", Correct(), "x@1;y@2", false, 0, {}},
      {"empty list", Correct(), "", false, 0, {std::string(kUnknownUser)}},
      {"missing value is told per entry tried",
       [] {
         // The list "x@1;Circle Of Life@42;;z@3" has two entries before the empty one, so the
         // missing cnonce is logged twice and z@3 is never tried.
         auto v = Correct();
         v.cnonce.reset();
         return v;
       }(),
       "x@1;Circle Of Life@42;;z@3",
       false,
       0,
       {Missing("cnonce"), Missing("cnonce")}},
      {"no realm",
       [] {
         // A missing realm is told once for the whole list, not once per entry.
         auto v = Correct();
         v.realm.reset();
         return v;
       }(),
       "Circle Of Life@42",
       false,
       0,
       {Missing("realm")}},
  };
  for (const auto& c : cases) {
    const SDigestMatch result = CheckGatewaySystemDigest(c.values, Lookup(c.list), log_);
    EXPECT_EQ(result.matched, c.matched) << c.what;
    EXPECT_EQ(result.customer_id, c.customer_id) << c.what;
    EXPECT_THAT(Logged(), ElementsAreArray(c.logged)) << c.what;
  }
}

// With the realm missing, neither check calls the lookup, and each logs the missing realm once.
TEST_F(SipDigestTest, NoLookupWithoutUserAndRealm) {
  auto values = Correct();
  values.realm.reset();
  CheckPlainDigest(values, Lookup(std::string(kPassword)), log_);
  CheckGatewaySystemDigest(values, Lookup(std::string(kPassword)), log_);
  EXPECT_EQ(lookups_, 0);
  EXPECT_THAT(Logged(), ElementsAre(Missing("realm"), Missing("realm")));
}

// A user name from the wire cannot forge a further log line.
TEST_F(SipDigestTest, UnknownUserIsLoggedSafely) {
  auto values = Correct();
  // The CR and LF come out as the escapes \x0d and \x0a. The entry stays one line with the
  // injected text inside it.
  values.username = "eve\r\n[ERR] forged";
  CheckPlainDigest(values, Lookup(std::string(kPassword)), log_);
  EXPECT_THAT(Logged(), ElementsAre("[DBG] Cannot authenticate SIP user eve\\x0d\\x0a[ERR] forged. "
                                    "User does not exist"));
}

// The password ends at the last "@", unless that "@" is the first character: "@pw" stays a
// password with id 0, while "@pw@3" gives id 3. The id is taken from leading digits after optional
// blanks, so "12x" gives 12 and "x12" gives 0. Values past 4294967295 clamp to it. Splitting stops
// at the first empty entry, so ";a@1" gives no entries.
TEST(SplitGatewayPasswordList, Entries) {
  const struct {
    std::string_view list;
    std::vector<SGatewayPassword> entries;
  } cases[] = {
      {"", {}},
      {"a@1", {{"a", 1}}},
      {"a@1;b@22", {{"a", 1}, {"b", 22}}},
      {"p@ss@9", {{"p@ss", 9}}},
      {"pw", {{"pw", 0}}},
      {"@pw", {{"@pw", 0}}},
      {"@pw@3", {{"@pw", 3}}},
      {"pw@", {{"pw", 0}}},
      {"pw@x12", {{"pw", 0}}},
      {"pw@12x", {{"pw", 12}}},
      {"pw@ 5", {{"pw", 5}}},
      {"pw@4294967295", {{"pw", 4294967295u}}},
      {"pw@99999999999", {{"pw", 4294967295u}}},
      {"a@1;", {{"a", 1}}},
      {"a@1;;b@2", {{"a", 1}}},
      {";a@1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitGatewayPasswordList(c.list), c.entries) << c.list;
  }
}

}  // namespace
}  // namespace cv::protocols
