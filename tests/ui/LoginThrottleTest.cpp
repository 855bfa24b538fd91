#include <gtest/gtest.h>

#include "ui/LoginThrottle.h"

namespace cv::ui {
namespace {

using std::chrono::seconds;

TEST(LoginThrottleTest, DelaysDoublePerAddressAndNeverBlockOthers) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(1);
  const seconds expected[] = {seconds(1), seconds(2),  seconds(4),
                              seconds(8), seconds(16), seconds(16)};
  for (const seconds delay : expected) {
    ASSERT_TRUE(throttle.begin("10.0.0.1", now));
    EXPECT_EQ(throttle.finish("10.0.0.1", false, now), delay);
    // Until the answer is due the address is turned away; another address is not.
    EXPECT_FALSE(throttle.begin("10.0.0.1", now + delay - std::chrono::milliseconds(500)));
    ASSERT_TRUE(throttle.begin("10.0.0.2", now));
    EXPECT_EQ(throttle.finish("10.0.0.2", true, now), seconds(0));
    now += delay;
  }
  // A success forgets the failures.
  ASSERT_TRUE(throttle.begin("10.0.0.1", now));
  EXPECT_EQ(throttle.finish("10.0.0.1", true, now), seconds(0));
  ASSERT_TRUE(throttle.begin("10.0.0.1", now));
  EXPECT_EQ(throttle.finish("10.0.0.1", false, now), seconds(1));
  EXPECT_EQ(throttle.addresses(), 1u);
}

TEST(LoginThrottleTest, FailedAddressesGetACheckOnlyWhileNoneRuns) {
  LoginThrottle throttle;
  const auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(1);
  const auto later = now + seconds(5);
  for (const char* guesser : {"10.0.0.1", "10.0.0.2"}) {
    ASSERT_TRUE(throttle.begin(guesser, now));
    throttle.finish(guesser, false, now);
  }
  // One attempt at a time per address, even after its delay.
  ASSERT_TRUE(throttle.begin("10.0.0.1", later));
  EXPECT_FALSE(throttle.begin("10.0.0.1", later));
  // While a guesser is checked, another guesser waits, a fresh address does not.
  EXPECT_FALSE(throttle.begin("10.0.0.2", later));
  ASSERT_TRUE(throttle.begin("10.0.0.9", later));
  // Two checks at once in all.
  EXPECT_FALSE(throttle.begin("10.0.0.10", later));
  throttle.finish("10.0.0.9", true, later);
  throttle.finish("10.0.0.1", false, later);
  EXPECT_TRUE(throttle.begin("10.0.0.2", later));
}

}  // namespace
}  // namespace cv::ui
