#include "service/channels/CUdpChannelInfoServer.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelDatagrams.h"
#include "platform/SettingsStore.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::channels {
namespace {

using test::DatagramBuilder;
using test::StatisticValues;

// Every message the server sends, as text lines in order.
class CapturedEvents final : public IChannelEvents {
 public:
  // The server thread calls these overrides while the test thread calls Take, so each line is
  // appended under mutex_ through Add.
  void serverStartResult(int w, int l) override {
    Add("start " + std::to_string(w) + " " + std::to_string(l));
  }
  void gatewayAppeared(std::string_view s) override { Add("appeared " + std::string(s)); }
  void gatewayDown(std::string_view s) override { Add("down " + std::string(s)); }
  // Each refresh object is kept whole in views, which Take does not clear, so tests can check
  // totals such as active_total of the latest refresh.
  void channelRefresh(const CViewRefreshObj& r) override {
    std::lock_guard lock(mutex_);
    views.push_back(r);
    lines.push_back(std::string("view ") + r.serial_number);
  }
  void carrierRefresh(const CLainRefreshObj& r) override {
    Add(std::string("carrier ") + r.lain + ";" + std::to_string(r.sub_id) + " free " +
        std::to_string(r.free_total));
  }
  void gatewayBad(std::string_view s) override { Add("bad " + std::string(s)); }
  // The percentage is cut to an int, so a reduction to 50.0 is written as "reduce GW1 50".
  void reduceRequest(std::string_view s, double p) override {
    Add("reduce " + std::string(s) + " " + std::to_string(static_cast<int>(p)));
  }
  void restoreRequest(std::string_view s) override { Add("restore " + std::string(s)); }
  void voipProfileAppeared(std::string_view s) override { Add("profile " + std::string(s)); }
  void alarmRequest(const SAlarmRecord& a) override {
    Add(std::string("alarm ") + a.alarm_text + " | " + a.system + " | " + a.detail);
  }

  // Returns the lines recorded since the last call and leaves the list empty, so each test checks
  // only the events caused since its previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(lines);
    lines.clear();
    return out;
  }
  std::vector<CViewRefreshObj> views;

 private:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines;
};

