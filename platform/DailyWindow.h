#pragma once

#include <cstdint>

namespace cv {

// Whether the local time of day of `now` lies in the daily window from the time of day of
// `start` to that of `stop` (seconds since 1970; both ends included). A stop not after the
// start runs over midnight (22:00 to 06:00 holds 03:00); equal times are the whole day.
bool InsideDailyWindow(std::int64_t now, std::int64_t start, std::int64_t stop);

}  // namespace cv
