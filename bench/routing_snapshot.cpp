// The routing tables in memory: what a full load of a large farm's tables costs (time and
// resident memory) and what one lookup costs the routing thread.
//
//   CALLVANE_TEST_DB_PORT=33116 CALLVANE_TEST_DB_USER=cvtest CALLVANE_TEST_DB_PASSWORD=secret
//   build-dir/bench/routing_snapshot   (with those three variables in the environment)
//
// Creates the databases cv_bench_snapshot and cv_bench_snapshot_ostra with the project's
// tables, fills them (100,000 users, 10,000 carrier prefixes and group codes, 1,000
// gateways) and drops them at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/BenchDatabase.h"
#include "db/DbConnection.h"
#include "service/routing/RoutingSnapshot.h"

namespace {

// Farm drops and recreates both databases under these names on each run.
constexpr const char* kRoutingDatabase = "cv_bench_snapshot";
constexpr const char* kOstraDatabase = "cv_bench_snapshot_ostra";
// Passed as the refresher's password key; it matches the literal key the usertable passwords are
// encrypted with in Farm, and the two are kept equal.
constexpr const char* kKey = "bench-key";

using cv::bench::Parameters;
using cv::bench::TableDefinition;

// Reads the first two fields of /proc/self/statm, total and resident size in pages, and scales the
// resident one by the page size: 25,000 pages of 4,096 bytes give 102,400,000. A file that cannot
// be opened or parsed yields 0.
std::size_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Builds the two benchmark databases from the project's table definitions and fills them from
// MariaDB's seq_1_to_N sequence tables; the destructor drops them again.
class Farm {
 public:
  Farm() {
    // An empty database name makes open connect without selecting a database, which the CREATE and
    // USE statements below then handle.
    const auto p = Parameters("");
    admin_.open("", p.Host, p.User, p.Password, static_cast<unsigned>(p.Port));
    // Dropping first lets a run start over after an earlier one left the databases behind.
    for (const char* database : {kRoutingDatabase, kOstraDatabase}) {
      admin_.execute(std::string("DROP DATABASE IF EXISTS ") + database);
      admin_.execute(std::string("CREATE DATABASE ") + database);
    }
    admin_.execute(std::string("USE ") + kRoutingDatabase);
    for (const char* table : {"nassecrets", "accesstable", "carriers", "carrierprefix",
                              "groupdetails", "customer", "gateways"}) {
      admin_.execute(TableDefinition("redezidadordb.sql", table));
    }
    admin_.execute(
        "INSERT INTO nassecrets (IPAddress, Secret) SELECT CONCAT('10.1.', seq DIV 250, '.', "
        "seq MOD 250), CONCAT('secret', seq) FROM seq_1_to_1000");
    admin_.execute(
        "INSERT INTO accesstable (UserName, Password) SELECT CONCAT('gw-user', seq), "
        "CONCAT('pw', seq) FROM seq_1_to_1000");
    admin_.execute(
        "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId) SELECT seq, "
        "CONCAT('carrier', seq), CONCAT('L', seq), 0 FROM seq_1_to_100");
    // seq MOD 100 + 1 keeps every CarrierId within the carriers 1 to 100 inserted above. The
    // prefixes run from 491 to 4910000, with priorities 0 to 4.
    admin_.execute(
        "INSERT INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId) SELECT seq MOD 100 + "
        "1, CONCAT('49', seq), seq MOD 5, 1 FROM seq_1_to_10000");
    admin_.execute(
        "INSERT INTO groupdetails (GroupId, Code, Label, DirectRoute) SELECT seq MOD 20 + 1, "
        "CONCAT('49', seq), CONCAT('label', seq MOD 20), '' FROM seq_1_to_10000");
    admin_.execute(
        "INSERT INTO customer (CustomerName, CustomerPrefix, PriorityOrder) SELECT "
        "CONCAT('customer', seq), CONCAT(seq, '#'), '1,2' FROM seq_1_to_100");
    // seq MOD 10 = 0 is 1 for every tenth gateway, 100 of the 1,000, and 0 for the rest.
    admin_.execute(
        "INSERT INTO gateways (Name, SerialNumber, GWStatus) SELECT CONCAT('gw', seq), "
        "CONCAT('QSN', 100000 + seq), seq MOD 10 = 0 FROM seq_1_to_1000");
    admin_.execute(std::string("USE ") + kOstraDatabase);
    admin_.execute(TableDefinition("zirerovevdb.sql", "usertable"));
    // The passwords are encrypted with the same text as kKey, and CustId from seq MOD 100 runs 0
    // to 99.
    admin_.execute(
        "INSERT INTO usertable (USER, SipRadiusPw, CustId) SELECT CONCAT('sip-user', seq), "
        "AES_ENCRYPT(CONCAT('password', seq), 'bench-key'), seq MOD 100 FROM seq_1_to_100000");
  }