// Every test needs a reachable database, and SetUp skips the test when the environment names none.
class ChannelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = cv::test::DbServer::FromEnvironment();
    // GTEST_SKIP only returns from this SetUp, so derived fixtures must check server_ themselves
    // before going on.
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database = std::make_unique<cv::test::TestDatabase>(*server_, "cvchan");
    cv::test::LoadSchema(*database);
    // The server reads its database connection from these settings, so the gateways and carriers
    // rows added by the tests are the ones it looks up.
    settings.RedeZidadorDBName = database->name();
    settings.RedeZidadorDBHost = server_->host;
    settings.RedeZidadorDBPort = static_cast<std::int32_t>(server_->port);
    settings.RedeZidadorDBUser = server_->user;
    settings.RedeZidadorDBPassword = server_->password;
    settings.ChannelInfoAddress = "127.0.0.1";
    // Port 0 lets the OS choose a free port, and Start then waits for the bound port to show up in
    // endpoint().
    settings.ChannelInfoPort = 0;
    log_queue.attach([] {});
    // The log mask is saved before error, debug and detail lines are switched on, because several
    // tests count [DBG] and [Detail] lines, and TearDown puts the saved mask back.
    previous_mask_ = app::LogMask();
    app::SetLogMask(app::kLogErrorBit | app::kLogDebugBit | app::kLogDetailBit);
  }

  // The server is stopped here as well, in case a test ends without stopping it.
  void TearDown() override {
    if (server) {
      server->stop();
    }
    app::SetLogMask(previous_mask_);
  }

  // Several tests change settings, the store or the model before calling Start, because the server
  // is built from their state at this point. Loop tests call it once per round after resetting
  // server.
  void Start() {
    server = std::make_unique<CUdpChannelInfoServer>(
        settings, SChannelServerLinks{.events = events,
                                      .store = store,
                                      .clock = clock,
                                      .model = model,
                                      .logger = app::Logger(log_queue)});
    server->start();
    // The socket is bound asynchronously, so this polls for up to 200 × 10 ms = 2 s until a
    // nonzero port is reported, and fails the test otherwise.
    for (int i = 0; i < 200 && server->endpoint().port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(server->endpoint().port(), 0);
  }

  // Runs work on the server's own thread and blocks until it has finished. The wait is what keeps
  // the by-reference captures valid, and it also serves as a barrier behind everything queued
  // before it.
  template <class Work>
  void RunOnThread(Work&& work) {
    std::promise<void> done;
    server->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Hands a datagram to the server's handler on its thread, as from 10.1.2.3.
  void Deliver(const std::vector<std::uint8_t>& bytes, const char* from = "10.1.2.3") {
    // Calling the handler directly skips the socket, so the sender address is the one given here,
    // with port 57001, and the effects are complete when this returns.
    RunOnThread([&] { server->HandleDatagram(bytes, {asio::ip::make_address(from), 57001}); });
  }

  // Sends real datagrams over loopback and waits until the server handled them.
  void SendUdp(const std::vector<std::vector<std::uint8_t>>& datagrams) {
    // A separate io_context and socket bound to an ephemeral port send the datagrams, so the
    // server sees them from 127.0.0.1.
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const std::uint64_t before = server->datagramsHandled();
    for (const auto& datagram : datagrams) {
      socket.send_to(asio::buffer(datagram), server->endpoint());
    }
    // Waits up to 500 × 5 ms = 2.5 s until the server's handled-datagram counter has grown by the
    // number sent, then asserts that it did.
    for (int i = 0; i < 500 && server->datagramsHandled() < before + datagrams.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server->datagramsHandled(), before + datagrams.size());
    // The empty task queued behind the datagrams makes sure work already queued on the server
    // thread has run before the test checks its results.
    RunOnThread([] {});
  }

  void AddGateway(const std::string& serial, std::uint32_t maximum = 32, double reduction = 100.0) {
    database->exec(
        "INSERT INTO gateways (Name, SerialNumber, MaxSimultaneousChannels, GroupId, "
        "CustomerId, ChannelReduction, RadiusResponseIpAddr) VALUES ('" +
        serial + "', '" + serial + "', " + std::to_string(maximum) + ", 7, 3, " +
        std::to_string(reduction) + ", '10.9.9.9')");
  }

  // A copy of one object's figures, read under the lock.
  std::optional<CGWObj> Object(std::string_view lain, std::int32_t sub_id,
                               std::string_view serial) {
    // The model is changed on the server thread, so its mutex is held while the fields are copied,
    // which gives the test a consistent snapshot.
    std::lock_guard lock(model.mutex());
    CLAINObj* carrier = model.FindCarrier(lain, sub_id);
    CGWObj* gateway = carrier != nullptr ? carrier->findGateway(serial) : nullptr;
    // Returns nullopt when either the carrier for lain and sub_id or the gateway within it is
    // missing, so tests can assert that a record was not stored.
    if (gateway == nullptr) {
      return std::nullopt;
    }
    CGWObj copy;
    copy.free = gateway->free;
    copy.active = gateway->active;
    copy.permitted = gateway->permitted;
    copy.maximum = gateway->maximum;
    copy.reduction = gateway->reduction;
    copy.gateway_id = gateway->gateway_id;
    copy.group_id = gateway->group_id;
    copy.customer_id = gateway->customer_id;
    copy.ip_address = gateway->ip_address;
    copy.response_address = gateway->response_address;
    copy.asr = gateway->asr;
    copy.acd = gateway->acd;
    return copy;
  }

  // Each call drains the queue into log_lines and returns everything seen so far, so CountLog
  // counts over the whole test: in the flood test the count goes from 3 to 4 instead of starting
  // again.
  std::vector<std::string> LogLines() {
    std::vector<app::LogEntry> entries;
    log_queue.takeAll(entries);
    for (auto& entry : entries) {
      log_lines.push_back(std::move(entry.line));
    }
    return log_lines;
  }
  int CountLog(std::string_view text) {
    int count = 0;
    for (const auto& line : LogLines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  std::unique_ptr<cv::test::DbServer> server_;
  std::unique_ptr<cv::test::TestDatabase> database;
  app::SSettings settings;
  SettingsStore store;
  ManualClock clock;
  ChannelModel model;
  CapturedEvents events;
  app::LogQueue log_queue;
  std::vector<std::string> log_lines;
  std::unique_ptr<CUdpChannelInfoServer> server;
  int previous_mask_ = 0;
};

// A datagram built with version "1.0" is rejected as a whole. No gateway, event or carrier is
// created, and one line is logged whose [MUST] tag does not reach the written text.
TEST_F(ChannelServerTest, VersionOneChangesNothing) {
  Start();
  SendUdp(
      {DatagramBuilder("GW1", kChannelReport, "1.0").channel("gsm", "26201;1", 8, 8, 0).build()});
  EXPECT_EQ(server->knownGateways().size(), 0u);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(CountLog("GW: 127.0.0.1, ChannelInfo version 1 not supported. Please use at least "
                     "version 2.0"),
            1);
  EXPECT_EQ(CountLog("[MUST]"), 0);  // the tag is removed from the written line
  std::lock_guard lock(model.mutex());
  EXPECT_TRUE(model.carriers().empty());
}

// The expected sequence is appeared, view and carrier on the first report, nothing for an
// identical report, and view plus carrier when free and active change from 6/2 to 5/3.
TEST_F(ChannelServerTest, FirstDatagramAppearsOnceAndRefreshesOnChange) {
  AddGateway("QSNGW1");
  Start();
  const auto report = [](std::uint32_t free, std::uint32_t active) {
    return DatagramBuilder("GW1", kChannelReport)
        .channel("gsm", "26201;1", 8, free, active)
        .build();
  };
  SendUdp({report(6, 2)});
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"appeared GW1", "view GW1", "carrier 26201;1 free 6"}));
  SendUdp({report(6, 2)});  // nothing changed: no refresh
  EXPECT_TRUE(events.Take().empty());
  SendUdp({report(5, 3)});
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"view GW1", "carrier 26201;1 free 5"}));
  // The lookup uses the serial "gw1" and is expected to find the object reported as GW1. Its
  // group, customer and response address come from the row inserted as QSNGW1.
  const auto object = Object("26201", 1, "gw1");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->ip_address, "127.0.0.1");
  EXPECT_EQ(object->group_id, 7u);
  EXPECT_EQ(object->customer_id, 3u);
  EXPECT_EQ(object->response_address, "10.9.9.9");
  EXPECT_EQ(events.views.back().active_total, 3);
  EXPECT_EQ(CountLog("[DBG] GW Channel Info: GW1, 127.0.0.1, free:[5], active:[3], "
                     "LAIN:[26201], Sub Id[1]"),
            1);
}

