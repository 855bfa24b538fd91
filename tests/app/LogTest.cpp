/*
 * Tests the logging layer. FilterLogText decides from tags and a mask whether a message is kept,
 * and FormatLogLine prefixes a millisecond timestamp. Logger formats into a LogQueue that holds
 * entries only while one reader is attached. The queue wakes that reader only when an entry lands
 * in an empty queue, so the reader must take everything to be woken again. LogSafe and SafeValue
 * escape control characters in values placed into lines.
 */
#include "app/Log.h"

#include <chrono>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::app {
namespace {

// A single filter input; written holds the expected kept text, or nullptr when the message is
// dropped.
struct FilterCase {
  int mask;
  const char* text;
  const char* written;  // nullptr: dropped
};

TEST(LogFilter, FollowsTagOrderAndMask) {
  // The mask bits, as the cases show: 4 keeps [ERR], 2 keeps [DBG], and 1 keeps [Detail] and
  // untagged lines. [ERR] beats [MUST] as well, so "[ERR][MUST]" under mask 2 is dropped.
  const FilterCase cases[] = {
      // Default mask 6: errors and debug lines, no detail.
      {6, "[ERR] failed", "[ERR] failed"},
      {6, "[DBG] step", "[DBG] step"},
      {6, "plain line", nullptr},
      {6, "[Detail] more", nullptr},
      // Tags count anywhere in the text; "[ERR]" wins over "[DBG]" and "[MUST]".
      {4, "x [DBG] and [ERR] y", "x [DBG] and [ERR] y"},
      {2, "x [DBG] and [ERR] y", nullptr},
      {2, "[ERR][MUST] both", nullptr},
      {1, "[DBG] step", nullptr},
      {1, "[Detail] more", "[Detail] more"},
      {1, "plain line", "plain line"},
      // "[MUST]" is always written with every tag removed and the blanks kept.
      {6, "[MUST] started", " started"},
      {0, "[MUST] started", " started"},
      {0, "a[MUST]b [MUST]c", "ab c"},
      {7, "[MUST]", ""},
      // Mask 0: only "[MUST]" lines.
      {0, "[ERR] failed", nullptr},
      {0, "[DBG] step", nullptr},
      {0, "plain", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " text '" << c.text << "'");
    // A dropped message comes back as an empty optional.
    const auto kept = FilterLogText(c.text, c.mask);
    if (c.written == nullptr) {
      EXPECT_FALSE(kept.has_value());
    } else {
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(*kept, c.written);
    }
  }
}

TEST(LogLine, IsFixedDateTimeBlankText) {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0. tm_isdst -1 lets mktime decide daylight saving, so
  // the expected text holds in any time zone.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 3;
  local.tm_hour = 4;
  local.tm_min = 5;
  local.tm_sec = 6;
  local.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(7);
  // "[MUST] word": the tag goes, both blanks stay.
  EXPECT_EQ(FormatLogLine("[MUST] word", LogVerdict::KeepMust, when),
            "2026-12-03 04:05:06.007  word");
  // Keep leaves the text as it is, trailing newline included; only KeepMust strips tags.
  EXPECT_EQ(FormatLogLine("[ERR] x\n", LogVerdict::Keep, when),
            "2026-12-03 04:05:06.007 [ERR] x\n");
  // A second call within the same second reuses the cached text; the next second renews it.
  EXPECT_EQ(FormatLogLine("a", LogVerdict::Keep, when + std::chrono::milliseconds(990)),
            "2026-12-03 04:05:06.997 a");
  // Adding 990 ms stays in the same second, while adding 1 s crosses into the next, so the
  // date-time part is rebuilt but the milliseconds stay at 007.
  EXPECT_EQ(FormatLogLine("a", LogVerdict::Keep, when + std::chrono::seconds(1)),
            "2026-12-03 04:05:07.007 a");
}

TEST(LogQueue, DropsWithoutReaderAndQueuesInOrderWithOneWakeup) {
  LogQueue queue;
  SetLogMask(kDefaultLogMask);
  Logger logger(queue);
  // With no reader attached, log returns false and the entry is dropped.
  EXPECT_FALSE(logger.log("[ERR] nobody reads"));

  int wakeups = 0;
  queue.attach([&] { ++wakeups; });
  // A second attach while one reader is attached throws.
  EXPECT_THROW(queue.attach([] {}), std::logic_error);
  EXPECT_TRUE(logger.log("[ERR] one"));
  EXPECT_FALSE(logger.log("detail is masked"));
  EXPECT_TRUE(logger.logf("[DBG] %s %d", "two", 2));
  // Two entries were queued but there was only one wakeup: only the push into an empty queue
  // signals.
  EXPECT_EQ(wakeups, 1);

  std::vector<LogEntry> taken;
  queue.takeAll(taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_THAT(
      taken[1].line,
      testing::MatchesRegex(
          "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[DBG\\] two 2"));

  EXPECT_TRUE(logger.log("[ERR] three"));
  EXPECT_EQ(wakeups, 2);  // the queue was empty again

  std::vector<LogEntry> rest;
  // detach hands back what is left, and later log calls fail again.
  queue.detach(rest);
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_FALSE(logger.log("[ERR] after the reader left"));
}

TEST(LogQueue, LongMessagesAreFormattedWhole) {
  LogQueue queue;
  queue.attach([] {});
  SetLogMask(kDefaultLogMask);
  const std::string word(2000, 'w');
  // The 2000-character argument checks that logf formats the whole message without cutting it.
  ASSERT_TRUE(Logger(queue).logf("[ERR] %s end", word.c_str()));
  std::vector<LogEntry> taken;
  queue.takeAll(taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].line.ends_with(word + " end"));
}

TEST(LogSafe, WritesControlCharactersAsHexAndKeepsTheRest) {
  const struct Case {
    std::string_view value;
    std::string_view shown;
  } cases[] = {
      {"gw-user", "gw-user"},
      {"user\r\n2026-12-12 [ERR] forged", "user\\x0d\\x0a2026-12-12 [ERR] forged"},
      {std::string_view("a\0b\tc\x1b\x7f", 7), "a\\x00b\\x09c\\x1b\\x7f"},
      {"M\xc3\xbcller +49 30", "M\xc3\xbcller +49 30"},  // UTF-8 and blanks stay
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(LogSafe(c.value), c.shown);
    const SafeValue safe(c.value);
    EXPECT_EQ(safe.view(), c.shown);
    if (c.value == c.shown) {
      // When nothing needs escaping, SafeValue points at the caller's bytes, so the input must
      // outlive it.
      EXPECT_EQ(safe.data(), c.value.data());  // nothing to escape: nothing copied
    }
  }
}

}  // namespace
}  // namespace cv::app
