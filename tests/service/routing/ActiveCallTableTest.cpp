/*
 * Tests ActiveCallTable, a table of call information keyed by session id and driven by an injected
 * clock. put overwrites by id and restarts the entry's age. take removes an entry and returns it
 * once. dropOlderThan removes only entries whose age is strictly past the limit. Concurrent put
 * and take must lose no entry.
 */
#include "service/routing/ActiveCallTable.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cv::routing {
namespace {

using namespace std::chrono_literals;

// Each entry's three fields are the calling number, the iMNP request number and the iMNP id, in
// that order.
TEST(ActiveCallTableTest, PutOverwritesAndTakeRemoves) {
  ManualClock clock;
  ActiveCallTable table(clock);
  table.put(7, {"4930111", 0, 1});
  table.put(8, {"4930222", 12, 3});
  // A session id used again after a restart replaces the forgotten entry.
  table.put(7, {"4930333", 5, 2});
  EXPECT_EQ(table.size(), 2u);

  const auto taken = table.take(7);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->calling_number, "4930333");
  EXPECT_EQ(taken->imnp_request_number, 5);
  EXPECT_EQ(taken->imnp_id, 2);
  // Taking an id a second time and taking an unknown id both return nothing.
  EXPECT_FALSE(table.take(7).has_value());
  EXPECT_FALSE(table.take(99).has_value());
  EXPECT_EQ(table.size(), 1u);
}

// When entries are dropped, entry 2 is 24 h 1 s old. Entries 1 and 3 were put at 10 h and are only
// 14 h 1 s old, so only entry 2 goes.
TEST(ActiveCallTableTest, DropsOnlyEntriesOlderThanTheAge) {
  ManualClock clock;
  ActiveCallTable table(clock);
  table.put(1, {"first", 0, 1});
  table.put(2, {"never stopped", 0, 1});
  clock.advance(10h);
  table.put(1, {"overwritten", 0, 1});  // an overwrite starts the entry's age again
  table.put(3, {"young", 0, 1});
  clock.advance(14h);
  EXPECT_EQ(table.dropOlderThan(24h), 0u);  // exactly 24 hours is not older
  clock.advance(1s);

  EXPECT_EQ(table.dropOlderThan(24h), 1u);
  EXPECT_FALSE(table.take(2).has_value());
  EXPECT_TRUE(table.take(1).has_value());
  EXPECT_TRUE(table.take(3).has_value());
}

// The routing thread puts while the accounting thread takes.
TEST(ActiveCallTableTest, ConcurrentPutAndTakeLoseNothing) {
  ActiveCallTable table;
  constexpr std::uint32_t kCalls = 20000;
  std::thread router([&] {
    for (std::uint32_t id = 1; id <= kCalls; ++id) {
      table.put(id, {"491700000", static_cast<std::int32_t>(id), 1});
    }
  });
  std::uint32_t taken = 0;
  std::uint32_t next = 1;
  // Takes ids in ascending order and yields until each one has been put, so the loop ends only
  // after all 20000 have been taken.
  while (next <= kCalls) {
    if (const auto info = table.take(next)) {
      EXPECT_EQ(info->imnp_request_number, static_cast<std::int32_t>(next));
      ++taken;
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  router.join();
  EXPECT_EQ(taken, kCalls);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace cv::routing