TEST_F(ChannelServerTest, RecordRulesOfChannelReports) {
  // Each round clears the model's gateways and starts a fresh server, so the StaticRouting value
  // is read anew. The records with Sub Id 0 and with a two-digit LAIN before the semicolon are
  // expected to be stored only when it is 1.
  for (const int static_routing : {0, 1}) {
    SCOPED_TRACE(static_routing);
    settings.StaticRouting = static_routing;
    model.ClearGateways();
    Start();
    Deliver(DatagramBuilder("GW1", kChannelReport)
                .channel("gsm", "26201;0", 4, 4, 0)
                .channel("gsm", "20;3", 4, 4, 0)
                .channel("cdma", "31000", 2, 1, 1)
                .channel("gsm", "26", 2, 2, 0)  // two characters: ignored
                .channel("xyz", "26209;1", 2, 2, 0)
                .build());
    EXPECT_EQ(Object("26201", 0, "GW1").has_value(), static_routing == 1);
    EXPECT_EQ(Object("20", 3, "GW1").has_value(), static_routing == 1);
    // A cdma record whose carrier text has no semicolon is expected to be filed under Sub Id 1.
    EXPECT_TRUE(Object("31000", 1, "GW1").has_value());  // cdma without semicolon: Sub Id 1
    EXPECT_FALSE(Object("26", 1, "GW1").has_value());
    EXPECT_FALSE(Object("26209", 1, "GW1").has_value());
    server->stop();
    server.reset();
  }
}

