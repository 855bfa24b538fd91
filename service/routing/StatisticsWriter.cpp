#include "service/routing/StatisticsWriter.h"

#include <mysql++/mysql++.h>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/Sql.h"
#include "service/routing/StatisticsSpool.h"

namespace cv::routing {

namespace {

constexpr const char* kCallStatisticsOperation = "CRadiusSrvThread::DBSaveCallStatistics";
constexpr const char* kSaveOperation = "CRadiusSrvThread::DBSaveDailyCallStatistic";
constexpr const char* kBackupOperation = "CRadiusSrvThread::DBBackupDailyCallStatistic";

constexpr std::string_view kInsertRouted =
    "INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RoutedGW) "
    "VALUES";
constexpr std::string_view kInsertRejected =
    "INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RejectReason) "
    "VALUES";
constexpr const char* kReplaceCounters =
    "REPLACE INTO gatewaystatistic (QSN, CallAttempts, CallAcceptCount, WrongService, WrongPw, "
    "UnknownLAIN, NoChannel, Other, TimeStamp) VALUES('%s', %u, %u, %u, %u, %u, %u, %u, NOW())";
constexpr const char* kInsertDailyCounters =
    "INSERT INTO dailygatewaystatistic (QSN, CallAttempts, CallAcceptCount, WrongService, "
    "WrongPw, UnknownLAIN, NoChannel, Other, TimeStamp) VALUES('%s', %u, %u, %u, %u, %u, %u, "
    "%u, NOW())";

constexpr const char* kSpoolError = "[ERR] StatisticsWriter::Spool Error: %s\n";
constexpr const char* kQueueFull =
    "[ERR] %s Error: statistics queue full (%zu rows), rows are dropped\n";

using CallRow = SCallStatisticsRow;

// One row of a counter save.
struct GatewayRow {
  SGatewayCounters counters;
  bool daily = false;            // dailygatewaystatistic, else gatewaystatistic
  bool starts_snapshot = false;  // the first row of one save: a batch never spans two saves
};

using PendingRow = std::variant<CallRow, GatewayRow>;

const char* OperationOf(const PendingRow& row) {
  if (const auto* gateway = std::get_if<GatewayRow>(&row)) {
    return gateway->daily ? kBackupOperation : kSaveOperation;
  }
  return kCallStatisticsOperation;
}

enum class BatchResult { Written, ConnectionLost, Refused };

}  // namespace

// Everything the thread's handlers use, shared with them so that a thread that outlives its
// join limit never reaches a destroyed writer.
struct StatisticsWriter::Core {
  Core(SDatabaseParameters parameters, app::Logger log, SStatisticsWriterOptions settings)
      : database(std::move(parameters)),
        logger(log),
        options(settings),
        retry_delay(settings.first_retry) {
    connection.setCheckInterval(database.check_interval);
    if (options.spool_path.empty()) {
      return;
    }
    spool.emplace(options.spool_path, options.spool_limit_bytes);
    if (!spool->usable()) {
      spool_error_logged = true;
      logger.logf(kSpoolError, spool->error().c_str());
      spool.reset();
      return;
    }
    spool_enabled = true;
    // Rows a former run left: they come before every new one.
    const std::uint64_t left = spool->pending();
    if (left > 0) {
      spooling = true;
      wake_pending = true;
      accepted += left;
      spooled_rows += left;
      logger.logf("[DBG] %llu statistics rows from %s are written first",
                  static_cast<unsigned long long>(left), options.spool_path.c_str());
    }
  }

  // ---- Any thread, under mutex ------------------------------------------------------

  enum class PushResult { Queued, QueuedWake, Refused, RefusedFirst };

  // Queues rows rows that fill() appends, all or none.
  template <class Fill>
  PushResult push(std::size_t rows, Fill&& fill) {
    std::lock_guard lock(mutex);
    if (!accepting) {
      dropped += rows;
      return PushResult::Refused;
    }
    if (queue.size() + in_flight_rows + rows > options.capacity) {
      dropped += rows;
      if (full_logged) {
        return PushResult::Refused;
      }
      full_logged = true;
      return PushResult::RefusedFirst;
    }
    full_logged = false;
    fill(queue);
    accepted += rows;
    if (wake_pending) {
      return PushResult::Queued;
    }
    wake_pending = true;
    return PushResult::QueuedWake;
  }

