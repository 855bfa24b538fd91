/*
 * Runs the main frame's periodic maintenance. Free helpers compute the calendar-day rollover, when
 * the keep-alive is due, the backup cut-off, the backup file name and brace detection.
 * CMaintenanceJobs applies them to the settings, the settings store and two database connections,
 * one for routing and one for the gateway system. Each database job catches std::exception itself
 * and logs it under the main frame's method name, so a failing statement only costs a log line.
 * Between calls, only the keep-alive job keeps state: the last stamp time and whether the last
 * attempt failed.
 */
#include "server/MaintenanceJobs.h"

#include <ctime>
#include <exception>
#include <system_error>
#include <vector>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"

namespace cv::server {

namespace {

// Local time in the process time zone, through the reentrant localtime_r instead of the shared
// buffer of localtime.
std::tm LocalTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace

std::optional<std::string> RollDailyMinutes(std::int32_t& daily_call_time, std::int64_t& last_reset,
                                            std::int64_t now) {
  // Only year, month and day are compared. Example: a reset at 23:59 on one day and now at
  // 00:00:10 the next day gives a rollover. A clock set back by a day also counts as a new day.
  const std::tm today = LocalTime(now);
  const std::tm last = LocalTime(last_reset);
  if (today.tm_year == last.tm_year && today.tm_mon == last.tm_mon &&
      today.tm_mday == last.tm_mday) {
    return std::nullopt;
  }
  char stamp[64];
  // strftime returns 0 when the text does not fit; the stamp is then empty and the line begins
  // with " yesterday minutes".
  if (std::strftime(stamp, sizeof stamp, "%c", &today) == 0) {
    stamp[0] = '\0';
  }
  // Whole minutes are taken by unsigned division: 3725 s gives 62.
  std::string line = db::Format("%s yesterday minutes: %u", stamp,
                                static_cast<std::uint32_t>(daily_call_time) / 60u);
  daily_call_time = 0;
  last_reset = now;
  return line;
}

bool KeepAliveDue(std::int64_t now, std::int64_t last_keep_alive) {
  // Example: with the last stamp at 100, now 101 is not due and 102 is. Now 90, after the clock
  // was set back, is due.
  return now >= last_keep_alive + 2 || now < last_keep_alive;
}

// Example: interval 7 at 15:30 gives the same weekday a week earlier at 00:00 local time. tm_isdst
// = -1 makes mktime work out daylight saving for that midnight instead of keeping the flag taken
// from 15:30.
std::int64_t BackupCutOff(std::int64_t now, std::int32_t interval_days) {
  std::tm day = LocalTime(now - static_cast<std::int64_t>(interval_days) * 86400);
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&day));
}