// An unknown serial gets gateway id 0, maximum 32, reduction 100, group 1 and customer 1.
// Reporting 40 free channels makes permitted 32, while free stays 40.
TEST_F(ChannelServerTest, GatewayMissingInTheDatabaseUsesDefaults) {
  Start();
  Deliver(
      DatagramBuilder("QSN-UNKNOWN", kChannelReport).channel("gsm", "26201;1", 40, 40, 0).build());
  const auto object = Object("26201", 1, "QSN-UNKNOWN");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->gateway_id, 0u);
  EXPECT_EQ(object->maximum, 32);
  EXPECT_EQ(object->reduction, 100.0);
  EXPECT_EQ(object->group_id, 1u);
  EXPECT_EQ(object->customer_id, 1u);
  EXPECT_EQ(object->free, 40);  // the maximum alone does not cap free
  EXPECT_EQ(object->permitted, 32);
}

// With 10 channels and reduction 50 %, permitted is 10 × 0.5 = 5. Subtracting the 3 active
// channels leaves free at 5 − 3 = 2, below the reported 7.
TEST_F(ChannelServerTest, ReductionFromTheDatabaseRow) {
  AddGateway("QSNGW2", 32, 50.0);
  Start();
  Deliver(DatagramBuilder("GW2", kChannelReport).channel("gsm", "26201;1", 10, 7, 3).build());
  const auto object = Object("26201", 1, "GW2");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->permitted, 5);
  EXPECT_EQ(object->free, 2);
}

// The carriers rows give Sub Id 3 prefix priority 1 and Sub Id 4 priority 2. A record for LAIN 41
// reports 5 active channels for the whole gateway. On the next report these 5 are taken in
// priority order: Sub Id 3 loses all 3 free (3 → 0), and Sub Id 4 loses the remaining 2 (4 → 2).
TEST_F(ChannelServerTest, GatewayWideActiveIsDeductedInSubIdPriorityOrder) {
  AddGateway("QSNGW1");
  database->exec(
      "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId) VALUES "
      "(1, 'a', '26201', 3), (2, 'b', '26201', 4)");
  database->exec(
      "INSERT INTO carrierprefix (CarrierId, Prefix, Priority) VALUES (1, '4915', 1), "
      "(2, '4916', 2)");
  Start();
  const auto report = DatagramBuilder("GW1", kChannelReport)
                          .channel("gsm", "26201;3", 8, 3, 5)
                          .channel("gsm", "26201;4", 8, 4, 4)
                          .build();
  Deliver(report);
  Deliver(DatagramBuilder("GW1", kChannelReport).channel("gsm", "41", 0, 0, 5).build());
  EXPECT_EQ(Object("26201", 3, "GW1")->free, 3);  // takes effect at the next channel record
  Deliver(report);
  EXPECT_EQ(Object("26201", 3, "GW1")->free, 0);
  EXPECT_EQ(Object("26201", 4, "GW1")->free, 2);
  EXPECT_EQ(CountLog("free:[0], active:[5], LAIN:[41]"), 1);
}

TEST_F(ChannelServerTest, ProxyPrefixNamesTheGatewayAddress) {
  // The proxy setting comes from the settings store, not from settings, so it must be set before
  // Start builds the server.
  store.setInt(app::kSettingsSection, "UseChannelInfoProxy", 1);
  Start();
  // With the proxy prefix, the address carried inside the datagram is recorded instead of the
  // loopback sender, both in the carrier's gateway object and in the known-gateway list.
  SendUdp({DatagramBuilder("GW9", kChannelReport)
               .channel("gsm", "26201;1", 4, 4, 0)
               .buildProxied(0x0A000105, 57000)});
  EXPECT_EQ(Object("26201", 1, "GW9")->ip_address, "10.0.1.5");
  EXPECT_EQ(server->knownGateways().Find("GW9")->ip_address, "10.0.1.5");
}

