/*
 * Runs a real routing thread for tests. SetUp makes fresh databases and points the settings at
 * them, and StartThread builds a statistics writer, a refresher and the thread, then waits for the
 * main-window double to report the start. Tests route captured requests with Route, which
 * refreshes the snapshot and runs StartRouting on the thread. They read results through
 * CallStatistics, Counters, TakeLog and the fakes' recorded vectors. StopThread and a second
 * StartThread restart the thread while the refresher and the model are kept.
 */
#pragma once

// A routing thread on loopback with its own two test databases (the real schemas), an
// in-memory settings store, a manual clock, a captured log and test doubles of the main
// window and the iMNP client. Shared by the routing thread tests.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Log.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/ActiveCallTable.h"
#include "service/routing/CRadiusSrvThread.h"
#include "service/routing/StatisticsWriter.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::routing::test {

class FakeMainWindow final : public IMainWindow {
 public:
  // Keeps only the first report of each start as server * 10 + result; for example, server 1 with
  // result 0 gives 10. Later reports are ignored until expectAnotherStart, so set_value runs at
  // most once per promise.
  void serverStartResult(int server, int result) override {
    std::lock_guard lock(mutex_);
    if (!reported_) {
      reported_ = true;
      started_.set_value(server * 10 + result);
    }
  }
  // Stored as "system:text".
  void raiseAlarm(std::string text, std::string system) override {
    std::lock_guard lock(mutex_);
    alarms.push_back(system + ":" + text);
  }
  // 10: the routing server's sockets are open; 11: they failed.
  int waitForStart() {
    // Returns -1 after 20 s without a report. get uses up the future, so each start is waited for
    // once, and expectAnotherStart supplies the next future.
    return future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? future_.get()
                                                                                   : -1;
  }

  // Waits for the next start's report (a thread started again after a stop).
  void expectAnotherStart() {
    // Must run before the next start so that its report reaches the new promise rather than being
    // dropped as a repeat.
    std::lock_guard lock(mutex_);
    reported_ = false;
    started_ = std::promise<int>();
    future_ = started_.get_future();
  }

  std::vector<std::string> alarms;

 private:
  std::mutex mutex_;
  bool reported_ = false;
  std::promise<int> started_;
  // Built from started_, which is declared just before and so already exists.
  std::future<int> future_ = started_.get_future();
};

class FakeImnpClient final : public IImnpClient {
 public:
  struct Query {
    std::string called;
    std::string calling;
    std::uint32_t request_number;
    std::uint16_t imnp_id;
  };
  void sendQuery(std::string_view called, std::string_view calling, std::uint32_t request_number,
                 std::uint16_t imnp_id) override {
    // Each query is kept with its arguments, in the order sent.
    queries.push_back({std::string(called), std::string(calling), request_number, imnp_id});
  }
  void dropConnection(std::uint16_t imnp_id) override { dropped.push_back(imnp_id); }
  void sendCallState(ImnpCallState kind, std::string_view called, std::string_view calling,
                     std::uint32_t request_number, std::uint16_t imnp_id, std::uint32_t,
                     std::string_view) override {
    // Kept as "kind:called:calling:request:id"; the two unnamed arguments are not recorded.
    call_states.push_back(std::to_string(static_cast<int>(kind)) + ":" + std::string(called) + ":" +
                          std::string(calling) + ":" + std::to_string(request_number) + ":" +
                          std::to_string(imnp_id));
  }
  // Only touched on the routing thread; tests read them after RunOnThread.
  std::vector<Query> queries;
  std::vector<std::uint16_t> dropped;
  std::vector<std::string> call_states;
};