std::filesystem::path CallStatisticsBackupFile(const std::filesystem::path& application_directory,
                                               std::int64_t cut_off) {
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 in the name.
  const std::tm day = LocalTime(cut_off);
  const std::string name =
      db::Format("CallStatistics_%d%02d%02d.txt", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  // An empty application directory falls back to the current working directory.
  const std::filesystem::path base =
      application_directory.empty() ? std::filesystem::current_path() : application_directory;
  return base / "logfiles" / name;
}

bool HasBracePlaceholder(std::string_view selector) {
  // "\{.+?\}": an opening brace, at least one character, a closing brace later on.
  const std::size_t open = selector.find('{');
  // The search for '}' starts two past '{', so at least one character must lie between them. "{}"
  // gives false, "{a}" gives true, and "a}{b" gives false because no '}' follows the '{'.
  return open != std::string_view::npos && selector.find('}', open + 2) != std::string_view::npos;
}

CMaintenanceJobs::CMaintenanceJobs(SMaintenanceLinks links) : links_(std::move(links)) {}

std::uint32_t CMaintenanceJobs::DailyMinutes() {
  app::SSettings& settings = links_.settings;
  // The minutes are taken before a rollover can zero the counter, so the pane shows the day's
  // total even on the tick that resets it.
  const std::uint32_t minutes = static_cast<std::uint32_t>(settings.DailyCallTime) / 60u;
  // The counter is stored as it stands before any rollover; a reset to 0 reaches the store at the
  // next save of "DailyCallTime".
  app::SaveSetting(settings, links_.store, "DailyCallTime");
  if (auto line = RollDailyMinutes(settings.DailyCallTime, settings.LastDelCallTime,
                                   links_.clock.secondsSinceEpoch())) {
    // Without a CDR file the rollover still resets the counter and stores the reset time.
    if (links_.cdr != nullptr) {
      links_.cdr->write(*line);
    }
    app::SaveSetting(settings, links_.store, "LastDelCallTime");
  }
  return minutes;
}

void CMaintenanceJobs::StoreDailyCallTime() {
  app::SaveSetting(links_.settings, links_.store, "DailyCallTime");
}

void CMaintenanceJobs::DBDeleteForgottenCalls() {
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  try {
    // Example: with now at 100000, rows in state 0 with a status time before 99940 and rows in
    // state 1 before 98200 are deleted.
    links_.routing_db.execute(
        db::Format("delete from currentcalls where (CallState = 0 and UNIX_TIMESTAMP(StatusTime) "
                   "< %u) OR (CallState = 1 and UNIX_TIMESTAMP(StatusTime) < %u)",
                   static_cast<std::uint32_t>(now - 60), static_cast<std::uint32_t>(now - 1800)));
  } catch (const std::exception& error) {
    links_.logger.log(db::ErrorLine("CMainFrame::DBDeleteForgottenCalls", error));
  }
}

void CMaintenanceJobs::DeleteCurrentCallsTable() {
  try {
    links_.routing_db.execute("truncate table currentcalls");
  } catch (const std::exception& error) {
    links_.logger.log(db::ErrorLine("CMainFrame::DeleteCurrentCallsTable", error));
  }
}

void CMaintenanceJobs::DBSetKeepAlive() {
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  if (!KeepAliveDue(now, last_keep_alive_)) {
    return;
  }
  try {
    // last_keep_alive_ moves only on success, so after a failure the stamp is already due at the
    // next 1 s tick.
    links_.routing_db.execute("UPDATE version  set IsAliveTime = NOW()");
    last_keep_alive_ = now;
    // Clearing the flag lets the next outage be logged once more.
    keep_alive_failing_ = false;
  } catch (const std::exception& error) {
    // Tried every second while the database is away: one line per outage is enough.
    if (!keep_alive_failing_) {
      links_.logger.logf("[ERR] %s: %s\n", "CMainFrame::DBSetKeepAlive", error.what());
    }
    keep_alive_failing_ = true;
  }
}

void CMaintenanceJobs::DBCallbackCacheCleanup() {
  links_.logger.logf("[DBG] %s Execute callback DB cleanup.\n",
                     "CMainFrame::DBCallbackCacheCleanup");
  try {
    // The routing rules keep their callback cache in the gateway system's database.
    links_.ostra_db.execute("delete from callbackcache where ts < now() - INTERVAL 3 day");
  } catch (const std::exception& error) {
    links_.logger.log(db::ErrorLine("CMainFrame::DBCallbackCacheCleanup", error));
  }
}

void CMaintenanceJobs::DBCallStatsBackUp() {
  const std::int32_t interval = app::ReadCallStatsBackupInterval(links_.store);
  if (interval == 0) {
    return;  // backup switched off
  }
  const std::int64_t cut_off = BackupCutOff(links_.clock.secondsSinceEpoch(), interval);
  // Once a day's cut-off is stored, later runs on the same day return here; the next calendar day
  // moves the cut-off on by one day.
  if (links_.settings.LastStatsBackUp >= cut_off) {
    return;
  }
  const std::filesystem::path file =
      CallStatisticsBackupFile(links_.application_directory, cut_off);
  std::error_code ignored;
  // Any earlier file of that name is removed first, because MySQL's INTO OUTFILE does not
  // overwrite an existing file. The error is ignored, for example when no such file exists.
  std::filesystem::remove(file, ignored);
  // Stored before the export, so a failed export is not tried again for that day.
  links_.settings.LastStatsBackUp = cut_off;
  app::SaveSetting(links_.settings, links_.store, "LastStatsBackUp");

  db::DbConnection& database = links_.routing_db;
  // FROM_UNIXTIME gets the cut-off as an unsigned 32-bit number of seconds.
  const auto cut_off_value = static_cast<std::uint32_t>(cut_off);
  try {
    database.ensure();
    db::CMyQuery query(database.handle());
    // The path comes from the working directory: escaped like any outside value, so a
    // quote or backslash in a folder name cannot change the statement.
    const std::string path = database.escape(file.string());
    if (database.kind() == db::DbKind::PostgreSql) {
      query.exec(
          db::Format("COPY (SELECT * FROM callstatistics WHERE LastUpdate < "
                     "FROM_UNIXTIME(%u) ORDER BY LastUpdate ASC) TO '%s' WITH DELIMITER ';'",
                     cut_off_value, path.c_str()));
    } else {
      query.exec(
          db::Format("SELECT * INTO OUTFILE '%s'  FIELDS TERMINATED BY ';' FROM "
                     "callstatistics WHERE LastUpdate < FROM_UNIXTIME(%u) ORDER BY "
                     "LastUpdate ASC",
                     path.c_str(), cut_off_value));
    }
    query.query().reset();
    // The DELETE only runs when the export did not throw; an exception from the export leaves the
    // rows in the table.
    query.exec(db::Format("DELETE FROM callstatistics where LastUpdate < FROM_UNIXTIME(%u)",
                          cut_off_value));
  } catch (const std::exception& error) {
    links_.logger.log(db::ErrorLine("CMainFrame::DBCallStatsBackUp", error));
  }
}

void CMaintenanceJobs::DBUpdateCurrentPorts() {
  links_.logger.logf("[DBG] %s Execute update current ports.", "CMainFrame::DBUpdateCurrentPorts");
  struct Rule {
    std::uint32_t id;
    std::string selector;
    std::uint32_t current_ports;
  };
  try {
    // Both connections are made ready first; the serial numbers are escaped with the gateway
    // system's connection because they go into its statement.
    links_.routing_db.ensure();
    links_.ostra_db.ensure();
    db::CMyQuery routing(links_.routing_db.handle());
    std::string serials;
    {
      // Example: serial numbers A1 and B2 build "'A1', 'B2'" for the IN list. An empty serial
      // number is skipped.
      db::DbResult rows(routing.query(),
                        db::Format("select SerialNumber from gateways WHERE GWStatus = 0 and Flags "
                                   "& %u = 0 order by SerialNumber",
                                   4u));
      for (auto row = rows.first(); row != nullptr; row = rows.next()) {
        const std::string serial = db::DbResult::field(row, 0);
        if (serial.empty()) {
          continue;
        }
        if (!serials.empty()) {
          serials += ", ";
        }
        serials += '\'';
        serials += links_.ostra_db.escape(serial);
        serials += '\'';
      }
    }
    // All rules are read into memory before the per-rule queries run on the other connection and
    // the updates on this one.
    std::vector<Rule> rules;
    {
      db::DbResult rows(routing.query(),
                        "SELECT id, selector, currentports FROM routingrules order by id");
      for (auto row = rows.first(); row != nullptr; row = rows.next()) {
        rules.push_back({static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 0)),
                         db::DbResult::field(row, 1),
                         static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 2))});
      }
    }
    db::CMyQuery ostra(links_.ostra_db.handle());
    for (const Rule& rule : rules) {
      // A rule whose selector has a brace placeholder keeps kNoFixedPortCount and runs no count
      // query.
      std::uint32_t count = kNoFixedPortCount;
      const bool fixed = !HasBracePlaceholder(rule.selector);
      if (fixed && serials.empty()) {
        count = 0;  // no gateway in routing: no free port, and "in ()" is no SQL
      } else if (fixed) {
        // The selector is a condition the operator wrote in the rule editor: it is SQL by
        // design and goes into the statement as it stands.
        const std::string condition = rule.selector.empty() ? "" : "and " + rule.selector;
        db::DbResult rows(
            ostra.query(),
            db::Format("select count(simcards.simid) from simcards LEFT JOIN ctrls ON ctrls.SIMId "
                       "= simcards.simid LEFT JOIN gateways ON gateways.GatewayId = ctrls.GWId "
                       "LEFT JOIN carriers ON INSTR(simcards.IMSI, carriers.LAIN)=1 AND "
                       "carriers.CarrierSubId = simcards.CarrierSubId AND carriers.custid = "
                       "simcards.CustId LEFT JOIN custdefinedcolors ON custdefinedcolors.colorref "
                       "= simcards.simcolor and custdefinedcolors.custid = simcards.custid where "
                       "ctrls.RemoteStatus = 0 and ctrls.ctrlstatus = 0 and "
                       "gateways.serialnumber in (%s) %s",
                       serials.c_str(), condition.c_str()));
        auto row = rows.first();
        // A result with no row counts as 0 ports.
        count = row != nullptr ? static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 0)) : 0;
      }
      // The rule is written only when its count changed. Example: rule 7 stored with 12 and
      // counted 12 is left alone, while a count of 10 updates it.
      if (count != rule.current_ports) {
        routing.exec(
            db::Format("update routingrules set currentports = %u where id = %u", count, rule.id));
      }
    }
  } catch (const std::exception& error) {
    links_.logger.log(db::ErrorLine("CMainFrame::DBUpdateCurrentPorts", error));
  }
}

}  // namespace cv::server