  struct CallPush {
    bool wake = false;        // the writer's chain must be started
    bool wake_spill = false;  // the spill buffer needs a save
    bool log_full = false;
  };

  // One call-statistics row: to the queue, or to the spill buffer while the queue is full
  // or rows are spooled (they must stay behind the spooled ones).
  CallPush pushCall(CallRow& row) {
    CallPush result;
    std::lock_guard lock(mutex);
    if (!accepting) {
      ++dropped;
      return result;
    }
    if (!spooling && queue.size() + in_flight_rows < options.capacity) {
      full_logged = false;
      queue.emplace_back(std::move(row));
    } else if (spool_enabled && spill_buffer.size() < options.spill_capacity) {
      spooling = true;
      spill_buffer.push_back(std::move(row));
      ++spooled_rows;
      if (!spill_wake_pending) {
        spill_wake_pending = true;
        result.wake_spill = true;
      }
    } else {
      ++dropped;
      if (!full_logged) {
        full_logged = true;
        result.log_full = true;
      }
      return result;
    }
    ++accepted;
    if (!wake_pending) {
      wake_pending = true;
      result.wake = true;
    }
    return result;
  }

  void finish(std::size_t written_rows, std::size_t failed_rows) {
    {
      std::lock_guard lock(mutex);
      written += written_rows;
      failed += failed_rows;
      finished += written_rows + failed_rows;
      (batch_from_spool ? spooled_rows : in_flight_rows) -= written_rows + failed_rows;
    }
    progress.notify_all();
  }

  // Rows accepted that will never be written.
  void lose(std::uint64_t rows, bool spooled, std::uint64_t& counter) {
    if (rows == 0) {
      return;
    }
    {
      std::lock_guard lock(mutex);
      counter += rows;
      finished += rows;
      if (spooled) {
        spooled_rows -= rows;
      }
    }
    progress.notify_all();
  }

  // ---- The writer's thread: the spool ---------------------------------------------------

  // Logs the error once and falls back to refusing rows beyond the capacity. The rows in
  // the file are lost to this run (the file stays for a look).
  void spoolFailed() {
    if (!spool_error_logged) {
      spool_error_logged = true;
      logger.logf(kSpoolError, spool->error().c_str());
    }
    {
      std::lock_guard lock(mutex);
      spool_enabled = false;
    }
    const std::uint64_t in_batch = batch_from_spool ? batch.size() : 0;
    const std::uint64_t pending = spool->pending();
    lose(pending > in_batch ? pending - in_batch : 0, true, failed);
    spool.reset();
  }

  // Moves the spill buffer into the file; rows that do not fit are dropped.
  void saveSpill() {
    {
      std::lock_guard lock(mutex);
      spill_wake_pending = false;
      spill_rows.swap(spill_buffer);
    }
    if (spill_rows.empty()) {
      return;
    }
    std::size_t saved = 0;
    if (spool) {
      saved = spool->append(spill_rows);
      if (!spool->usable()) {
        spoolFailed();
      }
    }
    const std::size_t lost = spill_rows.size() - saved;
    spill_rows.clear();
    bool log_full = false;
    {
      std::lock_guard lock(mutex);
      if (lost == 0) {
        full_logged = false;
      } else if (!full_logged) {
        full_logged = log_full = true;
      }
    }
    lose(lost, true, dropped);
    if (log_full) {
      logger.logf(kQueueFull, kCallStatisticsOperation, options.capacity);
    }
  }

  // The next batch from the file; false when it has none.
  bool takeSpoolBatch() {
    if (!spool || spool->unread() == 0) {
      return false;
    }
    spool_batch.clear();
    std::size_t skipped = 0;
    const bool read = spool->read(options.max_batch_rows, spool_batch, skipped);
    if (skipped > 0) {
      logger.logf("[ERR] StatisticsWriter::Spool Error: %zu unreadable rows skipped in %s\n",
                  skipped, options.spool_path.c_str());
      lose(skipped, true, failed);
    }
    if (!read) {
      spoolFailed();
      return false;
    }
    if (spool_batch.empty()) {
      spoolDone(0);
      return false;
    }
    for (CallRow& row : spool_batch) {
      batch.emplace_back(std::move(row));
    }
    batch_from_spool = true;
    return true;
  }

