// The routing decision with captured requests: gateway answers through a stand-in
// selection, customer routing, the routing-rules hook, the rejects of the lookup, and
// static routing with its header lines.
#include <map>
#include <set>

#include "RoutingHarness.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/RejectReasons.h"

namespace cv::routing::test {
namespace {

// FakeRules ignores its other arguments. When rewritten is set it overwrites the number, and it
// returns outcome.
class FakeRules final : public IRoutingRules {
 public:
  void InitExtRoutingRules() override {}
  bool loaded() const override { return true; }
  SRuleOutcome HandleExtRoutingRules(std::string_view, std::uint32_t, std::string& number,
                                     const RoutingRequest&) override {
    if (!rewritten.empty()) {
      number = rewritten;
    }
    return outcome;
  }
  SRuleOutcome outcome;
  std::string rewritten;
};

class RouteCallTest : public RoutingHarness {
 protected:
  void SetUp() override {
    RoutingHarness::SetUp();
    if (IsSkipped()) {
      return;
    }
    // Both carriers share prefix 49151 with priorities 1 and 2. Only carrier 1 (LAIN 26201) puts
    // its LAIN in front of the number.
    routing_db->exec(
        "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, "
        "PrecedeNumberWithLAIN) VALUES (1, 'Telekom', '26201', 1, 1), (2, 'Other', '26209', 1, "
        "0)");
    routing_db->exec(
        "INSERT INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId) VALUES (1, '49151', 1, "
        "1), (2, '49151', 2, 1)");
    // Routing asks the FakeSelector for gateways. While selector.chosen is unset, no gateway is
    // found.
    gateway_selector = &selector;
  }

  FakeSelector selector;
};

TEST_F(RouteCallTest, GatewayAnswerComposesNumberTargetAndCounters) {
  selector.chosen = SSelectedGateway{.ip_address = "10.0.0.5",
                                     .lain = "26201",
                                     .sub_id = 1,
                                     .serial_number = "QSN0042",
                                     .label = "Gateway"};
  ASSERT_TRUE(StartThread());
  const auto plain = Route("4915112345");
  EXPECT_TRUE(plain->redirected);
  EXPECT_EQ(plain->target, "10.0.0.5");
  // The LAIN 26201 is put in front of the called number 4915112345.
  EXPECT_EQ(plain->number,
            "2620149151"
            "12345");  // PrecedeNumberWithLAIN
  // The gateway id shows as "0042", without the "QSN" part of the serial number.
  EXPECT_EQ(plain->gateway_id, "0042");
  // The carrier text is LAIN and sub id, joined with ";".
  EXPECT_EQ(plain->carrier_text, "26201;1");
  EXPECT_EQ(plain->label, "Gateway");
  EXPECT_TRUE(Logged("[DBG] Selected GW [10.0.0.5], SubId [1]"));
  EXPECT_TRUE(Logged("redirected to 10.0.0.5[262014915112345] CvnId:[1]"));
  // The active call is keyed by the session id handed out (CvnId 1).
  const auto call = active_calls.take(1);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->calling_number, "4930111");

  // A response address of the gateway is the target; the session counter moved on.
  selector.chosen->response_address = "10.0.0.99";
  const auto second = Route("4915112345", "4930111", "8");
  // The response address, when set, overrides ip_address as the target.
  EXPECT_EQ(second->target, "10.0.0.99");
  EXPECT_TRUE(Logged("CvnId:[2]"));