// The datagram is cut by 10 bytes inside its second record. The whole datagram is dropped,
// including the intact first record, and one error line naming the sender is written.
TEST_F(ChannelServerTest, ShortDatagramIsDroppedWithOneErrorLine) {
  Start();
  auto bytes = DatagramBuilder("GW1", kChannelReport)
                   .channel("gsm", "26201;1", 4, 4, 0)
                   .channel("gsm", "26202;1", 4, 4, 0)
                   .build();
  bytes.resize(bytes.size() - 10);
  SendUdp({bytes});
  EXPECT_EQ(CountLog("[ERR]"), 1);
  EXPECT_EQ(CountLog("datagram from 127.0.0.1:"), 1);
  EXPECT_EQ(server->knownGateways().size(), 0u);
  EXPECT_FALSE(Object("26201", 1, "GW1").has_value());
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(ChannelServerTest, TimeoutSweepIsStrict) {
  // For each of the three timeout settings, the expected effective timeout is 120 s. At exactly
  // 120 s of silence the gateway is kept, and at 121 s it is removed with a down event and an
  // alarm. Its carrier stays in the model, and a later report counts as a new appearance.
  for (const int timeout : {0, 60, 2}) {
    SCOPED_TRACE(timeout);
    settings.NoChannelInfoTimeout = timeout;
    // SendMail is switched on because the expected events include the Gateway Down alarm.
    settings.SendMail = 1;
    Start();
    Deliver(DatagramBuilder("GW1", kChannelReport).channel("gsm", "26201;1", 4, 4, 0).build());
    events.Take();
    clock.advance(std::chrono::seconds(120));  // exactly the timeout: stays
    RunOnThread([&] { server->TimeoutSweep(); });
    EXPECT_TRUE(events.Take().empty());
    EXPECT_TRUE(Object("26201", 1, "GW1").has_value());
    clock.advance(std::chrono::seconds(1));
    RunOnThread([&] { server->TimeoutSweep(); });
    EXPECT_EQ(events.Take(),
              (std::vector<std::string>{"down GW1", "alarm Gateway Down | GW1 | 10.1.2.3"}));
    EXPECT_FALSE(Object("26201", 1, "GW1").has_value());
    EXPECT_EQ(server->knownGateways().size(), 0u);
    {
      std::lock_guard lock(model.mutex());
      EXPECT_NE(model.FindCarrier("26201", 1), nullptr);  // carriers stay
    }
    EXPECT_GE(CountLog("[Detail] Removing GW <10.1.2.3> after channel info time out"), 1);
    // Reporting again is a new gateway.
    Deliver(DatagramBuilder("GW1", kChannelReport).channel("gsm", "26201;1", 4, 4, 0).build());
    EXPECT_EQ(events.Take().front(), "appeared GW1");
    server->stop();
    server.reset();
  }
}

// With MaxUnknownGateways 2, FAKE1 and FAKE2 are kept and FAKE3 and FAKE4 are dropped. GW1 has a
// database row and is kept anyway, and the repeated FAKE1 is already known, which gives 3
// gateways. The drop line is written at most once a minute. After 61 s, FAKE5 produces a line that
// counts FAKE4 and FAKE5 as 2 drops.
TEST_F(ChannelServerTest, UnknownGatewaysAreBoundedAndFreedByTheSweep) {
  settings.MaxUnknownGateways = 2;
  AddGateway("QSNGW1");
  Start();
  const auto report = [&](const char* serial) {
    Deliver(DatagramBuilder(serial, kChannelReport).channel("gsm", "26201;1", 4, 4, 0).build());
  };
  for (const char* serial : {"FAKE1", "FAKE2", "FAKE3", "FAKE4", "GW1", "FAKE1"}) {
    report(serial);
  }
  // Two serials without a gateways row are kept; a gateway of the table always is.
  std::vector<std::string> appeared;
  for (const std::string& line : events.Take()) {
    if (line.starts_with("appeared")) {
      appeared.push_back(line);
    }
  }
  EXPECT_EQ(appeared,
            (std::vector<std::string>{"appeared FAKE1", "appeared FAKE2", "appeared GW1"}));
  EXPECT_EQ(server->knownGateways().size(), 3u);
  EXPECT_FALSE(Object("26201", 1, "FAKE3").has_value());
  EXPECT_EQ(CountLog("unknown gateways dropped"), 1);  // one line a minute
  clock.advance(std::chrono::seconds(61));
  report("FAKE5");
  EXPECT_EQ(CountLog("[ERR] CUdpChannelInfoServer::OnDatagram: 2 datagram(s) of unknown gateways "
                     "dropped, the latest of <FAKE5> from 10.1.2.3: 2 gateways without a "
                     "database row are kept (MaxUnknownGateways)"),
            1);

  // The sweep frees the silent gateways' objects, which makes room again.
  clock.advance(std::chrono::seconds(121));
  // After 121 s more of silence, the sweep frees every gateway object, and the freed space lets
  // FAKE5 appear.
  RunOnThread([&] { server->TimeoutSweep(); });
  {
    std::lock_guard lock(model.mutex());
    EXPECT_EQ(model.gatewayObjectCount(), 0u);
  }
  events.Take();
  report("FAKE5");
  EXPECT_EQ(events.Take().front(), "appeared FAKE5");
}

// Two gateways report an active count near 2^31 on one carrier: the counts are taken at
// the records' channels and the carrier's totals are a plain sum, not an overflow.
TEST_F(ChannelServerTest, HugeCountsNeitherOverflowNorExceedTheChannels) {
  // Each gateway reports 8 channels with 2 free and an active count near 2^31. Active is expected
  // to be limited to the 8 channels, so the carrier totals are 2 × 8 = 16 active and 2 × 2 = 4
  // free.
  Start();
  for (const char* serial : {"BIG1", "BIG2"}) {
    Deliver(DatagramBuilder(serial, kChannelReport)
                .channel("gsm", "26201;1", 8, 2, 0x7FFFFFF0)
                .build());
  }
  EXPECT_EQ(Object("26201", 1, "BIG1")->active, 8);
  EXPECT_EQ(Object("26201", 1, "BIG2")->free, 2);
  std::lock_guard lock(model.mutex());
  const CLainRefreshObj totals = model.CarrierTotals("26201", 1);
  EXPECT_EQ(totals.active_total, 16);
  EXPECT_EQ(totals.free_total, 4);
}

// With MaxVoipProfiles 2, P1 and P2 appear, while P3 and P4 are dropped. Only the P3 drop is
// logged within that minute, and the repeated P1 is already known. After 182 s without reports the
// sweep frees both profiles, so P3 can appear.
TEST_F(ChannelServerTest, VoipProfilesAreBoundedAndFreedByTheSweep) {
  settings.MaxVoipProfiles = 2;
  Start();
  const auto report = [&](const char* profile) {
    Deliver(DatagramBuilder("GW1", kStatisticReport)
                .statistic("voip", profile, {.attempts = 1})
                .build());
  };
  for (const char* profile : {"P1", "P2", "P3", "P4", "P1"}) {
    report(profile);
  }
  std::vector<std::string> appeared;
  for (const std::string& line : events.Take()) {
    if (line.starts_with("profile")) {
      appeared.push_back(line);
    }
  }
  EXPECT_EQ(appeared, (std::vector<std::string>{"profile P1", "profile P2"}));
  EXPECT_EQ(CountLog("[ERR] CUdpChannelInfoServer::OnDatagram: 1 statistic record(s) of new VoIP "
                     "profiles dropped, the latest of <P3> from 10.1.2.3: 2 VoIP profiles are "
                     "kept (MaxVoipProfiles)"),
            1);  // one line a minute
  {
    std::lock_guard lock(model.mutex());
    EXPECT_EQ(model.voipProfiles().size(), 2u);
  }
  // Profiles whose gateways all fell silent are freed, which makes room again.
  clock.advance(std::chrono::seconds(182));
  RunOnThread([&] { server->TimeoutSweep(); });
  {
    std::lock_guard lock(model.mutex());
    EXPECT_TRUE(model.voipProfiles().empty());
  }
  report("P3");
  EXPECT_EQ(events.Take().back(), "profile P3");
}

// Of 200 malformed datagrams from one source, 3 lines are written in the first second. Another
// source still gets its own line. One second later, the next datagram writes a summary of the 200
// − 3 = 197 suppressed lines plus its own fourth line.
TEST_F(ChannelServerTest, MalformedDatagramFloodIsLoggedAFewTimesASecondPerSource) {
  Start();
  auto short_datagram =
      DatagramBuilder("GW1", kChannelReport).channel("gsm", "26201;1", 4, 4, 0).build();
  short_datagram.resize(short_datagram.size() - 4);
  for (int i = 0; i < 200; ++i) {
    Deliver(short_datagram);
  }
  Deliver(short_datagram, "10.7.7.7");  // another source still gets its line
  EXPECT_EQ(CountLog("datagram from 10.1.2.3:"), 3);
  EXPECT_EQ(CountLog("datagram from 10.7.7.7:"), 1);
  EXPECT_EQ(CountLog("suppressed"), 0);

  clock.advance(std::chrono::seconds(1));
  Deliver(short_datagram);
  EXPECT_EQ(CountLog("[ERR] CUdpChannelInfoServer::OnDatagram: 197 further line(s) about "
                     "malformed datagrams from 10.1.2.3 suppressed"),
            1);
  EXPECT_EQ(CountLog("datagram from 10.1.2.3:"), 4);
}

// The serial carries CR and LF. The debug line is expected to show them as \x0d\x0a, and no log
// line may contain a raw CR or LF.
TEST_F(ChannelServerTest, ControlCharactersOfWireTextsAreEscapedInTheLog) {
  Start();
  Deliver(DatagramBuilder("GW\r\n1", kChannelReport).channel("gsm", "26201;1", 4, 4, 0).build());
  const auto lines = LogLines();
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& text) {
    return text.find("[DBG] GW Channel Info: GW\\x0d\\x0a1, ") != std::string::npos;
  });
  ASSERT_NE(line, lines.end());
  for (const std::string& text : lines) {
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
}