  // The first count rows of a batch from the file are in the database.
  void spoolDone(std::size_t count) {
    if (spool && !spool->done(count)) {
      spoolFailed();
    }
  }

  // ---- The writer's thread ----------------------------------------------------------

  // Moves the next batch out of the queue, else out of the spool file; false, and the
  // thread idle, when there is none.
  bool takeBatch() {
    batch_from_spool = false;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
          takeQueueBatch();
          return true;
        }
        if (!spooling) {
          wake_pending = false;
          return false;
        }
        if (spill_buffer.empty() && !(spool && spool->unread() > 0)) {
          // All spooled rows are read back: new rows may use the queue again.
          spooling = false;
          wake_pending = false;
          return false;
        }
      }
      saveSpill();
      if (takeSpoolBatch()) {
        return true;
      }
    }
  }

  // Under mutex.
  void takeQueueBatch() {
    if (const auto* first = std::get_if<GatewayRow>(&queue.front())) {
      const bool daily = first->daily;
      do {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      } while (!queue.empty() && std::holds_alternative<GatewayRow>(queue.front()) &&
               std::get<GatewayRow>(queue.front()).daily == daily &&
               !std::get<GatewayRow>(queue.front()).starts_snapshot);
    } else {
      do {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      } while (!queue.empty() && batch.size() < options.max_batch_rows &&
               std::holds_alternative<CallRow>(queue.front()));
    }
    in_flight_rows = batch.size();
  }

  void connect() {
    if (!opened) {
      opened = true;
      connection.open(database.database, database.host, database.user, database.password,
                      database.port);
    } else {
      connection.ensure();
    }
  }

  // Appends the connection's escaping of text, without a temporary string.
  static void AppendEscaped(db::CMyQuery& query, std::string& out, std::string_view text) {
    if (text.empty()) {
      return;
    }
    const std::size_t old_size = out.size();
    out.resize(old_size + 2 * text.size() + 1);
    const std::size_t length =
        query.query().escape_string(out.data() + old_size, text.data(), text.size());
    out.resize(old_size + length);
  }

  // Runs the statements of batch[begin, end): runs of call rows of one kind as one
  // multi-row INSERT, counter rows one statement each.
  void runStatements(db::CMyQuery& query, std::size_t begin, std::size_t end) {
    std::size_t index = begin;
    while (index < end) {
      if (const auto* call = std::get_if<CallRow>(&batch[index])) {
        const bool rejected = call->rejected;
        statement.assign(rejected ? kInsertRejected : kInsertRouted);
        bool first = true;
        while (index < end && std::holds_alternative<CallRow>(batch[index]) &&
               std::get<CallRow>(batch[index]).rejected == rejected) {
          const CallRow& row = std::get<CallRow>(batch[index]);
          statement.append(first ? "('" : ", ('");
          first = false;
          for (std::size_t value = 0; value < 4; ++value) {
            if (value > 0) {
              statement.append("', '");
            }
            AppendEscaped(query, statement, row.value(value));
          }
          statement.append("')");
          ++index;
        }
      } else {
        const GatewayRow& row = std::get<GatewayRow>(batch[index]);
        const SGatewayCounters& c = row.counters;
        escaped_tag.clear();
        AppendEscaped(query, escaped_tag, c.tag);
        statement = db::Format(row.daily ? kInsertDailyCounters : kReplaceCounters,
                               escaped_tag.c_str(), c.call_attempts, c.accepted, c.wrong_service,
                               c.wrong_password, c.unknown_lain, c.no_channel, c.other);
        ++index;
      }
      if (options.statement_observer) {
        options.statement_observer(statement);
      }
      query.exec(statement);
    }
  }

  void logWritten(std::size_t begin, std::size_t end) {
    for (std::size_t index = begin; index < end; ++index) {
      if (const auto* row = std::get_if<GatewayRow>(&batch[index]); row && row->daily) {
        logger.logf("[DBG] Daily Statistics of GW <%s> saved into DB", row->counters.tag.c_str());
      }
    }
  }

  BatchResult connectionLost(const char* operation, const std::exception& error) {
    if (!outage_logged) {
      outage_logged = true;
      logger.log(db::ErrorLine(operation, error));
    }
    // The connection notices the loss itself and reconnects at the next use.
    return BatchResult::ConnectionLost;
  }

  void rollback() {
    try {
      db::CMyQuery query(connection.handle());
      query.exec("ROLLBACK");
    } catch (...) {
    }
  }

  // Writes the batch as one transaction. The batch stays in place after a connection error.
  BatchResult writeBatch() {
    const char* operation = OperationOf(batch.front());
    try {
      connect();
      db::CMyQuery query(connection.handle());
      // A single row commits by itself; a transaction would only add two round trips.
      const bool transaction = batch.size() > 1;
      if (transaction) {
        query.exec("START TRANSACTION");
      }
      runStatements(query, 0, batch.size());
      if (transaction) {
        query.exec("COMMIT");
      }
    } catch (const std::exception& error) {
      if (db::IsConnectionLost(error)) {
        return connectionLost(operation, error);
      }
      logger.log(db::ErrorLine(operation, error));
      rollback();
      return writeRowByRow(operation);
    } catch (...) {
      logger.log(db::Format("[ERR] %s Error: %s\n", operation, "unknown error"));
      rollback();
      return writeRowByRow(operation);
    }
    logWritten(0, batch.size());
    connectionBack();
    const std::size_t rows = batch.size();
    finish(rows, 0);
    batch.clear();
    if (batch_from_spool) {
      spoolDone(rows);
    }
    return BatchResult::Written;
  }

  // After a refused batch: each row on its own, so only the rows the database refuses are
  // lost. Their errors were already named by the batch's error line.
  BatchResult writeRowByRow(const char* operation) {
    if (batch.size() == 1) {
      finish(0, 1);
      batch.clear();
      if (batch_from_spool) {
        spoolDone(1);
      }
      return BatchResult::Refused;
    }
    std::size_t index = 0;
    for (; index < batch.size(); ++index) {
      try {
        connect();
        db::CMyQuery query(connection.handle());
        runStatements(query, index, index + 1);
        logWritten(index, index + 1);
        finish(1, 0);
      } catch (const std::exception& error) {
        if (db::IsConnectionLost(error)) {
          batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(index));
          if (batch_from_spool && index > 0) {
            spoolDone(index);
          }
          return connectionLost(operation, error);
        }
        finish(0, 1);
      } catch (...) {
        finish(0, 1);
      }
    }
    const std::size_t rows = batch.size();
    batch.clear();
    if (batch_from_spool) {
      spoolDone(rows);
    }
    return BatchResult::Refused;
  }

  void connectionBack() {
    outage_logged = false;
    retry_delay = options.first_retry;
  }

  // One batch per handler, so a stop message queued behind the work is not held up by a
  // queue that keeps filling.
  void writeNext(const std::shared_ptr<Core>& self) {
    if (retry_pending || gather_pending) {
      return;
    }
    if (batch.empty() && GatherFirst(self)) {
      return;
    }
    if (batch.empty() && !takeBatch()) {
      return;
    }
    const BatchResult result = writeBatch();
    last_commit = std::chrono::steady_clock::now();
    if (result == BatchResult::ConnectionLost) {
      retry_pending = true;
      retry_timer->expires_after(retry_delay);
      retry_delay = std::min(retry_delay * 2, options.max_retry);
      retry_timer->async_wait([self](const std::error_code& error) {
        if (error) {
          return;  // cancelled by the stop, which writes what is left itself
        }
        self->retry_pending = false;
        self->writeNext(self);
      });
      return;
    }
    asio::post(retry_timer->get_executor(), [self] { self->writeNext(self); });
  }

  // True when the next batch waits a little for more rows: it would not be full and the
  // last commit was less than gather_pause ago.
  bool GatherFirst(const std::shared_ptr<Core>& self) {
    const auto since = std::chrono::steady_clock::now() - last_commit;
    if (options.gather_pause.count() <= 0 || since >= options.gather_pause) {
      return false;
    }
    {
      std::lock_guard lock(mutex);
      if (queue.size() >= options.max_batch_rows) {
        return false;
      }
    }
    gather_pending = true;
    gather_timer->expires_after(options.gather_pause - since);
    gather_timer->async_wait([self](const std::error_code& error) {
      if (error) {
        return;  // cancelled by the stop, which writes what is left itself
      }
      self->gather_pending = false;
      self->writeNext(self);
    });
    return true;
  }

  // The stop: everything still queued, retrying while the database is away, until the
  // deadline. Runs on the thread (or on the caller's when the thread never ran).
  void writeAllUntil(std::chrono::steady_clock::time_point deadline) {
    retry_timer.reset();
    retry_pending = false;
    gather_timer.reset();
    gather_pending = false;
    for (;;) {
      if (batch.empty() && !takeBatch()) {
        break;
      }
      if (writeBatch() != BatchResult::ConnectionLost) {
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto pause =
          std::min<std::chrono::steady_clock::duration>(options.first_retry, deadline - now);
      if (pause <= std::chrono::steady_clock::duration::zero() || now + pause >= deadline) {
        break;
      }
      std::this_thread::sleep_for(pause);
    }
    // What is left: the newest rows to the end of the file, the queue's (older than any
    // spooled row) before everything in it. A batch from the file is still in the file.
    saveSpill();
    std::vector<CallRow> left;
    std::size_t lost = 0;
    {
      std::lock_guard lock(mutex);
      const bool keep = spool_enabled;
      auto sort = [&](PendingRow& row) {
        if (keep && std::holds_alternative<CallRow>(row)) {
          left.push_back(std::move(std::get<CallRow>(row)));
        } else {
          ++lost;
        }
      };
      if (!batch_from_spool) {
        std::for_each(batch.begin(), batch.end(), sort);
      }
      std::for_each(queue.begin(), queue.end(), sort);
      failed += lost;
      finished += lost;
      spooled_rows += left.size();
      in_flight_rows = 0;
      queue.clear();
      wake_pending = false;
    }
    batch.clear();
    progress.notify_all();
    if (!left.empty()) {
      const std::size_t kept = spool->prepend(left);
      if (!spool->usable()) {
        {
          std::lock_guard lock(mutex);
          spooled_rows -= left.size() - kept;
        }
        lose(left.size() - kept, false, failed);
        lost += left.size() - kept;
        spoolFailed();
      }
    }
    if (lost > 0) {
      logger.log(
          db::Format("[ERR] %s Error: %zu statistics rows could not be written before "
                     "the stop\n",
                     kCallStatisticsOperation, lost));
    }
    if (spool && spool->pending() > 0) {
      logger.logf("[ERR] %s Error: %llu statistics rows are kept in %s for the next start\n",
                  kCallStatisticsOperation, static_cast<unsigned long long>(spool->pending()),
                  options.spool_path.c_str());
    }
    try {
      connection.disconnect();
    } catch (...) {
    }
  }

  // Shared with the callers.
  mutable std::mutex mutex;
  std::condition_variable progress;
  std::deque<PendingRow> queue;       // guarded by mutex
  std::size_t in_flight_rows = 0;     // guarded by mutex
  bool wake_pending = false;          // guarded by mutex: a writeNext is queued or running
  bool accepting = true;              // guarded by mutex
  bool full_logged = false;           // guarded by mutex
  bool spool_enabled = false;         // guarded by mutex: the spool takes rows
  bool spooling = false;              // guarded by mutex: new call rows go to the spool
  bool spill_wake_pending = false;    // guarded by mutex: a saveSpill is queued
  std::vector<CallRow> spill_buffer;  // guarded by mutex: on their way to the spool
  std::uint64_t spooled_rows = 0;     // guarded by mutex: in the spill buffer or the file
  std::uint64_t accepted = 0;         // guarded by mutex: rows ever queued
  std::uint64_t finished = 0;         // guarded by mutex: rows written or failed
  std::uint64_t written = 0;          // guarded by mutex
  std::uint64_t failed = 0;           // guarded by mutex
  std::uint64_t dropped = 0;          // guarded by mutex

  // The writer's thread only.
  const SDatabaseParameters database;
  const app::Logger logger;
  const SStatisticsWriterOptions options;
  db::DbConnection connection;
  bool opened = false;
  bool outage_logged = false;
  bool retry_pending = false;
  bool gather_pending = false;
  std::chrono::steady_clock::time_point last_commit{};
  std::chrono::milliseconds retry_delay;
  std::optional<asio::steady_timer> retry_timer;
  std::optional<asio::steady_timer> gather_timer;
  std::vector<PendingRow> batch;
  bool batch_from_spool = false;
  std::optional<StatisticsSpool> spool;
  bool spool_error_logged = false;
  std::vector<CallRow> spill_rows;
  std::vector<CallRow> spool_batch;
  std::string statement;
  std::string escaped_tag;
};