  EXPECT_EQ(Counters("QSN0042"), (std::vector<std::uint32_t>{2, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CallStatistics(),
            (std::vector<std::string>{"4930111|4915112345|262014915112345|10.0.0.5|",
                                      "4930111|4915112345|262014915112345|10.0.0.99|"}));
}

// The counters and the statistics save times leave the routing thread through its counter
// sink: the routed call that triggers a save (under the channel-model lock) writes no
// settings itself.
TEST_F(RouteCallTest, SaveTimesAndCountersGoThroughTheCounterSink) {
  class RecordingCounterSink final : public ICounterSink {
   public:
    void write(std::string_view key, std::int32_t value) override {
      std::lock_guard lock(mutex);
      written[std::string(key)] = value;
    }
    void flush() override {}
    std::mutex mutex;
    std::map<std::string, std::int32_t> written;  // guarded by mutex
  } sink;
  // The sink is set before StartThread, so the thread takes it from the start.
  counter_sink = &sink;
  selector.chosen = SSelectedGateway{
      .ip_address = "10.0.0.5", .lain = "26201", .sub_id = 1, .serial_number = "QSN0042"};
  ASSERT_TRUE(StartThread());
  Route("4915112345");  // the first count saves at once (last save 1)
  {
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.written["LastCallStatisticSave"],
              static_cast<std::int32_t>(clock.secondsSinceEpoch()));
  }
  // The save time went only to the sink; the store never received it.
  EXPECT_FALSE(store.contains("Settings", "LastCallStatisticSave"));

  thread->stop();
  // The stop writes the session counter, which stands at 2 after one call, through the sink.
  EXPECT_EQ(sink.written["CvnSessionId"], 2);
  EXPECT_FALSE(store.contains("Settings", "LastCallStatisticSave"));
  EXPECT_EQ(store.getInt("Settings", "CvnSessionId", 0), 1);  // the start's own default
}

// The session counter is saved every 25 ids. After a hard stop (kill -9) the file holds the
// last periodic save; the ids handed out since must not come again, nor after a second hard
// stop right after the start.
TEST_F(RouteCallTest, SessionIdsAreNotHandedOutAgainAfterAHardStop) {
  selector.chosen = SSelectedGateway{
      .ip_address = "10.0.0.5", .lain = "26201", .sub_id = 1, .serial_number = "QSN0042"};
  ASSERT_TRUE(StartThread());
  std::set<std::uint32_t> handed_out;
  for (int call = 0; call < 30; ++call) {
    const auto request =
        Route("49151" + std::to_string(10000 + call), "4930111", std::to_string(call));
    ASSERT_TRUE(request->redirected);
    handed_out.insert(request->session_id);
  }
  ASSERT_EQ(handed_out.size(), 30u);
  // The counter is stored every 25 ids. After 30 calls the stored value is 25, although ids 1 to
  // 30 were handed out.
  const std::int32_t saved = StoredSoon("CvnSessionId", 25);
  ASSERT_EQ(saved, 25);

  StopThread();
  store.setInt("Settings", "CvnSessionId", saved);  // what the kill left in the file
  ASSERT_TRUE(StartThread());
  // On start the counter moves 25 past its stored value and is saved at once. A second hard stop
  // would therefore leave 50, and the start after it would begin at 75.
  EXPECT_EQ(store.getInt("Settings", "CvnSessionId", 0), 50);  // saved before any answer
  const auto after = Route("4915112345", "4930111", "99");
  ASSERT_TRUE(after->redirected);
  // The first id after the restart is 50, above every id handed out before the kill.
  EXPECT_EQ(after->session_id, 50u);
  EXPECT_FALSE(handed_out.contains(after->session_id));
}

TEST_F(RouteCallTest, LookupRejectsAreCachedCountedAndRecorded) {
  ASSERT_TRUE(StartThread());
  struct Case {
    const char* called;
    int reason;
    const char* statistics;
  } cases[] = {
      {"4915112345", kNoFreeChannel, "No channel available"},
      {"4399999", kUnknownCarrier, "Unknown LAIN"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.called);
    // 4915112345 matches prefix 49151, but the selector finds no gateway, so the reason is no
    // channel. 4399999 matches no prefix, so the reason is unknown carrier.
    const auto request = Route(c.called, "4930111", std::to_string(++id));
    EXPECT_EQ(request->reason, c.reason);
    EXPECT_EQ(request->label, "CvnRej");
    // The same request again within the window is answered from the cache.
    const auto repeat = Route(c.called, "4930111", std::to_string(id));
    EXPECT_EQ(repeat->reason, c.reason);
  }
  // The stand-in selection was asked once per carrier row.
  EXPECT_EQ(selector.calls.size(), 2u);
  // Two attempts, not four: repeats answered from the cache are not counted. The same holds for
  // the statistics rows.
  EXPECT_EQ(Counters("X"), (std::vector<std::uint32_t>{2, 0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(CallStatistics(),
            (std::vector<std::string>{"4930111|4915112345|4915112345||No channel available",
                                      "4930111|4399999|4399999||Unknown LAIN"}));
  EXPECT_TRUE(Logged("Reason: No channel available.; Label: CvnRej"));
}

TEST_F(RouteCallTest, CustomerRoutingTriesOwnCustomerThenPriorityOrder) {
  routing_db->exec(
      "INSERT INTO customer (CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, "
      "PriorityOrder) VALUES (5, 'Five', '491', 2, '7,9'), (7, 'Seven', '777', 1, '')");
  settings.EnableCustomerPrefixRouting = 1;
  ASSERT_TRUE(StartThread());
  {
    std::lock_guard lock(model.mutex());
    ASSERT_EQ(model.customers().count(5), 1u);
    EXPECT_EQ(model.customers()[5].PriorityOrder, "7,9");
  }
  const auto none = Route("4915112345");
  EXPECT_EQ(none->reason, kNoFreeChannel);
  // The customer owning the prefix is asked first, then those in its PriorityOrder, in that order.
  EXPECT_EQ(selector.calls, (std::vector<std::pair<std::uint32_t, int>>{{5, 1}, {7, 2}, {9, 3}}));

  selector.calls.clear();
  selector.chosen = SSelectedGateway{.ip_address = "10.0.0.7", .lain = "26209", .sub_id = 1};
  // The selector now returns its gateway only for customer 7, so trying stops after two calls.
  selector.choose_for = 7;
  const auto overlap = Route("4915112345", "4930111", "2");
  EXPECT_EQ(overlap->target, "10.0.0.7");
  EXPECT_EQ(overlap->number, "4915112345");  // 26209 does not precede the number
  EXPECT_EQ(selector.calls.size(), 2u);

  // No customer prefix matches 4399999.
  const auto unknown = Route("4399999", "4930111", "3");
  EXPECT_EQ(unknown->reason, kUnknownCustomerPrefix);
  EXPECT_TRUE(Logged("Reason: Unknown customer prefix. ; Label: CvnRej"));
}

TEST_F(RouteCallTest, RoutingRulesOutcomes) {
  FakeRules rules;
  routing_rules = &rules;
  ASSERT_TRUE(StartThread());
  struct Case {
    SRuleOutcome outcome;
    std::string rewritten;
    int reason;  // -1: redirected
    const char* label;
    const char* log;
  } cases[] = {
      {{19, true, "", 0},
       "",
       kTemporarilyUnavailable,
       "Scripting",
       "script matched but translation failed{:4915112345}"},
      {{4, true, "", 0},
       "",
       kNoFreeChannel,
       "Scripting",
       "script matched but no channel available{:4915112345}"},
      {{18, true, "", 0},
       "",
       kNotFound,
       "Scripting",
       "script matched but no gateway/simcard available"},
      {{18, false, "", 0},
       "",
       kNoFreeChannel,
       "CvnRej",
       "script not matched: iRret = 18, continuing with default routing"},
      {{0, true, "10.9.9.1", 1}, "0049151@10.9.9.9", -1, "Gateway", "external entity"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    rules.outcome = c.outcome;
    rules.rewritten = c.rewritten;
    const auto request = Route("4915112345", "4930111", std::to_string(++id));
    // Every outcome produces exactly one answer to the request.
    EXPECT_EQ(request->answers, 1);
    if (c.reason < 0) {
      EXPECT_TRUE(request->redirected);
      EXPECT_EQ(request->target, "10.9.9.9");  // the part after "@" wins
      EXPECT_EQ(request->number, "0049151");
    } else {
      EXPECT_EQ(request->reason, c.reason);
    }
    EXPECT_EQ(request->label, c.label);
    EXPECT_TRUE(Logged(c.log));
  }
  const auto rows = CallStatistics();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "4930111|4915112345|4915112345||Scripting failed");
}

// ---- Static routing --------------------------------------------------------------------

class StaticRouteTest : public RoutingHarness {
 protected:
  void SetUp() override {
    RoutingHarness::SetUp();
    if (IsSkipped()) {
      return;
    }
    ostra_db->exec(
        "INSERT INTO simcards (SIMId, IMSI, OwnNumber) VALUES (9, '262034100000009', "
        "'+491763340009'), (21, '262014100000021', '+491511240021'), (22, '262024100000022', "
        "'+491724540022')");
    ostra_db->exec(
        "INSERT INTO gateways (GatewayId, IPAddr, SerialNumber, gwstatus) VALUES (3, "
        "'127.0.0.13', 'QSN0003', 0), (6, '127.0.0.16', 'QSN0006', 0)");
    ostra_db->exec("INSERT INTO ctrls (SIMId, GWId) VALUES (9, 3), (21, 6), (22, 6)");
    ostra_db->exec(
        "INSERT INTO dispatcher (Id, ExternalCallerSIMId, OwnNumber, AnnouncementPIN) VALUES (1, "
        "9, '+493012345678', '4711')");
    ostra_db->exec("INSERT INTO agent (Id, OwnNumber) VALUES (1, '+4916099887766')");
    ostra_db->exec(
        "INSERT INTO callroutes (DispatcherSIMId, AgentSIMId, DispatcherId, AgentId, "
        "AgentRestrictUnknown) VALUES (21, 22, 1, 1, 0)");
    settings.StaticRouting = 1;
  }
};

TEST_F(StaticRouteTest, DispatcherAndAgentRules) {
  ASSERT_TRUE(StartThread());
  EXPECT_EQ(RadiusPort(), 0u);  // no RADIUS socket in static routing mode
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* calling;
    const char* called;
    const char* target;  // nullptr: rejected
    const char* number;
    Lines lines;
    const char* label;
  } cases[] = {
      {"dispatcher to agent", "00493012345678", "00491511240021", "127.0.0.16", "+4916099887766",
       Lines{"X-KARVO-Announcement-PIN: 4711", "X-KARVO-Announcement-Menu: true",
             "X-KARVO-Use-SIM: 262024100000022", "X-KARVO-Use-OAD: +491724540022"},
       "StaticRoute"},
      {"agent to dispatcher", "+4916099887766", "+491724540022", "127.0.0.16", "+493012345678",
       Lines{"X-KARVO-Redirect-On-Failure: 262014100000021@VMRecord",
             "X-KARVO-Use-SIM: 262014100000021", "X-KARVO-Use-OAD: +491511240021"},
       "StaticRoute"},
      {"unknown caller of the agent SIM", "+4940555", "+491724540022", "127.0.0.13",
       "+493012345678", Lines{"X-KARVO-Use-SIM: 262034100000009", "X-KARVO-Use-OAD: +491763340009"},
       "StaticRoute"},
      {"stranger to dispatcher SIM", "+4940555", "+491511240021", nullptr, "", {}, "NotAllowed"},
      {"no route", "+4940555", "+4940666", nullptr, "", {}, "RouteNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = Route(c.called, c.calling);
    ASSERT_EQ(request->answers, 1);
    EXPECT_EQ(request->label, c.label);
    if (c.target == nullptr) {
      // Both rejects use reason kNotFound and differ only in their label.
      EXPECT_EQ(request->reason, kNotFound);
      continue;
    }
    EXPECT_TRUE(request->redirected);
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->number, c.number);
    EXPECT_EQ(request->header_lines, c.lines);
  }
  EXPECT_TRUE(Logged("[ERR] +4940555 is not allowed to call +491511240021. Rejecting call"));
  // Only the two routes through gateway 6 count under QSN0006.
  EXPECT_EQ(Counters("QSN0006"), (std::vector<std::uint32_t>{2, 2, 0, 0, 0, 0, 0}));
  // Static routes neither use the answer cache nor move the session counter.
  std::uint32_t session = 0;
  RunOnThread([&] {
    session = thread->sessionCounter();
    EXPECT_TRUE(thread->answerCache().empty());
  });
  // The session counter is still at its starting value of 1.
  EXPECT_EQ(session, 1u);
  const auto rows = CallStatistics();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "00493012345678|00491511240021|+4916099887766|127.0.0.16|");
  // The statistics row keeps the called number unchanged and records the reject text.
  EXPECT_EQ(rows[3], "+4940555|+491511240021|+491511240021||OAD is not allowed to call this DAD");
}

TEST_F(StaticRouteTest, RestrictedAgentAndOfflineSims) {
  // With the agent restriction on, an unknown caller's call to the agent SIM is rejected.
  ostra_db->exec("UPDATE callroutes SET AgentRestrictUnknown = 1");
  // SIM 22 is no longer in any gateway port.
  ostra_db->exec("DELETE FROM ctrls WHERE SIMId = 22");
  ASSERT_TRUE(StartThread());
  const auto restricted = Route("+491724540022", "+4940555");
  EXPECT_EQ(restricted->label, "NotAllowed");
  EXPECT_TRUE(Logged("(agent caller restriction enabled). Rejecting call"));

  // The agent SIM is not in a port: the first gateway in the list gets the call.
  const auto offline = Route("+491511240021", "+493012345678");
  EXPECT_EQ(offline->target, "127.0.0.13");
  // Here the gateway id is the full serial number, including "QSN".
  EXPECT_EQ(offline->gateway_id, "QSN0003");
  EXPECT_TRUE(Logged("[DBG] Destination SIM (id=22) is not online, forwarding call"));

  // With every gateway's gwstatus set to 1, the call is rejected as temporarily unavailable.
  ostra_db->exec("UPDATE gateways SET gwstatus = 1");
  const auto unavailable = Route("+491511240021", "+493012345678");
  EXPECT_EQ(unavailable->reason, kTemporarilyUnavailable);
  EXPECT_EQ(unavailable->label, "TemporarilyUnavailable");
}

}  // namespace
}  // namespace cv::routing::test
