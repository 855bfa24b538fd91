#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"

namespace cv::db {
class DbConnection;
}

namespace cv::routing {

// The outcome counters of one gateway ("X": requests that ended without a gateway).
struct SGatewayCounters {
  std::string tag;
  std::uint32_t call_attempts = 0;
  std::uint32_t accepted = 0;
  std::uint32_t wrong_service = 0;
  std::uint32_t wrong_password = 0;
  std::uint32_t unknown_lain = 0;
  std::uint32_t no_channel = 0;
  std::uint32_t other = 0;

  bool operator==(const SGatewayCounters&) const = default;
};

// Where the counter saves go: the statistics writer, which runs the statements on its own
// thread. Each call hands over a snapshot of all records in order.
class GatewayStatisticsSink {
 public:
  virtual ~GatewayStatisticsSink() = default;
  // One "REPLACE INTO gatewaystatistic" row per record (DBSaveDailyCallStatistic).
  virtual void saveGatewayCounters(std::vector<SGatewayCounters> records) = 0;
  // One "INSERT INTO dailygatewaystatistic" row per record (DBBackupDailyCallStatistic).
  virtual void backupDailyCounters(std::vector<SGatewayCounters> records) = 0;
};

// The per-gateway outcome counters of the routing thread. Every answered request is
// counted; a count also triggers the 15-minute save into gatewaystatistic and, on the first
// count of a new day, the daily backup into dailygatewaystatistic. The statements run on
// the sink's thread: the records are copied when a save is handed over, so the routing
// thread never waits for the database. Used by the routing thread only; not thread-safe.
class CGatewayStatistics {
 public:
  // Seconds between two periodic saves.
  static constexpr std::int64_t kSaveInterval = 900;

  // Writes one save time to section "Settings" (e.g. through a thread that keeps the file
  // sync off the request path). Empty: settings.setInt on the calling thread.
  using SettingWriter = std::function<void(std::string_view key, std::int32_t value)>;

  // Reads "LastCallStatisticSave" and "LastDailyCallStatisticSave" (default 1) from the
  // settings; the start time is the clock's now.
  CGatewayStatistics(GatewayStatisticsSink& sink, SettingsStore& settings,
                     const Clock& clock = SystemClock(), app::Logger logger = app::Logger(),
                     SettingWriter write_setting = {});

  CGatewayStatistics(const CGatewayStatistics&) = delete;
  CGatewayStatistics& operator=(const CGatewayStatistics&) = delete;

  // DBGetLastCallStatistic: replaces the records with the rows saved since today's local
  // midnight, so a restart during the day continues the day's counts. Errors are logged and
  // leave the list empty.
  void reload(db::DbConnection& connection);

  // Counts one answered request: tag is the chosen gateway's serial number (empty without
  // a gateway), outcome the reject reason (0: accepted). Then the periodic save and the
  // daily backup when they are due.
  void count(std::string_view tag, int outcome);

  // Hands the current counters to the sink at once and restarts the save period; for the
  // routing thread's stop, so the counts since the last periodic save are not lost.
  void saveNow();

  const std::vector<SGatewayCounters>& records() const { return records_; }
  std::int64_t lastSave() const { return last_save_; }
  std::int64_t lastDailySave() const { return last_daily_save_; }
  std::int64_t startTime() const { return start_time_; }

  // The reload statement for a given local midnight (seconds since 1970).
  static std::string ReloadStatement(std::int64_t midnight);
  // Today's local midnight for a time (seconds since 1970).
  static std::int64_t LocalMidnight(std::int64_t now);

 private:
  void save(std::int64_t now);
  void backupDaily(std::int64_t now);
  void writeSetting(std::string_view key, std::int64_t seconds);

  GatewayStatisticsSink& sink_;
  SettingsStore& settings_;
  const Clock& clock_;
  app::Logger logger_;
  SettingWriter write_setting_;
  std::vector<SGatewayCounters> records_;  // in order of first count
  std::int64_t last_save_ = 1;
  std::int64_t last_daily_save_ = 1;
  std::int64_t start_time_ = 0;
};

}  // namespace cv::routing
