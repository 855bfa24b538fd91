/*
 * Tests whether the local time of day lies inside a daily window, by reducing all three times to
 * seconds since local midnight.
 */
#include "platform/DailyWindow.h"

#include <ctime>

namespace cv {

namespace {
int SecondOfDay(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}
}  // namespace

bool InsideDailyWindow(std::int64_t now, std::int64_t start, std::int64_t stop) {
  const int from = SecondOfDay(start);
  const int to = SecondOfDay(stop);
  const int at = SecondOfDay(now);
  if (from < to) {
    return from <= at && at <= to;
  }
  // From 22:00 to 06:00, 03:00 gives 10800 ≤ 21600 and lies inside. Equal ends make every second
  // match.
  return at >= from || at <= to;
}

}  // namespace cv