// Gateway selection that answers with a fixed gateway (for one customer or any).
class FakeSelector final : public IGatewaySelector {
 public:
  // Logs every call's customer and position, then answers chosen, or nothing when choose_for is
  // set to another customer. If chosen is empty, every call gets nothing.
  std::optional<SSelectedGateway> SelectGatewayForCarriers(const IRoutingLookups&,
                                                           std::span<const SCarrierPrefixInfo>,
                                                           const GroupMap&, std::uint32_t customer,
                                                           int position) override {
    calls.emplace_back(customer, position);
    if (choose_for != 0 && customer != choose_for) {
      return std::nullopt;
    }
    return chosen;
  }
  std::optional<SSelectedGateway> chosen;
  std::uint32_t choose_for = 0;  // 0: any customer
  std::vector<std::pair<std::uint32_t, int>> calls;
};

// A request whose answers are kept instead of sent.
class CapturedRequest final : public RoutingRequest {
 public:
  // answers counts every reply, so a test can catch a request answered twice.
  void answerRedirect(std::string_view target, std::string_view number, std::string_view gateway_id,
                      std::string_view label, std::string_view carrier_text,
                      std::span<const std::string> header_lines) override {
    ++answers;
    redirected = true;
    this->target = target;
    this->number = number;
    this->gateway_id = gateway_id;
    this->label = label;
    this->carrier_text = carrier_text;
    this->header_lines.assign(header_lines.begin(), header_lines.end());
  }
  // Leaves target, number, gateway_id, carrier_text and header_lines from any earlier redirect.
  void answerReject(int reason, std::string_view label) override {
    ++answers;
    redirected = false;
    this->reason = reason;
    this->label = label;
  }
  std::string peerAddress() const override { return "192.0.2.1:5060"; }

  int answers = 0;
  bool redirected = false;
  int reason = -1;
  std::string target, number, gateway_id, label, carrier_text;
  std::vector<std::string> header_lines;
};