// ---- Thresholds --------------------------------------------------------------------------

class ThresholdTest : public ChannelServerTest {
 protected:
  // Returns early when the base SetUp skipped the test, since there is then no database to insert
  // into.
  void SetUp() override {
    ChannelServerTest::SetUp();
    if (!server_) {
      return;
    }
    AddGateway("QSNGW1");
    settings.EnableThresholdCheck = 1;
    settings.SendMail = 1;
  }

  // 60 samples at the given per-sample rates after the current totals.
  void Window(std::uint32_t attempts, std::uint32_t unconnected, std::uint32_t seconds,
              int samples = 61) {
    // Each datagram carries cumulative totals, so every call raises totals_ by the given
    // per-sample amounts and delivers the new sums. A following Window continues from where the
    // last one stopped.
    for (int i = 0; i < samples; ++i) {
      totals_.attempts += attempts;
      totals_.unconnected_first += unconnected;
      totals_.seconds += seconds;
      Deliver(
          DatagramBuilder("GW1", kStatisticReport).statistic("gsm", "26201;1", totals_).build());
    }
  }
  StatisticValues totals_;
};

// 100 attempts with 65 unconnected give ASR 35 %, and 35 × 300 seconds over 35 connected calls
// give ACD 300 s = 5 minutes. The channel report is followed by 3601 s, so the gateway is eligible
// for the check. The expected result is a reduction to 50 %, permitted 10 × 0.5 = 5, and an alarm.
// The next window raises ASR to 40 % with ACD still at 5 minutes, and this restores 100 % and all
// 10 free channels.
TEST_F(ThresholdTest, ReduceAtLowAsrAndRestoreWhenHighEnough) {
  settings.ActivateAsrThresholdReduce = 1;
  settings.ActivateAcdThresholdReduce = 1;
  Start();
  Deliver(DatagramBuilder("GW1", kChannelReport).channel("gsm", "26201;1", 10, 10, 0).build());
  clock.advance(std::chrono::seconds(3601));
  events.Take();
  Window(100, 65, 35 * 300);  // ASR 35 %, ACD 5 minutes
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"view GW1", "reduce GW1 50",
                                      "alarm Reduced channels of GW. Low ASR | GW1 | 10.1.2.3"}));
  EXPECT_EQ(events.views.back().permitted_total, 5);
  EXPECT_EQ(Object("26201", 1, "GW1")->reduction, 50.0);
  EXPECT_EQ(CountLog("[DBG] Going to reduce channels of GW <GW1>. Low ASR <35.00%>"), 1);
  EXPECT_EQ(CountLog("[DBG] Sending email : GW: GW1 (10.1.2.3), value:[35.00], Low ASR"), 1);

  Window(100, 60, 40 * 300, 60);  // ASR climbs to 40 %, ACD stays at 5 minutes
  const auto lines = events.Take();
  ASSERT_FALSE(lines.empty());
  // The restore event is expected second to last among the lines from this window, not last.
  EXPECT_EQ(lines[lines.size() - 2], "restore GW1");
  EXPECT_EQ(Object("26201", 1, "GW1")->reduction, 100.0);
  EXPECT_EQ(Object("26201", 1, "GW1")->free, 10);
  EXPECT_EQ(CountLog("ASR <40.00%> and/or ACD <5.00> high enough again"), 1);
}

