#include "app/LogFloodLimiter.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::app {
namespace {

TEST(LogFloodLimiter, AFewLinesASecondPerSourceThenTheSuppressedCount) {
  LogFloodLimiter limiter(3);
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    written += limiter.admit("10.0.0.1", 100).write ? 1 : 0;
  }
  EXPECT_EQ(written, 3);
  // Another source has its own allowance.
  EXPECT_TRUE(limiter.admit("10.0.0.2", 100).write);

  // The next second: the first line carries the count of those left out, once.
  const auto next = limiter.admit("10.0.0.1", 101);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, 997u);
  EXPECT_EQ(limiter.admit("10.0.0.1", 101).suppressed, 0u);
  EXPECT_EQ(limiter.admit("10.0.0.2", 101).suppressed, 0u);
}

TEST(LogFloodLimiter, ManySourcesShareOneAllowanceBeyondTheTable) {
  LogFloodLimiter limiter(1);
  for (std::size_t i = 0; i < LogFloodLimiter::kMaxSources; ++i) {
    ASSERT_TRUE(limiter.admit("s" + std::to_string(i), 5).write);
  }
  // Spoofed sources cannot grow the table: further ones in the same second share.
  EXPECT_TRUE(limiter.admit("extra-1", 5).write);
  EXPECT_FALSE(limiter.admit("extra-2", 5).write);
  // A second later the quiet sources are forgotten and new ones get their own again.
  EXPECT_TRUE(limiter.admit("extra-2", 6).write);
  EXPECT_TRUE(limiter.admit("extra-3", 6).write);
}

}  // namespace
}  // namespace cv::app
