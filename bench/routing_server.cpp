// routing_server: the RADIUS routing thread alone, for load runs with tools/radius_load.
//
// Starts CRadiusSrvThread (with its statistics writer and the log thread) against the
// routing and gateway-system databases of a private MariaDB prepared by
// scripts/databases.sh --demo, listens on 127.0.0.1, and runs until SIGINT or SIGTERM.
// An empty channel model and no iMNP clients: gateway answers end in "No channel available",
// direct routes and rejects are answered as in production.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "app/CLogThread.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "platform/SettingsStore.h"
#include "service/routing/ActiveCallTable.h"
#include "service/routing/CRadiusSrvThread.h"
#include "service/routing/StatisticsWriter.h"

namespace {

using namespace cv;
using namespace cv::routing;

// Set only by the SIGINT and SIGTERM handlers and read by main's wait loop. A volatile
// sig_atomic_t is the type a signal handler may write and the interrupted thread then see.
volatile std::sig_atomic_t g_stop = 0;

// Stands in for the main window that the routing thread reports to. Start results and alarms go to
// stderr, and the start result is handed to main through a promise.
class ConsoleMainWindow final : public IMainWindow {
 public:
  void serverStartResult(int server, int result) override {
    std::fprintf(stderr, "routing_server: ServerStartResult (%d, %d)\n", server, result);
    started_.set_value(result == 0);
  }
  void raiseAlarm(std::string text, std::string system) override {
    std::fprintf(stderr, "routing_server: alarm %s: %s\n", system.c_str(), text.c_str());
  }
  // Blocks main until serverStartResult has run, and true means a result of 0. A promise's future
  // can be fetched only once, so this is meant to be called a single time.
  bool waitForStart() { return started_.get_future().get(); }

 private:
  std::promise<bool> started_;
};

void Usage() {
  std::fprintf(stderr,
               "usage: routing_server --db-port N [options]\n"
               "  --db-port N          port of the private MariaDB (databases.sh)\n"
               "  --db-user TEXT       database user (cvtest)\n"
               "  --db-password TEXT   database password (secret)\n"
               "  --port N             RADIUS authentication port on 127.0.0.1 (18120)\n"
               "  --access-table       check passwords in accesstable instead of the gateway\n"
               "                       system's usertable\n"
               "  --no-prefix-groups   UsePrefixAsiMNPCode off (default on)\n"
               "  --log-mask N         DetailLog mask (6)\n"
               "  --log-dir DIR        folder of the log file (./logfiles)\n"
               "  --config FILE        settings file for the session and iMNP counters (default:\n"
               "                       in memory)\n");
}

}  // namespace