// The window has ASR 10 %, from 100 attempts and 90 unconnected. With ThresholdFromOneHour 1, the
// gateway is flagged bad only after 3601 s, not after 20 minutes. With 0, it is flagged after 1801
// s, not after 20 minutes.
TEST_F(ThresholdTest, EligibleOnlyAfterTheReferenceWindow) {
  settings.ActivateAsrThreshold = 1;
  for (const auto& [from_one_hour, wait, excluded] :
       {std::tuple{1, 20 * 60, false}, std::tuple{1, 3601, true}, std::tuple{0, 20 * 60, false},
        std::tuple{0, 1801, true}}) {
    SCOPED_TRACE(std::to_string(from_one_hour) + "/" + std::to_string(wait));
    settings.ThresholdFromOneHour = from_one_hour;
    totals_ = {};
    Start();
    Deliver(DatagramBuilder("GW1", kChannelReport).channel("gsm", "26201;1", 10, 10, 0).build());
    clock.advance(std::chrono::seconds(wait));
    events.Take();
    Window(100, 90, 100);  // ASR 10 %
    const auto lines = events.Take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "bad GW1") > 0, excluded);
    server->stop();
    server.reset();
  }
}

// The same low-ASR window as the reduce test produces no event at all once the gateway is marked
// excluded, and its reduction stays at 100.
TEST_F(ThresholdTest, OperatorExcludedGatewayIsNotReduced) {
  settings.ActivateAsrThresholdReduce = 1;
  Start();
  Deliver(DatagramBuilder("GW1", kChannelReport).channel("gsm", "26201;1", 10, 10, 0).build());
  server->knownGateways().SetExcluded("GW1", true);
  clock.advance(std::chrono::seconds(3601));
  events.Take();
  Window(100, 65, 35 * 300);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(Object("26201", 1, "GW1")->reduction, 100.0);
}

// The statistic report alone is expected to make GW1 appear before its profile. Delivering the
// same report twice adds neither a second event nor a second gateway entry on the profile.
TEST_F(ThresholdTest, VoipProfileAppearsOnce) {
  Start();
  const auto voip = DatagramBuilder("GW1", kStatisticReport)
                        .statistic("voip", "Profile1", {.attempts = 5})
                        .build();
  Deliver(voip);
  Deliver(voip);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"appeared GW1", "profile Profile1"}));
  std::lock_guard lock(model.mutex());
  const CVoIPProfileObj* profile = model.FindVoipProfile("Profile1");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->gateways.size(), 1u);
}

}  // namespace
}  // namespace cv::channels
