#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "platform/WorkerThread.h"
#include "service/routing/GatewayStatistics.h"

namespace cv::routing {

// Where the writer's own connection goes (the routing database) and how often it checks it.
struct SDatabaseParameters {
  std::string database;
  std::string host;
  std::string user;
  std::string password;
  unsigned port = 3306;
  std::int64_t check_interval = 14400;  // "DatabaseConnectionCheckInterval"
};

struct SStatisticsWriterOptions {
  // Rows waiting in memory. Beyond it call-statistics rows go to the spool file, other rows
  // are refused with one "[ERR]" line per episode.
  std::size_t capacity = 100000;
  // The spool file; empty: none, rows beyond the capacity are refused.
  std::filesystem::path spool_path;
  // Call-statistics rows on their way to the spool file, for the writer's thread to write
  // (while it waits for the database, too); beyond it they are refused.
  std::size_t spill_capacity = 100000;
  // Rows that would make the spool file larger are refused with the same line.
  std::uint64_t spool_limit_bytes = std::uint64_t{1} << 30;
  // Consecutive call-statistics rows written by one statement and one commit.
  std::size_t max_batch_rows = 500;
  // Shortest time between two commits while batches are not full: rows that come one by
  // one at a high rate are gathered into fewer, larger commits, which spares the database
  // (and the cores the routing thread shares with it) a commit per handful of rows.
  std::chrono::milliseconds gather_pause{20};
  // Waits between attempts while the database is unreachable: doubled up to the maximum.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{10000};
  // Sees every data statement just before it runs, on the writer's thread (tests, tracing).
  std::function<void(const std::string&)> statement_observer;
};

// Row counts for the administration pages.
struct SStatisticsWriterCounters {
  std::uint64_t written = 0;  // rows in the database
  std::uint64_t failed = 0;   // rows refused by the database, or still queued at the stop
  std::uint64_t dropped = 0;  // rows refused because the queue was full or the writer stopped
  std::size_t queued = 0;     // rows waiting in memory, with the batch being written
  std::uint64_t spooled = 0;  // rows waiting in the spool file or on their way to it
};

// Takes the statistics statements of the routing answers off the request path. The routing
// thread hands rows over and goes on; this writer's own thread runs them on its own
// connection to the routing database, in the order they came, batched: consecutive
// call-statistics rows become one multi-row INSERT, every batch one transaction.
//
// Nothing accepted is lost to a short database outage: on a connection error the batch is
// kept and tried again after 1 s, 2 s, 4 s ... at most 10 s, with one "[ERR]" line per
// outage. A statement error of another kind (a missing table, a value the column refuses)
// is logged once for the batch; the batch is then written row by row so that only the
// rows the database refuses are lost. stop() writes what is still queued within its limit.
//
// A longer outage fills the memory queue: further call-statistics rows then go to the spool
// file (written on this writer's thread, never the caller's) until it is read back empty,
// so they reach the database in the order they came, after the queue. Rows still in memory
// when the stop gives up go to the spool too; a writer started on the same file writes
// them first.
//
// Any thread may hand rows over; flush(), stop() and counters() too.
class StatisticsWriter final : public GatewayStatisticsSink {
 public:
  static constexpr std::chrono::milliseconds kStopLimit{10000};

  explicit StatisticsWriter(SDatabaseParameters database, app::Logger logger = app::Logger(),
                            SStatisticsWriterOptions options = SStatisticsWriterOptions());
  // stop() with kStopLimit if it was not stopped.
  ~StatisticsWriter() override;

  StatisticsWriter(const StatisticsWriter&) = delete;
  StatisticsWriter& operator=(const StatisticsWriter&) = delete;

  // Starts the thread; rows handed over before wait for it. Connects at the first row.
  void start();

  // DBSaveCallStatistics: one callstatistics row with RoutedGW when routed_gateway is not
  // empty, else with RejectReason when reject_reason is not empty, else nothing. Whether
  // call statistics are enabled at all is the caller's decision.
  void saveCallStatistics(std::string_view calling_number, std::string_view called_number,
                          std::string_view called_party, std::string_view routed_gateway,
                          std::string_view reject_reason);

  // DBSaveDailyCallStatistic: one REPLACE INTO gatewaystatistic row per record.
  void saveGatewayCounters(std::vector<SGatewayCounters> records) override;
  // DBBackupDailyCallStatistic: one INSERT INTO dailygatewaystatistic row per record,
  // each followed by its "[DBG] Daily Statistics of GW <%s> saved into DB" line.
  void backupDailyCounters(std::vector<SGatewayCounters> records) override;

  // Waits until every row handed over before the call is written or has failed. False when
  // the limit passed first (e.g. the database is still away).
  bool flush(std::chrono::milliseconds limit);

  // Refuses further rows, writes what is queued (retrying while the database is away) for
  // at most limit, moves the call-statistics rows left to the spool file, logs how many rows
  // are kept there and how many are lost, and ends the thread. True when the thread ended
  // in time.
  bool stop(std::chrono::milliseconds limit = kStopLimit);

  SStatisticsWriterCounters counters() const;

 private:
  struct Core;
  void wake();
  void wakeSpill();

  WorkerThread thread_;
  std::shared_ptr<Core> core_;
  bool stopped_ = false;
};

}  // namespace cv::routing
