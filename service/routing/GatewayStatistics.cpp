/*
 * Keeps per-gateway call outcome counters in memory and hands copies of them to a sink for
 * storage. The constructor reads the last save times from the settings and notes its own start
 * time. reload() refills the records from the rows saved since local midnight. Each count() raises
 * a record's attempts and one outcome counter, then runs the periodic save once more than
 * kSaveInterval seconds have passed since the last save. It also runs the daily backup when the
 * local date differs from both the start date and the last backup date. Both saves store their
 * time in the settings, through the injected writer when one is given.
 */
#include "service/routing/GatewayStatistics.h"

#include <ctime>
#include <exception>

#include "app/Settings.h"
#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "service/routing/RejectReasons.h"

namespace cv::routing {

namespace {

// Settings keys under which save() and backupDaily() store their times.
constexpr std::string_view kLastSaveKey = "LastCallStatisticSave";
constexpr std::string_view kLastDailySaveKey = "LastDailyCallStatisticSave";

// The local calendar date as one comparable number (year, month, day).
int LocalDate(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  // tm_mon is at most 11 and tm_mday at most 31, so each fits in its own two decimal places. Two
  // times therefore give equal numbers exactly when they fall on the same local date, in the
  // process's time zone.
  return (local.tm_year * 100 + local.tm_mon) * 100 + local.tm_mday;
}

// The settings hold these times as 32-bit integers.
std::int32_t Stored32(std::int64_t seconds) {
  // Going through uint32_t keeps the low 32 bits of the time, which are then read as a signed
  // value.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
}

// Maps an outcome to the counter it raises. Every value not listed, including negative ones, falls
// into `other`.
std::uint32_t& CounterFor(SGatewayCounters& record, int outcome) {
  switch (outcome) {
    case kAccepted:
      return record.accepted;
    case kWrongServiceType:
      return record.wrong_service;
    case kWrongUserPassword:
      return record.wrong_password;
    case kUnknownCarrier:
      return record.unknown_lain;
    case kNoFreeChannel:
      return record.no_channel;
    default:
      return record.other;
  }
}

}  // namespace

// start_time_ is taken once here. count() compares dates against it, so no daily backup runs on
// the day the object was created.
CGatewayStatistics::CGatewayStatistics(GatewayStatisticsSink& sink, SettingsStore& settings,
                                       const Clock& clock, app::Logger logger,
                                       SettingWriter write_setting)
    : sink_(sink),
      settings_(settings),
      clock_(clock),
      logger_(logger),
      write_setting_(std::move(write_setting)),
      last_save_(app::ReadLastCallStatisticSave(settings)),
      last_daily_save_(app::ReadLastDailyCallStatisticSave(settings)),
      start_time_(clock.secondsSinceEpoch()) {}

// Zeroes the time of day and lets mktime convert back to seconds. tm_isdst = -1 lets mktime decide
// whether daylight saving applies at midnight, which can differ from the flag of the current time.
std::int64_t CGatewayStatistics::LocalMidnight(std::int64_t now) {
  const std::time_t time = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&time, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

// The column order here is the order in which reload() reads its fields by index, so the two must
// change together.
std::string CGatewayStatistics::ReloadStatement(std::int64_t midnight) {
  return db::Format(
      "SELECT QSN, CallAttempts, CallAcceptCount, WrongService, WrongPw, UnknownLAIN, "
      "NoChannel, Other FROM gatewaystatistic WHERE TimeStamp > FROM_UNIXTIME(%u) ",
      static_cast<unsigned>(midnight));
}

void CGatewayStatistics::reload(db::DbConnection& connection) {
  // Cleared before the query, so the records never mix earlier counts with reloaded rows.
  records_.clear();
  try {
    connection.ensure();
    db::CMyQuery query(connection.handle());
    // Midnight comes from the injected clock, so counts saved earlier today are picked up and
    // older days are not.
    db::DbResult result(query.query(), ReloadStatement(LocalMidnight(clock_.secondsSinceEpoch())));
    records_.reserve(result.size());
    for (db::DbResult::Row row = result.first(); row != nullptr; row = result.next()) {
      SGatewayCounters& record = records_.emplace_back();
      record.tag = db::DbResult::field(row, 0);
      record.call_attempts = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 1));
      record.accepted = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 2));
      record.wrong_service = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 3));
      record.wrong_password = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 4));
      record.unknown_lain = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 5));
      record.no_channel = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 6));
      record.other = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 7));
    }
  } catch (const std::exception& error) {
    // A throw part-way through leaves some rows already appended; clearing again makes any error
    // end with an empty list.
    records_.clear();
    logger_.log(db::ErrorLine("CRadiusSrvThread::DBGetLastCallStatistic", error));
  }
}

void CGatewayStatistics::count(std::string_view tag, int outcome) {
  // Requests without a gateway are grouped under the tag X, so they still get a record.
  if (tag.empty()) {
    tag = "X";
  }
  SGatewayCounters* record = nullptr;
  // Linear search by tag. Records keep their first-count order, which is also the order the sink
  // receives them in.
  for (SGatewayCounters& candidate : records_) {
    if (candidate.tag == tag) {
      record = &candidate;
      break;
    }
  }
  if (record == nullptr) {
    // A new tag starts with all counters at zero before the increments below.
    record = &records_.emplace_back();
    record->tag.assign(tag);
  }
  ++record->call_attempts;
  ++CounterFor(*record, outcome);

  const std::int64_t now = clock_.secondsSinceEpoch();
  // With last_save_ at 1000, a count at 1900 does not save and one at 1901 does. A stored time of
  // 1 makes the first count save at once.
  if (now - kSaveInterval > last_save_) {
    save(now);
  }
  // Whole dates, not days of the month: the 15th of the next month is another day than the
  // 15th the thread started on.
  const int today = LocalDate(now);
  // The first count after a local midnight triggers the backup. Setting last_daily_save_ there
  // keeps later counts that day from repeating it, and the start-date check skips the creation
  // day.
  if (today != LocalDate(start_time_) && today != LocalDate(last_daily_save_)) {
    backupDaily(now);
  }
}

void CGatewayStatistics::saveNow() { save(clock_.secondsSinceEpoch()); }

void CGatewayStatistics::save(std::int64_t now) {
  sink_.saveGatewayCounters(records_);
  // The interval is measured from the time of this hand-off, not from when the sink finishes
  // writing.
  last_save_ = now;
  writeSetting(kLastSaveKey, now);
}

void CGatewayStatistics::backupDaily(std::int64_t now) {
  // The backup gets the day's totals before they are zeroed. Tags stay, so each gateway keeps its
  // place in the list with zero counts.
  sink_.backupDailyCounters(records_);
  for (SGatewayCounters& record : records_) {
    record.call_attempts = record.accepted = record.wrong_service = record.wrong_password =
        record.unknown_lain = record.no_channel = record.other = 0;
  }
  // The saved rows must not keep the day's counts once they are in the daily table: a
  // restart later today reloads them and would count the day twice.
  sink_.saveGatewayCounters(records_);
  last_daily_save_ = now;
  writeSetting(kLastDailySaveKey, now);
}

void CGatewayStatistics::writeSetting(std::string_view key, std::int64_t seconds) {
  // An empty std::function tests false, so without a writer the settings store is written directly
  // on the calling thread.
  if (write_setting_) {
    write_setting_(key, Stored32(seconds));
  } else {
    settings_.setInt(app::kSettingsSection, key, Stored32(seconds));
  }
}

}  // namespace cv::routing
