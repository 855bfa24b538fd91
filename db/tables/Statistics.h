#pragma once

// Reads of the statistics tables for the statistics views: the gateway counters
// (gatewaystatistic), their daily copies (dailygatewaystatistic) and the routing answers
// (callstatistics). Rows come back as texts in the statements' column order; the per-day
// figures feed the views' charts. Every call throws on a database failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

using TextRows = std::vector<std::vector<std::string>>;

// One day's figures: attempts, accepted (routed) calls and their ratio in percent (0 for a
// day without attempts). The tables hold no call durations, so there are no minutes here.
struct SDayFigures {
  std::string day;  // "YYYY-MM-DD"
  std::uint64_t attempts = 0;
  std::uint64_t accepted = 0;
  double asr = 0;
};

// "QSN, CallAttempts, ... Other" of one gateway's row, or with no gateway the totals
// (COUNT(*) first, then the seven sums).
TextRows DBReadGeneralStatistics(DbConnection& connection, std::optional<std::string_view> qsn);

// The first and last second of the chosen days ("%Y-%m-%d 00:00:00", "... 23:59:59").
std::string DayStart(std::string_view date);
std::string DayEnd(std::string_view date);

// "SELECT * FROM dailygatewaystatistic ..." of one gateway between the two dates, or with no
// gateway the totals of all gateways over these days.
TextRows DBReadDailyStatistics(DbConnection& connection, std::optional<std::string_view> qsn,
                               std::string_view from_date, std::string_view to_date);
// The same rows summed per day, in day order.
std::vector<SDayFigures> DBReadDailyFigures(DbConnection& connection,
                                            std::optional<std::string_view> qsn,
                                            std::string_view from_date, std::string_view to_date);

// The operator for matching the called party: "REGEXP" on MySQL, "SIMILAR TO" otherwise.
const char* CalledPartyOperator(DbKind kind);

// The callstatistics rows whose original called party matches the pattern.
TextRows DBReadCallStatistics(DbConnection& connection, std::string_view called_party);
// The same rows counted per day: every row is an attempt, a routed one (RoutedGW set) is
// accepted.
std::vector<SDayFigures> DBReadCallFigures(DbConnection& connection, std::string_view called_party);

}  // namespace cv::db
