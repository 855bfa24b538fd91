/*
 * Checks the single-instance lock inside a temporary runtime folder. The fixture points
 * XDG_RUNTIME_DIR at that folder before each test and unsets it after, so LockFilePath and Acquire
 * resolve there. The tests cover a second holder being refused, a missing folder reported as
 * CannotOpen rather than AlreadyRunning, and a relative folder falling back to /tmp.
 */
#include "platform/SingleInstanceLock.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cv {
namespace {

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  test::TempDir runtime_;
};

TEST_F(SingleInstanceLockTest, SecondHolderFailsUntilTheFirstReleases) {
  EXPECT_EQ(SingleInstanceLock::LockFilePath(), runtime_ / "KARVO Callvane.lock");
  {
    auto first = SingleInstanceLock::Acquire();
    ASSERT_TRUE(first.has_value()) << first.error().text;

    auto second = SingleInstanceLock::Acquire();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().failure, SingleInstanceLock::Failure::AlreadyRunning);
    EXPECT_EQ(second.error().text, "The program is already running.\n");

    // A moved lock is still held.
    SingleInstanceLock moved = std::move(*first);
    // Only moved holds the lock now, so this Acquire fails only if moving out of first kept the
    // hold.
    EXPECT_FALSE(SingleInstanceLock::Acquire().has_value());
  }
  // Leaving the block destroyed both moved and first, which frees the lock for a new holder.
  EXPECT_TRUE(SingleInstanceLock::Acquire().has_value());
}

TEST_F(SingleInstanceLockTest, MissingRuntimeFolderIsNotMistakenForARunningInstance) {
  ::setenv("XDG_RUNTIME_DIR", (runtime_ / "missing").c_str(), 1);
  const auto lock = SingleInstanceLock::Acquire();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().failure, SingleInstanceLock::Failure::CannotOpen);
}

TEST_F(SingleInstanceLockTest, RelativeRuntimeFolderFallsBackToTmp) {
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(SingleInstanceLock::LockFilePath("x"), std::filesystem::path("/tmp/x.lock"));
}

}  // namespace
}  // namespace cv
