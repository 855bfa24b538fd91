#include "service/protocols/SipNonces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace cv::protocols {
namespace {

using std::chrono::seconds;
using Verdict = SipNonces::Verdict;

constexpr seconds kLifetime{300};

class SipNoncesTest : public testing::Test {
 protected:
  ManualClock clock_;
  SipNonces nonces_{clock_, kLifetime};
};

TEST_F(SipNoncesTest, EachNonceCountIsAcceptedOnce) {
  const std::string nonce = nonces_.issue();
  EXPECT_THAT(nonce, testing::MatchesRegex("[0-9a-f]{56}"));
  EXPECT_NE(nonces_.issue(), nonce);

  EXPECT_EQ(nonces_.accept(nonce, "00000001"), Verdict::kFresh);
  EXPECT_EQ(nonces_.accept(nonce, "00000001"), Verdict::kReplayed);
  EXPECT_EQ(nonces_.accept(nonce, "00000002"), Verdict::kFresh);
  // The count is a number: another spelling of an accepted one is the same count.
  EXPECT_EQ(nonces_.accept(nonce, "0000000a"), Verdict::kFresh);
  EXPECT_EQ(nonces_.accept(nonce, "0000000A"), Verdict::kReplayed);
  // The same count under another nonce is another pair.
  EXPECT_EQ(nonces_.accept(nonces_.issue(), "00000001"), Verdict::kFresh);
}

TEST_F(SipNoncesTest, NonceGoesStaleAfterItsLifetime) {
  const std::string nonce = nonces_.issue();
  const std::string replayed = nonces_.issue();
  EXPECT_EQ(nonces_.accept(replayed, "00000001"), Verdict::kFresh);
  // A correction of the calendar clock does not age a nonce.
  clock_.setSystemTime(clock_.systemNow() + std::chrono::hours(24));
  clock_.advance(kLifetime - seconds(1));
  EXPECT_EQ(nonces_.accept(nonce, "00000001"), Verdict::kFresh);
  clock_.advance(seconds(1));
  EXPECT_EQ(nonces_.accept(nonce, "00000002"), Verdict::kStale);
  EXPECT_EQ(nonces_.accept(replayed, "00000001"), Verdict::kStale);
  EXPECT_EQ(nonces_.accept(nonces_.issue(), "00000001"), Verdict::kFresh);
}

TEST_F(SipNoncesTest, OnlyIssuedNoncesAndWellFormedCountsAreKnown) {
  const std::string nonce = nonces_.issue();
  // Any changed digit breaks the seal, whether it is in the time, the counter or the seal.
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    std::string flipped = nonce;
    flipped[i] = flipped[i] == '0' ? '1' : '0';
    EXPECT_EQ(nonces_.accept(flipped, "00000001"), Verdict::kUnknown) << "digit " << i;
  }
  ManualClock other_clock;
  SipNonces other(other_clock, kLifetime);
  std::string upper = nonce;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const struct {
    std::string what;
    std::string nonce;
    std::string nc;
  } cases[] = {
      {"another instance's nonce", other.issue(), "00000001"},
      {"upper-case spelling", upper, "00000001"},
      {"cut short", nonce.substr(0, nonce.size() - 2), "00000001"},
      {"longer", nonce + "00", "00000001"},
      {"not hex", std::string(nonce.size(), 'g'), "00000001"},
      {"empty", "", "00000001"},
      {"count too short", nonce, "0000001"},
      {"count too long", nonce, "000000001"},
      {"count not hex", nonce, "0000000g"},
      {"count signed", nonce, "+0000001"},
      {"no count", nonce, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nonces_.accept(c.nonce, c.nc), Verdict::kUnknown) << c.what;
  }
  // Refusals leave the nonce unused.
  EXPECT_EQ(nonces_.accept(nonce, "00000001"), Verdict::kFresh);
}

TEST_F(SipNoncesTest, AcceptedPairsAreForgottenWhenTheirNonceIsStale) {
  const std::string early = nonces_.issue();
  clock_.advance(seconds(100));
  const std::string late = nonces_.issue();
  // Accepted out of issue order: the late nonce first.
  EXPECT_EQ(nonces_.accept(late, "00000001"), Verdict::kFresh);
  EXPECT_EQ(nonces_.accept(early, "00000001"), Verdict::kFresh);
  EXPECT_EQ(nonces_.accept(early, "00000002"), Verdict::kFresh);
  EXPECT_EQ(nonces_.recorded(), 3u);

  clock_.advance(kLifetime - seconds(100));  // the early nonce is stale now
  nonces_.issue();
  EXPECT_EQ(nonces_.recorded(), 1u);
  EXPECT_EQ(nonces_.accept(late, "00000001"), Verdict::kReplayed);

  clock_.advance(seconds(100));
  EXPECT_EQ(nonces_.accept(late, "00000001"), Verdict::kStale);
  EXPECT_EQ(nonces_.recorded(), 0u);
}

}  // namespace
}  // namespace cv::protocols
