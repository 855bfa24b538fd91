// Hosts the channel-info server on a loopback port with its own routing database on a
// private MariaDB, for load runs with gateway_sim (bench/README.md, "Channel-info server").
// Prints once a second the records applied per second by the channel-info thread and the
// process's resident memory, and a summary at the end.
//
//   channel_server --db-port 33118 --db-user cvtest --db-password secret
//     [--db-host 127.0.0.1] [--database cvbench_channels] [--gateways 1000]
//     [--port 57350] [--duration 30] [--log-mask 4]

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/Log.h"
#include "db/Sql.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "service/channels/CUdpChannelInfoServer.h"

namespace {

// Reads the VmRSS line of /proc/self/status, which the kernel gives in kB; strtol skips the blanks
// after the six-character prefix and stops at the unit. Returns -1 when no such line is read.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// The routing schema script's statements: whole-line comments and the USE line left out.
void LoadSchema(cv::db::DbConnection& connection, const std::string& path) {
  std::ifstream script(path);
  std::stringstream text;
  std::string line;
  while (std::getline(script, line)) {
    if (line.starts_with("#") || line.starts_with("USE ")) {
      continue;
    }
    text << line << '\n';
  }
  std::string statement;
  std::stringstream all(text.str());
  // Splitting on every ';' keeps statements apart only while none holds a ';' in a string or
  // comment; pieces of whitespace only, such as the text after the last ';', are skipped.
  while (std::getline(all, statement, ';')) {
    if (statement.find_first_not_of(" \r\n\t") != std::string::npos) {
      connection.execute(statement);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string db_host = "127.0.0.1", db_user, db_password, database = "cvbench_channels";
  unsigned db_port = 3306;
  int gateways = 1000, port = 57350, duration = 30, log_mask = cv::app::kLogErrorBit;
  // Options come as name-value pairs; a last name without a value is ignored, and atoi turns a
  // non-numeric value into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--db-host")
      db_host = value;
    else if (key == "--db-port")
      db_port = static_cast<unsigned>(std::atoi(value));
    else if (key == "--db-user")
      db_user = value;
    else if (key == "--db-password")
      db_password = value;
    else if (key == "--database")
      database = value;
    else if (key == "--gateways")
      gateways = std::atoi(value);
    else if (key == "--port")
      port = std::atoi(value);
    else if (key == "--duration")
      duration = std::atoi(value);
    else if (key == "--log-mask")
      log_mask = std::atoi(value);
    else {
      // An unknown name ends the run with status 2 before the database is touched.
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  // A fresh routing database with the gateways 0001..N (stored as QSN0001..).
  try {
    cv::db::DbConnection admin;
    // This connection selects no database, so it can drop and recreate the benchmark one; each run
    // thus starts from the schema and the rows below only.
    admin.connect("", db_host, db_user, db_password, db_port);
    admin.execute("DROP DATABASE IF EXISTS " + database);
    admin.execute("CREATE DATABASE " + database);
    cv::db::DbConnection connection;
    connection.connect(database, db_host, db_user, db_password, db_port);
    LoadSchema(connection, std::string(CALLVANE_SOURCE_DIR) + "/sql/redezidadordb.sql");
    std::string insert =
        "INSERT INTO gateways (Name, SerialNumber, MaxSimultaneousChannels) VALUES ";
    for (int i = 1; i <= gateways; ++i) {
      // Every row but the first is led by a comma, so gateway 3 adds ",('GW0003', 'QSN0003', 64)";
      // all rows go to the server in one INSERT.
      insert += cv::db::Format("%s('GW%04d', 'QSN%04d', 64)", i > 1 ? "," : "", i, i);
    }
    connection.execute(insert);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "database: %s\n", error.what());
    return 1;
  }

  cv::app::SetLogMask(log_mask);
  cv::app::LogQueue log_queue;  // lines are counted, not written
  // The attached callback does nothing; the loop below takes the queued lines each second only to
  // count them.
  log_queue.attach([] {});
  cv::app::SSettings settings;
  settings.RedeZidadorDBName = database;
  settings.RedeZidadorDBHost = db_host;
  settings.RedeZidadorDBPort = static_cast<std::int32_t>(db_port);
  settings.RedeZidadorDBUser = db_user;
  settings.RedeZidadorDBPassword = db_password;
  settings.ChannelInfoAddress = "127.0.0.1";
  settings.ChannelInfoPort = port;
  cv::SettingsStore store;
  cv::channels::NoChannelEvents events;
  cv::channels::ChannelModel model;
  // Declared after the settings, store, events and model, the server is destroyed before them.
  cv::channels::CUdpChannelInfoServer server(settings,
                                             {.events = events,
                                              .store = store,
                                              .clock = cv::SystemClock(),
                                              .model = model,
                                              .logger = cv::app::Logger(log_queue)});
  server.start();
  std::printf("listening on 127.0.0.1:%d, %d gateways in %s, RSS %ld KiB\n", port, gateways,
              database.c_str(), ResidentKiB());
  std::fflush(stdout);

  // CPU seconds of the channel-info thread itself, read on that thread.
  const auto thread_cpu = [&server] {
    std::promise<double> cpu;
    // The task runs on the channel-info thread, so CLOCK_THREAD_CPUTIME_ID measures that thread;
    // the caller blocks in get() until it has run, which keeps cpu alive for the captured
    // reference.
    server.post([&cpu] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      cpu.set_value(static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
    });
    return cpu.get_future().get();
  };
  // The baseline makes the first second's CPU figure cover the first second only.
  double previous_cpu = thread_cpu();
  std::uint64_t previous = 0, best = 0, total_lines = 0, busy_records = 0;
  double busy_cpu = 0.0;
  long peak_rss = 0;
  std::vector<cv::app::LogEntry> lines;
  for (int second = 0; second < duration; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t applied = server.recordsApplied();
    const std::uint64_t rate = applied - previous;
    previous = applied;
    best = std::max(best, rate);
    const double cpu = thread_cpu();
    const double used = cpu - previous_cpu;
    previous_cpu = cpu;
    // Only seconds above 1000 records feed the per-CPU-second figure, so idle seconds don't dilute
    // it; e.g. 50,000 records in 0.25 s of thread CPU count as 200,000 records per CPU second.
    if (rate > 1000) {
      busy_records += rate;
      busy_cpu += used;
    }
    log_queue.takeAll(lines);
    total_lines += lines.size();
    // Cleared after counting, so each second counts only what takeAll delivered in it.
    lines.clear();
    std::size_t objects = 0;
    {
      // The model is read under its own mutex while the channel-info thread may change it.
      std::lock_guard lock(model.mutex());
      objects = model.gatewayObjectCount();
    }
    const long rss = ResidentKiB();
    // A failed read gives -1, which never raises the peak above its start of 0.
    peak_rss = std::max(peak_rss, rss);
    std::printf(
        "t=%2ds records/s %8llu  thread CPU %4.2f s  total %10llu  datagrams %9llu  "
        "objects %5zu  RSS %ld KiB\n",
        second + 1, static_cast<unsigned long long>(rate), used,
        static_cast<unsigned long long>(applied),
        static_cast<unsigned long long>(server.datagramsHandled()), objects, rss);
    std::fflush(stdout);
  }
  server.stop();
  std::printf(
      "best records/s %llu, records per CPU second of the channel thread %.0f, "
      "peak RSS %ld KiB, log lines %llu\n",
      static_cast<unsigned long long>(best),
      busy_cpu > 0 ? static_cast<double>(busy_records) / busy_cpu : 0.0, peak_rss,
      static_cast<unsigned long long>(total_lines));
  return 0;
}
