/*
 * Turns statistics queries into either text rows or per-day figures. Each public reader builds one
 * statement with Format, passing every caller-supplied text through connection.escape first. It
 * hands the statement to ReadRows, which copies every field of every row as text, or to
 * ReadFigures, which maps the three columns (day, attempts, accepted) into SDayFigures and derives
 * the ratio. Date bounds are widened to whole days by DayStart and DayEnd, and the called-party
 * filter takes its operator from the connection's database kind.
 */
#include "db/tables/Statistics.h"

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"

namespace cv::db {

namespace {

// Makes sure the connection is usable, runs the statement on a fresh query and copies the rows in
// result order. The column count is read once from the stored result, so every row gets the same
// number of texts.
TextRows ReadRows(DbConnection& connection, const std::string& statement) {
  connection.ensure();
  CMyQuery query(connection.handle());
  DbResult result(query.query(), statement);
  TextRows rows;
  rows.reserve(result.size());
  const auto columns = static_cast<int>(result.stored().num_fields());
  for (auto row = result.first(); row != nullptr; row = result.next()) {
    auto& texts = rows.emplace_back();
    texts.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      texts.push_back(DbResult::field(row, i));
    }
  }
  return rows;
}

// Rows of (day, attempts, accepted) into figures.
std::vector<SDayFigures> ReadFigures(DbConnection& connection, const std::string& statement) {
  connection.ensure();
  CMyQuery query(connection.handle());
  DbResult result(query.query(), statement);
  std::vector<SDayFigures> days;
  days.reserve(result.size());
  for (auto row = result.first(); row != nullptr; row = result.next()) {
    SDayFigures& day = days.emplace_back();
    day.day = DbResult::field(row, 0);
    // Columns 1 and 2 are read as unsigned counts; column 0 is kept as the day text the server
    // returns.
    day.attempts = DbResult::asUnsigned(row, 1);
    day.accepted = DbResult::asUnsigned(row, 2);
    // The ratio is a percentage: 200 attempts with 150 accepted give 100.0 * 150 / 200 = 75.0, and
    // a day with no attempts gives 0 instead of dividing by zero.
    day.asr = day.attempts == 0
                  ? 0.0
                  : 100.0 * static_cast<double>(day.accepted) / static_cast<double>(day.attempts);
  }
  return days;
}

}  // namespace

TextRows DBReadGeneralStatistics(DbConnection& connection, std::optional<std::string_view> qsn) {
  // With a gateway, the row of that QSN; without one, a single aggregate row over the whole table
  // whose first column is the row count.
  if (qsn) {
    return ReadRows(connection,
                    Format("SELECT QSN, CallAttempts, CallAcceptCount, WrongService, WrongPw, "
                           "UnknownLAIN, NoChannel, Other FROM gatewaystatistic WHERE QSN='%s'",
                           connection.escape(*qsn).c_str()));
  }
  return ReadRows(connection,
                  "SELECT COUNT(*), Sum(CallAttempts), Sum(CallAcceptCount), Sum(WrongService), "
                  "Sum(WrongPw), Sum(UnknownLAIN), Sum(NoChannel), Sum(Other) FROM "
                  "gatewaystatistic");
}

// Appends the day's first second to the date text, so a date D becomes "D 00:00:00"; the date
// itself is not checked.
std::string DayStart(std::string_view date) { return std::string(date) + " 00:00:00"; }

std::string DayEnd(std::string_view date) { return std::string(date) + " 23:59:59"; }

TextRows DBReadDailyStatistics(DbConnection& connection, std::optional<std::string_view> qsn,
                               std::string_view from_date, std::string_view to_date) {
  // Both bounds are inclusive, from the first second of from_date to the last second of to_date,
  // so the same date given twice covers that one whole day.
  const std::string from = connection.escape(DayStart(from_date));
  const std::string to = connection.escape(DayEnd(to_date));
  if (qsn) {
    return ReadRows(connection, Format("SELECT * FROM dailygatewaystatistic WHERE QSN='%s' AND "
                                       "(TimeStamp >= '%s' AND TimeStamp <= '%s');",
                                       connection.escape(*qsn).c_str(), from.c_str(), to.c_str()));
  }
  return ReadRows(connection,
                  Format("SELECT COUNT(*), Sum(CallAttempts), Sum(CallAcceptCount), "
                         "Sum(WrongService),  Sum(WrongPw), Sum(UnknownLAIN), Sum(NoChannel), "
                         "Sum(Other) FROM dailygatewaystatistic WHERE (TimeStamp >= '%s' AND "
                         "TimeStamp <= '%s');",
                         from.c_str(), to.c_str()));
}

std::vector<SDayFigures> DBReadDailyFigures(DbConnection& connection,
                                            std::optional<std::string_view> qsn,
                                            std::string_view from_date, std::string_view to_date) {
  const std::string from = connection.escape(DayStart(from_date));
  const std::string to = connection.escape(DayEnd(to_date));
  // Either empty or a "QSN='…' AND " prefix placed right before the time condition, so one
  // statement serves both the single-gateway and the all-gateway case.
  const std::string gateway =
      qsn ? Format("QSN='%s' AND ", connection.escape(*qsn).c_str()) : std::string();
  return ReadFigures(
      connection, Format("SELECT DATE(TimeStamp), Sum(CallAttempts), Sum(CallAcceptCount) FROM "
                         "dailygatewaystatistic WHERE %s(TimeStamp >= '%s' AND TimeStamp <= '%s') "
                         "GROUP BY DATE(TimeStamp) ORDER BY DATE(TimeStamp)",
                         gateway.c_str(), from.c_str(), to.c_str()));
}

const char* CalledPartyOperator(DbKind kind) {
  return kind == DbKind::MySql ? "REGEXP" : "SIMILAR TO";
}

// The escaped called party is used as a pattern for the chosen operator, so its pattern characters
// keep their meaning.
TextRows DBReadCallStatistics(DbConnection& connection, std::string_view called_party) {
  return ReadRows(
      connection,
      Format("SELECT CallingParty, OriginalCalledParty, CalledParty, RoutedGW, "
             "LastUpdate, RejectReason FROM callstatistics WHERE "
             "OriginalCalledParty %s '%s'",
             CalledPartyOperator(connection.kind()), connection.escape(called_party).c_str()));
}

std::vector<SDayFigures> DBReadCallFigures(DbConnection& connection,
                                           std::string_view called_party) {
  // Every matching row is an attempt through COUNT(*); the SUM counts the rows with a non-empty
  // RoutedGW as accepted, grouped and ordered by the day of LastUpdate.
  return ReadFigures(
      connection,
      Format("SELECT DATE(LastUpdate), COUNT(*), SUM(RoutedGW IS NOT NULL AND RoutedGW <> '') "
             "FROM callstatistics WHERE OriginalCalledParty %s '%s' GROUP BY DATE(LastUpdate) "
             "ORDER BY DATE(LastUpdate)",
             CalledPartyOperator(connection.kind()), connection.escape(called_party).c_str()));
}

}  // namespace cv::db