StatisticsWriter::StatisticsWriter(SDatabaseParameters database, app::Logger logger,
                                   SStatisticsWriterOptions options)
    : thread_("statistics writer"),
      core_(std::make_shared<Core>(std::move(database), logger, options)) {
  core_->retry_timer.emplace(thread_.context());
  core_->gather_timer.emplace(thread_.context());
  if (core_->wake_pending) {
    wake();  // rows a former run spooled
  }
}

StatisticsWriter::~StatisticsWriter() { stop(kStopLimit); }

void StatisticsWriter::start() {
  thread_.setBackground();
  thread_.start();
}

void StatisticsWriter::wake() {
  thread_.post([core = core_] { core->writeNext(core); });
}

void StatisticsWriter::wakeSpill() {
  thread_.post([core = core_] { core->saveSpill(); });
}

void StatisticsWriter::saveCallStatistics(std::string_view calling_number,
                                          std::string_view called_number,
                                          std::string_view called_party,
                                          std::string_view routed_gateway,
                                          std::string_view reject_reason) {
  const bool rejected = routed_gateway.empty();
  const std::string_view last = rejected ? reject_reason : routed_gateway;
  if (last.empty()) {
    return;
  }
  CallRow row;
  row.rejected = rejected;
  row.values.reserve(calling_number.size() + called_number.size() + called_party.size() +
                     last.size());
  row.values.append(calling_number);
  row.ends[0] = static_cast<std::uint32_t>(row.values.size());
  row.values.append(called_number);
  row.ends[1] = static_cast<std::uint32_t>(row.values.size());
  row.values.append(called_party);
  row.ends[2] = static_cast<std::uint32_t>(row.values.size());
  row.values.append(last);

  const Core::CallPush result = core_->pushCall(row);
  if (result.wake_spill) {
    wakeSpill();
  }
  if (result.wake) {
    wake();
  }
  if (result.log_full) {
    core_->logger.logf(kQueueFull, kCallStatisticsOperation, core_->options.capacity);
  }
}