  // Exceptions are swallowed because the destructor runs at teardown, where a throw leaving a
  // destructor would end the process.
  ~Farm() {
    try {
      for (const char* database : {kRoutingDatabase, kOstraDatabase}) {
        admin_.execute(std::string("DROP DATABASE IF EXISTS ") + database);
      }
    } catch (...) {
    }
  }

 private:
  cv::db::DbConnection admin_;
};

// Created lazily by Refresher on the first benchmark that runs, and torn down by main, refresher
// before farm.
std::unique_ptr<Farm> farm;
std::unique_ptr<cv::routing::RoutingDataRefresher> refresher;

// The first call builds and fills the farm, then times one full load and prints the time, row
// count and growth of resident memory. It then reloads all tables once more and prints the memory
// growth again. A failed first load throws.
cv::routing::RoutingDataRefresher& Refresher() {
  if (!refresher) {
    farm = std::make_unique<Farm>();
    refresher = std::make_unique<cv::routing::RoutingDataRefresher>(
        cv::routing::SRoutingDataLinks{.routing = Parameters(kRoutingDatabase),
                                       .ostra = Parameters(kOstraDatabase),
                                       .password_key = kKey,
                                       .customers_changed = {}});
    const std::size_t before = ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    if (!refresher->loadInitial()) {
      throw std::runtime_error("the tables could not be read");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "full load: %lld ms, %zu rows, resident memory +%zu KiB\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                 refresher->current()->rowCount(), (ResidentBytes() - before) / 1024);
    refresher->refreshNow(cv::routing::kAllRoutingTables);
    std::fprintf(stderr, "after a second full load: resident memory +%zu KiB\n",
                 (ResidentBytes() - before) / 1024);
  }
  return *refresher;
}

void BM_FullReload(benchmark::State& state) {
  auto& routing = Refresher();
  // Every iteration reloads all tables, so each timing is one full reload against the filled farm.
  for (auto _ : state) {
    benchmark::DoNotOptimize(routing.refreshNow(cv::routing::kAllRoutingTables));
  }
}
BENCHMARK(BM_FullReload)->Unit(benchmark::kMillisecond);

void BM_UserPassword(benchmark::State& state) {
  // The snapshot is fetched once and held for all iterations, so only the lookup itself is timed.
  const auto snapshot = Refresher().current();
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshot->OstraUserPassword("SIP-USER54321"));
  }
}
BENCHMARK(BM_UserPassword);

void BM_Carriers(benchmark::State& state) {
  const auto snapshot = Refresher().current();
  std::vector<cv::routing::SCarrierPrefixInfo> rows;
  for (auto _ : state) {
    // The prefixes 491, 4912, 49123 and 491234 of this number all exist in carrierprefix, as seq
    // 1, 12, 123 and 1234. The rows vector is reused between iterations.
    benchmark::DoNotOptimize(snapshot->Carriers("4912345678901", "", rows));
  }
}
BENCHMARK(BM_Carriers);

void BM_ImnpId(benchmark::State& state) {
  const auto snapshot = Refresher().current();
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshot->ImnpId("4912345678901"));
  }
}
BENCHMARK(BM_ImnpId);

void BM_CheckCalledNumber(benchmark::State& state) {
  const auto snapshot = Refresher().current();
  std::string target;
  cv::routing::GroupMap groups;
  int flag = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshot->CheckCalledNumber("4912345678901", 5, target, groups, flag));
  }
}
BENCHMARK(BM_CheckCalledNumber);

void BM_IsBlocked(benchmark::State& state) {
  const auto snapshot = Refresher().current();
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshot->IsBlocked("100500"));
  }
}
BENCHMARK(BM_IsBlocked);

}  // namespace

// Initialize parses and removes the benchmark flags. After the runs, the refresher goes before the
// farm, whose destructor drops both databases. If no benchmark ran, neither object exists and
// nothing was created.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  refresher.reset();
  farm.reset();
  return 0;
}