class RoutingHarness : public ::testing::Test {
 protected:
  // Skips without a database server. Otherwise it points both database settings at the fresh test
  // databases, sets port 0 for RADIUS and SIP, and turns on error, debug and detail logging.
  void SetUp() override {
    server_ = cv::test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_db = std::make_unique<cv::test::TestDatabase>(*server_, "cvroute");
    ostra_db = std::make_unique<cv::test::TestDatabase>(*server_, "cvostra");
    cv::test::LoadSchema(*routing_db);
    cv::test::LoadSchema(*ostra_db,
                         std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
    settings.RedeZidadorDBName = routing_db->name();
    settings.OstraDBName = ostra_db->name();
    for (auto* host : {&settings.RedeZidadorDBHost, &settings.OstraDBHost}) {
      *host = server_->host;
    }
    settings.RedeZidadorDBPort = settings.OstraDBPort = static_cast<std::int32_t>(server_->port);
    settings.RedeZidadorDBUser = settings.OstraDBUser = server_->user;
    settings.RedeZidadorDBPassword = settings.OstraDBPassword = server_->password;
    settings.OwnIPAddress = "127.0.0.1";
    // RadiusPort reads the port in use from the running thread's endpoint.
    settings.RadiusAuthenticationPort = 0;
    settings.SipUdpPort = 0;
    settings.RequireOstraSipAuthentication = 0;
    // Unlike a queue with no reader, whose lines are dropped, this one keeps its lines for
    // TakeLog.
    log_queue.attach([] {});
    previous_mask_ = app::LogMask();
    app::SetLogMask(app::kLogErrorBit | app::kLogDebugBit | app::kLogDetailBit);
  }

  // The thread is stopped first because it holds references to the writer and the refresher.
  // StopThread leaves the refresher in place, so it is stopped only here.
  void TearDown() override {
    if (thread) {
      thread->stop();
      thread.reset();
    }
    if (writer) {
      writer->stop();
      writer.reset();
    }
    if (routing_data) {
      routing_data->stop();
      routing_data.reset();
    }
    app::SetLogMask(previous_mask_);
  }

  // Starts the thread with the current settings; true when its sockets opened.
  bool StartThread() {
    // A new writer for each start, since StopThread drops the old one.
    writer = std::make_unique<StatisticsWriter>(SDatabaseParameters{.database = routing_db->name(),
                                                                    .host = server_->host,
                                                                    .user = server_->user,
                                                                    .password = server_->password,
                                                                    .port = server_->port},
                                                app::Logger(log_queue));
    writer->start();
    // Copies the switches from settings as booleans, nonzero meaning on. Later changes to settings
    // reach them only at the next StartThread.
    imnp.EnableiMNPConnection = settings.EnableiMNPConnection != 0;
    imnp.UseDefaultRouting = settings.UseDefaultRouting != 0;
    imnp.UsePrefixAsiMNPCode = settings.UsePrefixAsiMNPCode != 0;
    imnp.PrecedeiMNPCode = settings.PrecedeiMNPCode != 0;
    customer_routing.EnableCustomerPrefixRouting = settings.EnableCustomerPrefixRouting != 0;
    // Made once per test and kept across restarts. Its customers_changed callback merges rows into
    // model, and the result of loadInitial is not checked here.
    if (!routing_data) {
      routing_data = std::make_unique<RoutingDataRefresher>(SRoutingDataLinks{
          .routing = app::RoutingDatabaseParams(settings),
          .ostra = app::OstraDatabaseParams(settings),
          .password_key = settings.SipRadiusPasswordKey,
          .customers_changed =
              [this](const std::vector<SCustomerInfo>& rows) { model.MergeCustomers(rows); },
          .logger = app::Logger(log_queue)});
      routing_data->loadInitial();
      routing_data->start();
    }
    thread = std::make_unique<CRadiusSrvThread>(
        settings, SRoutingThreadLinks{.main_window = main_window,
                                      .store = store,
                                      .clock = clock,
                                      .imnp = imnp,
                                      .customer_routing = customer_routing,
                                      .active_calls = active_calls,
                                      .statistics_writer = *writer,
                                      .routing_data = *routing_data,
                                      .model = model,
                                      .imnp_client = &imnp_client,
                                      .gateway_selector = gateway_selector,
                                      .routing_rules = routing_rules,
                                      .counter_sink = counter_sink,
                                      .sip_response_codes = sip_response_codes,
                                      .logger = app::Logger(log_queue)});
    thread->start();
    // Only a report of 10 counts; 11 or -1 after the timeout give false.
    return main_window.waitForStart() == 10;
  }

  // Stops and drops the thread and its statistics writer, so StartThread may run again.
  void StopThread() {
    // Assumes a running thread and writer; calling it twice dereferences null.
    thread->stop();
    thread.reset();
    writer->stop();
    writer.reset();
    main_window.expectAnotherStart();
  }

  unsigned RadiusPort() const { return thread->radiusEndpoint().port(); }

  // Rows the test wrote to the databases reach the routing thread's snapshot.
  void Refresh() { ASSERT_TRUE(routing_data->refreshNow(kAllRoutingTables)); }

  // Runs work on the routing thread and waits for it.
  template <class Work>
  void RunOnThread(Work&& work) {
    // Waiting keeps work and done alive for the posted lambda, which captures them by reference.
    std::promise<void> done;
    thread->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // A captured request as an intake would create it, routed with StartRouting.
  std::shared_ptr<CapturedRequest> Route(std::string called, std::string calling = "4930111",
                                         std::string request_id = "7",
                                         std::uint32_t customer_id = 0) {
    // Refreshes before routing so rows the test just wrote are in the snapshot. The session id and
    // creation time are read on the thread itself.
    auto request = std::make_shared<CapturedRequest>();
    request->request_id = std::move(request_id);
    request->user_name = "gw-user";
    request->called_number = std::move(called);
    request->calling_number = std::move(calling);
    Refresh();
    RunOnThread([&] {
      request->session_id = thread->sessionCounter();
      request->creation_time = clock.secondsSinceEpoch();
      thread->StartRouting(customer_id, std::nullopt, request);
    });
    return request;
  }

  // The counters reach the settings store from a writer thread of their own.
  std::int32_t StoredSoon(std::string_view key, std::int32_t expected) {
    // Tries up to 200 times, 10 ms apart (about 2 s), and returns the last value read, or -1 when
    // the key is absent.
    for (int i = 0; i < 200 && store.getInt("Settings", key, -1) != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return store.getInt("Settings", key, -1);
  }

  // Every log line so far (with its time prefix).
  std::vector<std::string> TakeLog() {
    std::vector<app::LogEntry> entries;
    // takeAll drains the queue, so log_lines keeps the earlier lines and every call returns the
    // whole log so far.
    log_queue.takeAll(entries);
    for (auto& entry : entries) {
      log_lines.push_back(std::move(entry.line));
    }
    return log_lines;
  }
  bool Logged(std::string_view text) {
    for (const auto& line : TakeLog()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // callstatistics as "calling|original|called|routed|reason" rows in insertion order.
  std::vector<std::string> CallStatistics() {
    // The answer leaves before its row is handed over: let the thread finish the request.
    RunOnThread([] {});
    writer->flush(std::chrono::seconds(10));
    std::vector<std::string> rows;
    const std::string count = routing_db->scalar("SELECT COUNT(*) FROM callstatistics");
    // All rows come back as one string joined by newlines and are split below; for example,
    // "a|b\nc|d" gives two rows, and an empty result gives none.
    const std::string all = routing_db->scalar(
        "SELECT GROUP_CONCAT(CONCAT_WS('|', CallingParty, OriginalCalledParty, CalledParty, "
        "IFNULL(RoutedGW, ''), IFNULL(RejectReason, '')) SEPARATOR '\\n') FROM callstatistics");
    std::size_t start = 0;
    while (!all.empty() && start <= all.size()) {
      const auto end = all.find('\n', start);
      rows.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    // Fails the test when the split row count differs from COUNT(*).
    EXPECT_EQ(std::to_string(rows.size()), count);
    return rows;
  }

  // The counters of one tag: attempts, accepted, wrong service, wrong password, unknown
  // LAIN, no channel, other.
  std::vector<std::uint32_t> Counters(std::string_view tag) {
    // Stays empty when no record has the tag; if several records have it, the last one wins.
    std::vector<std::uint32_t> values;
    RunOnThread([&] {
      for (const auto& record : thread->gatewayStatistics().records()) {
        if (record.tag == tag) {
          values = {record.call_attempts,  record.accepted,     record.wrong_service,
                    record.wrong_password, record.unknown_lain, record.no_channel,
                    record.other};
        }
      }
    });
    return values;
  }

  app::SSettings settings;
  SettingsStore store;
  ManualClock clock;
  ImnpGlobal imnp;
  CustomerRoutingSwitch customer_routing;
  // clock is declared earlier and so is built before the table that holds it.
  ActiveCallTable active_calls{clock};
  FakeMainWindow main_window;
  FakeImnpClient imnp_client;
  IGatewaySelector* gateway_selector = nullptr;
  IRoutingRules* routing_rules = nullptr;
  ICounterSink* counter_sink = nullptr;  // none: the thread's own writer on `store`
  const protocols::SipResponseCodes* sip_response_codes = nullptr;  // none: the defaults
  app::LogQueue log_queue;
  std::vector<std::string> log_lines;
  std::unique_ptr<cv::test::TestDatabase> routing_db;
  std::unique_ptr<cv::test::TestDatabase> ostra_db;
  std::unique_ptr<StatisticsWriter> writer;
  // Used by the refresher's callback and the thread. Declared before both, it is destroyed after
  // them.
  channels::ChannelModel model;
  std::unique_ptr<RoutingDataRefresher> routing_data;
  std::unique_ptr<CRadiusSrvThread> thread;

 private:
  std::unique_ptr<cv::test::DbServer> server_;
  int previous_mask_ = app::kDefaultLogMask;
};

}  // namespace cv::routing::test