namespace {
template <class Queue>
void AppendSnapshot(Queue& queue, std::vector<SGatewayCounters>& records, bool daily) {
  bool first = true;
  for (SGatewayCounters& record : records) {
    queue.emplace_back(GatewayRow{std::move(record), daily, first});
    first = false;
  }
}
}  // namespace

void StatisticsWriter::saveGatewayCounters(std::vector<SGatewayCounters> records) {
  if (records.empty()) {
    return;
  }
  const auto result = core_->push(records.size(), [&records](std::deque<PendingRow>& queue) {
    AppendSnapshot(queue, records, false);
  });
  if (result == Core::PushResult::QueuedWake) {
    wake();
  } else if (result == Core::PushResult::RefusedFirst) {
    core_->logger.logf(kQueueFull, kSaveOperation, core_->options.capacity);
  }
}

void StatisticsWriter::backupDailyCounters(std::vector<SGatewayCounters> records) {
  if (records.empty()) {
    return;
  }
  const auto result = core_->push(records.size(), [&records](std::deque<PendingRow>& queue) {
    AppendSnapshot(queue, records, true);
  });
  if (result == Core::PushResult::QueuedWake) {
    wake();
  } else if (result == Core::PushResult::RefusedFirst) {
    core_->logger.logf(kQueueFull, kBackupOperation, core_->options.capacity);
  }
}

bool StatisticsWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(core_->mutex);
  const std::uint64_t target = core_->accepted;
  return core_->progress.wait_for(lock, limit, [&] { return core_->finished >= target; });
}

bool StatisticsWriter::stop(std::chrono::milliseconds limit) {
  if (stopped_) {
    return true;
  }
  stopped_ = true;
  {
    std::lock_guard lock(core_->mutex);
    core_->accepting = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!thread_.started()) {
    core_->writeAllUntil(deadline);
    core_->retry_timer.reset();
    return true;
  }
  thread_.requestStop([core = core_, deadline] { core->writeAllUntil(deadline); });
  // A little beyond the deadline: the last statement may still be running at it.
  return thread_.join(limit + std::chrono::seconds(2));
}

SStatisticsWriterCounters StatisticsWriter::counters() const {
  std::lock_guard lock(core_->mutex);
  return {core_->written, core_->failed, core_->dropped,
          core_->queue.size() + core_->in_flight_rows, core_->spooled_rows};
}

}  // namespace cv::routing
