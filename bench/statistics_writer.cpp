// The statistics writer: what one call-statistics row costs the routing thread, and how many
// rows per second the writer's thread gets into the routing database.
//
//   CALLVANE_TEST_DB_PORT=33116 CALLVANE_TEST_DB_USER=cvtest CALLVANE_TEST_DB_PASSWORD=secret
//   build-dir/bench/statistics_writer   (with those three variables in the environment)
//
// Uses the server named by CALLVANE_TEST_DB_HOST (default 127.0.0.1), _PORT, _USER and
// _PASSWORD; creates the database cv_bench_statistics with the project's callstatistics
// table and drops it at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "db/DbConnection.h"
#include "service/routing/StatisticsWriter.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDatabase = "cv_bench_statistics";

std::string Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

cv::routing::SDatabaseParameters Parameters() {
  return {kDatabase,
          Environment("CALLVANE_TEST_DB_HOST", "127.0.0.1"),
          Environment("CALLVANE_TEST_DB_USER", "cvtest"),
          Environment("CALLVANE_TEST_DB_PASSWORD", ""),
          static_cast<unsigned>(std::stoul(Environment("CALLVANE_TEST_DB_PORT", "3306"))),
          14400};
}

// The callstatistics definition of the schema script next to this source.
std::string CallStatisticsTable() {
  const auto script =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "sql" / "redezidadordb.sql";
  std::ifstream file(script);
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  const std::size_t begin = all.find("CREATE TABLE IF NOT EXISTS callstatistics");
  const std::size_t end = all.find(';', begin);
  if (begin == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("no callstatistics table in " + script.string());
  }
  return all.substr(begin, end - begin);
}

// An administrative connection that empties the table between runs.
class BenchDatabase {
 public:
  BenchDatabase() {
    const cv::routing::SDatabaseParameters p = Parameters();
    admin_.open("", p.host, p.user, p.password, p.port);
    admin_.execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
    admin_.execute(std::string("CREATE DATABASE ") + kDatabase);
    admin_.execute(std::string("USE ") + kDatabase);
    admin_.execute(CallStatisticsTable());
  }
  ~BenchDatabase() {
    try {
      admin_.execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
    } catch (...) {
    }
  }
  void empty() { admin_.execute("TRUNCATE TABLE callstatistics"); }

 private:
  cv::db::DbConnection admin_;
};

BenchDatabase& Database() {
  static BenchDatabase database;
  return database;
}

void SaveRow(cv::routing::StatisticsWriter& writer, std::int64_t index) {
  const std::string calling = "4930" + std::to_string(1000000 + index % 1000000);
  writer.saveCallStatistics(calling, "4915112345678", "26201#4915112345678", "192.168.10.21", "");
}

// Rows handed over in bursts of state.range(1), timed until they are all committed.
void BM_RowsPerSecond(benchmark::State& state) {
  Database().empty();
  cv::routing::SStatisticsWriterOptions options;
  options.max_batch_rows = static_cast<std::size_t>(state.range(0));
  cv::app::LogQueue quiet;
  cv::routing::StatisticsWriter writer(Parameters(), cv::app::Logger(quiet), options);
  writer.start();
  SaveRow(writer, 0);  // connect outside the timing
  writer.flush(10s);
  const std::int64_t burst = state.range(1);
  std::int64_t index = 0;
  for (auto _ : state) {
    for (std::int64_t row = 0; row < burst; ++row) {
      SaveRow(writer, ++index);
    }
    if (!writer.flush(120s)) {
      state.SkipWithError("flush timed out");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
  const auto counters = writer.counters();
  state.counters["failed"] = static_cast<double>(counters.failed);
  state.counters["dropped"] = static_cast<double>(counters.dropped);
  writer.stop();
}
BENCHMARK(BM_RowsPerSecond)
    ->ArgsProduct({{1, 50, 500}, {2000}})
    ->ArgNames({"batch", "burst"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The routing thread's side: one row handed over while the writer works.
void BM_SaveCallStatisticsCall(benchmark::State& state) {
  Database().empty();
  cv::app::LogQueue quiet;
  cv::routing::StatisticsWriter writer(Parameters(), cv::app::Logger(quiet));
  writer.start();
  std::int64_t index = 0;
  for (auto _ : state) {
    SaveRow(writer, ++index);
    if (index % 20000 == 0) {
      state.PauseTiming();
      writer.flush(120s);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(writer.counters().dropped);
  writer.stop();
}
BENCHMARK(BM_SaveCallStatisticsCall);

// For comparison: the row written on the calling thread, one autocommitted INSERT each.
void BM_DirectInsertPerRow(benchmark::State& state) {
  Database().empty();
  const cv::routing::SDatabaseParameters p = Parameters();
  cv::db::DbConnection connection;
  connection.open(p.database, p.host, p.user, p.password, p.port);
  std::int64_t index = 0;
  for (auto _ : state) {
    const std::string calling = "4930" + std::to_string(1000000 + ++index % 1000000);
    connection.execute(
        "INSERT INTO callstatistics (CallingParty, OriginalCalledParty, CalledParty, RoutedGW) "
        "VALUES('" +
        calling + "', '4915112345678', '26201#4915112345678', '192.168.10.21')");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectInsertPerRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
