#pragma once

// The periodic maintenance of the main frame: the daily call minutes, stale live calls, the
// keep-alive stamp, the callback cache, the call-statistics backup and the current SIM
// ports of the routing rules. Each job is one call on the main thread; the main frame's
// timers call them, tests call them directly with a ManualClock and a real database.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/Log.h"
#include "app/LogFile.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "platform/TimerSet.h"

namespace cv::server {

// The main frame's timers and their fixed ids.
inline constexpr TimerSet::TimerId kDailyTimer = 1824;          // 15 s: minutes, purges, sweep
inline constexpr TimerSet::TimerId kStoreMinutesTimer = 1828;   // 10 min: "DailyCallTime"
inline constexpr TimerSet::TimerId kImnpSweepTimer = 1830;      // 60 s
inline constexpr TimerSet::TimerId kBackupTimer = 1831;         // 24 h: call-statistics backup
inline constexpr TimerSet::TimerId kKeepAliveTimer = 1833;      // 1 s
inline constexpr TimerSet::TimerId kCallbackCacheTimer = 1834;  // 1 s, then hourly
inline constexpr TimerSet::TimerId kCurrentPortsTimer = 1835;   // 10 s

// The last keep-alive time before the first run, so that it runs at once.
inline constexpr std::int64_t kFirstKeepAliveTime = 10000;

// The daily rollover: when the local calendar day of `now` differs from that of
// `last_reset`, returns the CDR line "%s yesterday minutes: %u" (now as "%c", the minutes
// counted so far), sets the counter to 0 and the reset time to now. Otherwise nothing.
std::optional<std::string> RollDailyMinutes(std::int32_t& daily_call_time, std::int64_t& last_reset,
                                            std::int64_t now);

// Whether the keep-alive stamp is due: at least 2 s after the last one. A clock set back
// behind the last stamp makes it due as well, so a clock correction cannot stop the stamp.
bool KeepAliveDue(std::int64_t now, std::int64_t last_keep_alive);

// Local midnight of the calendar day of (now - interval days).
std::int64_t BackupCutOff(std::int64_t now, std::int32_t interval_days);

// "<application directory>/logfiles/CallStatistics_YYYYMMDD.txt" for the cut-off's day.
std::filesystem::path CallStatisticsBackupFile(const std::filesystem::path& application_directory,
                                               std::int64_t cut_off);

// Whether a routing rule's selector holds a brace placeholder ("{...}" with at least one
// character inside); such rules have no fixed port count.
bool HasBracePlaceholder(std::string_view selector);

// The port count written for a rule without a fixed one (-1 as an unsigned 32-bit value).
inline constexpr std::uint32_t kNoFixedPortCount = 4294967295u;

struct SMaintenanceLinks {
  app::SSettings& settings;  // DailyCallTime, LastDelCallTime, LastStatsBackUp
  SettingsStore& store;
  db::DbConnection& routing_db;
  db::DbConnection& ostra_db;
  const Clock& clock;
  std::filesystem::path application_directory;
  app::LogFile* cdr = nullptr;  // none: the rollover line is not written
  app::Logger logger = app::Logger();
};

class CMaintenanceJobs {
 public:
  explicit CMaintenanceJobs(SMaintenanceLinks links);

  // Timer 1824, step 1: stores "DailyCallTime"; on a new calendar day writes the
  // "yesterday minutes" line to the CDR file, resets the counter and stores
  // "LastDelCallTime". Returns the minutes for the status pane (before a reset).
  std::uint32_t DailyMinutes();
  // Timer 1828.
  void StoreDailyCallTime();
  // Live calls in state 0 older than a minute or in state 1 older than half an hour.
  void DBDeleteForgottenCalls();
  // Start-up: "truncate table currentcalls".
  void DeleteCurrentCallsTable();
  // Timer 1833: "UPDATE version  set IsAliveTime = NOW()" at most every 2 s; a failure
  // leaves the last time as it was, so the next tick tries again. Only the first failure
  // after a success is logged.
  void DBSetKeepAlive();
  // Timer 1834: callback cache rows older than three days, in the gateway system's
  // database where the routing rules keep them.
  void DBCallbackCacheCleanup();
  // Timer 1831: exports call statistics older than the cut-off to a file written by the
  // database server, then deletes them.
  void DBCallStatsBackUp();
  // Timer 1835: the free SIM ports per routing rule, from the gateway system's database.
  void DBUpdateCurrentPorts();

  std::int64_t lastKeepAlive() const { return last_keep_alive_; }

 private:
  SMaintenanceLinks links_;
  std::int64_t last_keep_alive_ = kFirstKeepAliveTime;
  bool keep_alive_failing_ = false;
};

}  // namespace cv::server
