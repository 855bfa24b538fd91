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

// One callstatistics row: its four values back to back in one allocation.
struct CallRow {
  std::string values;
  std::array<std::uint32_t, 3> ends{};  // where the first three values end
  bool rejected = false;                // the fourth value is a RejectReason, not a RoutedGW

  std::string_view value(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    const std::size_t end = index < ends.size() ? ends[index] : values.size();
    return std::string_view(values).substr(begin, end - begin);
  }
};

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

  void finish(std::size_t written_rows, std::size_t failed_rows) {
    {
      std::lock_guard lock(mutex);
      written += written_rows;
      failed += failed_rows;
      finished += written_rows + failed_rows;
      in_flight_rows -= written_rows + failed_rows;
    }
    progress.notify_all();
  }

  // ---- The writer's thread ----------------------------------------------------------

  // Moves the next batch out of the queue; false, and the thread idle, when there is none.
  bool takeBatch() {
    std::lock_guard lock(mutex);
    if (queue.empty()) {
      wake_pending = false;
      return false;
    }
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
    return true;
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
    finish(batch.size(), 0);
    batch.clear();
    return BatchResult::Written;
  }

  // After a refused batch: each row on its own, so only the rows the database refuses are
  // lost. Their errors were already named by the batch's error line.
  BatchResult writeRowByRow(const char* operation) {
    if (batch.size() == 1) {
      finish(0, 1);
      batch.clear();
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
          return connectionLost(operation, error);
        }
        finish(0, 1);
      } catch (...) {
        finish(0, 1);
      }
    }
    batch.clear();
    return BatchResult::Refused;
  }

  void connectionBack() {
    outage_logged = false;
    retry_delay = options.first_retry;
  }

  // One batch per handler, so a stop message queued behind the work is not held up by a
  // queue that keeps filling.
  void writeNext(const std::shared_ptr<Core>& self) {
    if (retry_pending) {
      return;
    }
    if (batch.empty() && !takeBatch()) {
      return;
    }
    if (writeBatch() == BatchResult::ConnectionLost) {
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

  // The stop: everything still queued, retrying while the database is away, until the
  // deadline. Runs on the thread (or on the caller's when the thread never ran).
  void writeAllUntil(std::chrono::steady_clock::time_point deadline) {
    retry_timer.reset();
    retry_pending = false;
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
    std::size_t lost = 0;
    {
      std::lock_guard lock(mutex);
      lost = batch.size() + queue.size();
      failed += lost;
      finished += lost;
      in_flight_rows = 0;
      queue.clear();
      wake_pending = false;
    }
    batch.clear();
    progress.notify_all();
    if (lost > 0) {
      logger.log(
          db::Format("[ERR] %s Error: %zu statistics rows could not be written before "
                     "the stop\n",
                     kCallStatisticsOperation, lost));
    }
    try {
      connection.disconnect();
    } catch (...) {
    }
  }

  // Shared with the callers.
  mutable std::mutex mutex;
  std::condition_variable progress;
  std::deque<PendingRow> queue;    // guarded by mutex
  std::size_t in_flight_rows = 0;  // guarded by mutex
  bool wake_pending = false;       // guarded by mutex: a writeNext is queued or running
  bool accepting = true;           // guarded by mutex
  bool full_logged = false;        // guarded by mutex
  std::uint64_t accepted = 0;      // guarded by mutex: rows ever queued
  std::uint64_t finished = 0;      // guarded by mutex: rows written or failed
  std::uint64_t written = 0;       // guarded by mutex
  std::uint64_t failed = 0;        // guarded by mutex
  std::uint64_t dropped = 0;       // guarded by mutex

  // The writer's thread only.
  const SDatabaseParameters database;
  const app::Logger logger;
  const SStatisticsWriterOptions options;
  db::DbConnection connection;
  bool opened = false;
  bool outage_logged = false;
  bool retry_pending = false;
  std::chrono::milliseconds retry_delay;
  std::optional<asio::steady_timer> retry_timer;
  std::vector<PendingRow> batch;
  std::string statement;
  std::string escaped_tag;
};

StatisticsWriter::StatisticsWriter(SDatabaseParameters database, app::Logger logger,
                                   SStatisticsWriterOptions options)
    : thread_("statistics writer"),
      core_(std::make_shared<Core>(std::move(database), logger, options)) {
  core_->retry_timer.emplace(thread_.context());
}

StatisticsWriter::~StatisticsWriter() { stop(kStopLimit); }

void StatisticsWriter::start() { thread_.start(); }

void StatisticsWriter::wake() {
  thread_.post([core = core_] { core->writeNext(core); });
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

  const auto result =
      core_->push(1, [&row](std::deque<PendingRow>& queue) { queue.emplace_back(std::move(row)); });
  if (result == Core::PushResult::QueuedWake) {
    wake();
  } else if (result == Core::PushResult::RefusedFirst) {
    core_->logger.logf("[ERR] %s Error: statistics queue full (%zu rows), rows are dropped\n",
                       kCallStatisticsOperation, core_->options.capacity);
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
    core_->logger.logf("[ERR] %s Error: statistics queue full (%zu rows), rows are dropped\n",
                       kSaveOperation, core_->options.capacity);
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
    core_->logger.logf("[ERR] %s Error: statistics queue full (%zu rows), rows are dropped\n",
                       kBackupOperation, core_->options.capacity);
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
          core_->queue.size() + core_->in_flight_rows};
}

}  // namespace cv::routing