int main(int argc, char** argv) {
  app::SSettings settings;
  settings.OwnIPAddress = "127.0.0.1";
  settings.RadiusAuthenticationPort = 18120;
  settings.SipUdpPort = 0;  // RADIUS only: any free port for the SIP sockets
  settings.UsePrefixAsiMNPCode = 1;
  settings.RedeZidadorDBName = "redezidadordb";
  settings.OstraDBName = "zirerovevdb";
  std::string user = "cvtest";
  std::string password = "secret";
  int port = 0;
  int log_mask = app::kDefaultLogMask;
  std::string log_dir = "./logfiles";
  std::string config;
  // The two flags that take no value are handled first. Every other option consumes the next
  // argument, so a trailing option without its value, or any unknown name, prints the usage and
  // exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--access-table") {
      settings.RequireOstraSipAuthentication = 0;
      continue;
    }
    if (name == "--no-prefix-groups") {
      settings.UsePrefixAsiMNPCode = 0;
      continue;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const char* value = argv[++i];
    if (name == "--db-port") {
      // atoi gives 0 for text that is not a number, and the check after the loop rejects that like
      // a missing --db-port.
      port = std::atoi(value);
    } else if (name == "--db-user") {
      user = value;
    } else if (name == "--db-password") {
      password = value;
    } else if (name == "--port") {
      settings.RadiusAuthenticationPort = std::atoi(value);
    } else if (name == "--log-mask") {
      log_mask = std::atoi(value);
    } else if (name == "--config") {
      config = value;
    } else if (name == "--log-dir") {
      log_dir = value;
    } else {
      Usage();
      return 2;
    }
  }
  if (port <= 0) {
    Usage();
    return 2;
  }
  // Both database sets point at the one private server with the same credentials; only their
  // database names, set above, differ.
  settings.RedeZidadorDBHost = settings.OstraDBHost = "127.0.0.1";
  settings.RedeZidadorDBPort = settings.OstraDBPort = port;
  settings.RedeZidadorDBUser = settings.OstraDBUser = user;
  settings.RedeZidadorDBPassword = settings.OstraDBPassword = password;

  // The mask is set before the log thread starts, and openLog takes a callable that yields the
  // folder, here the --log-dir value.
  app::SetLogMask(log_mask);
  app::CLogThread log_thread;
  log_thread.start();
  log_thread.openLog([&] { return log_dir; });

  // The counters are written to the store every 25 answers, as in production when a file
  // is named.
  std::unique_ptr<SettingsStore> store_holder =
      config.empty() ? std::make_unique<SettingsStore>() : std::make_unique<SettingsStore>(config);
  SettingsStore& store = *store_holder;
  ImnpGlobal imnp;
  // Copied after parsing, so --no-prefix-groups reaches the iMNP state as well as the settings.
  imnp.UsePrefixAsiMNPCode = settings.UsePrefixAsiMNPCode != 0;
  CustomerRoutingSwitch customer_routing;
  ActiveCallTable active_calls;
  ConsoleMainWindow main_window;
  // The writer uses the routing database named in the settings, on the same server, port and
  // credentials.
  StatisticsWriter writer(SDatabaseParameters{.database = settings.RedeZidadorDBName,
                                              .host = "127.0.0.1",
                                              .user = user,
                                              .password = password,
                                              .port = static_cast<unsigned>(port)});
  writer.start();
  channels::ChannelModel model;
  // Each customer change the refresher reports is merged into the channel model. The model is
  // declared first, so the captured reference outlives the refresher.
  RoutingDataRefresher routing_data(SRoutingDataLinks{
      .routing = app::RoutingDatabaseParams(settings),
      .ostra = app::OstraDatabaseParams(settings),
      .password_key = settings.SipRadiusPasswordKey,
      .customers_changed = [&model](const std::vector<channels::SCustomerInfo>& rows) {
        model.MergeCustomers(rows);
      }});
  // The tables are read once here, before start and before the routing thread is created.
  routing_data.loadInitial();
  routing_data.start();
  // All links refer to objects declared above. Locals are destroyed in reverse order of
  // declaration, so the thread goes before every object it refers to.
  CRadiusSrvThread thread(settings, SRoutingThreadLinks{.main_window = main_window,
                                                        .store = store,
                                                        .clock = SystemClock(),
                                                        .imnp = imnp,
                                                        .customer_routing = customer_routing,
                                                        .active_calls = active_calls,
                                                        .statistics_writer = writer,
                                                        .routing_data = routing_data,
                                                        .model = model});
  // The handlers are set before the thread starts and only store the flag. Capture-free lambdas
  // convert to the plain function pointers that std::signal takes.
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  thread.start();
  // A nonzero start result ends main with exit code 1.
  if (!main_window.waitForStart()) {
    return 1;
  }
  // The port is read from the thread's endpoint rather than from the settings.
  std::fprintf(stderr, "routing_server: listening on 127.0.0.1:%u\n",
               thread.radiusEndpoint().port());
  // pause returns after any caught signal's handler has run, so the loop sleeps again unless that
  // signal set the stop flag.
  while (g_stop == 0) {
    ::pause();
  }
  // The routing thread stops first, then the refresher and writer it was linked to, and the
  // writer's counters are read only after the writer has stopped.
  thread.stop();
  routing_data.stop();
  writer.stop();
  const auto counters = writer.counters();
  std::fprintf(stderr,
               "routing_server: callstatistics rows written %llu, failed %llu, dropped %llu\n",
               static_cast<unsigned long long>(counters.written),
               static_cast<unsigned long long>(counters.failed),
               static_cast<unsigned long long>(counters.dropped));
  // Stopped last, after every component that was started after it.
  log_thread.stop();
  return 0;
}
