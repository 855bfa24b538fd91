#include "service/routing/GatewaySelection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "service/routing/BlockedGateways.h"

namespace cv::routing {
namespace {

using channels::CGWObj;

// Seconds since 1970 of 14 November 2023 at the given UTC time of day (tests run in UTC).
constexpr std::int64_t kDay = 1'699'920'000;  // 2023-11-14 00:00:00 UTC
constexpr std::int64_t At(int hour, int minute = 0) { return kDay + hour * 3600 + minute * 60; }

// ---- Priority order and arithmetic ----------------------------------------------------

TEST(PriorityOrder, ParsesCriteriaRanksAndAcdDirection) {
  constexpr int kNo = SPriorityOrder::kUnused;
  struct Case {
    const char* text;
    int asr, acd, rssi;
    bool ascending;
    int last;
  };
  const Case cases[] = {
      {"", kNo, kNo, kNo, false, -1},
      {"asr2 DESC", 0, kNo, kNo, false, 0},
      {"asr2 DESC, acd ASC, rssi DESC", 0, 1, 2, true, 2},
      {"acd ASC, asr2 DESC", 1, 0, kNo, true, 1},
      {"rssi DESC, acd DESC", kNo, 1, 0, false, 1},
      {"acd   ASC", kNo, 0, kNo, true, 0},
      {"rssi DESC, asr2 DESC, acd", 1, 2, 0, false, 2},
      {"ASR2 DESC", kNo, kNo, kNo, false, -1},  // the dialog writes the words in lower case
  };
  for (const Case& c : cases) {
    const SPriorityOrder order = ParsePriorityOrder(c.text);
    EXPECT_EQ(order.asr_rank, c.asr) << c.text;
    EXPECT_EQ(order.acd_rank, c.acd) << c.text;
    EXPECT_EQ(order.rssi_rank, c.rssi) << c.text;
    EXPECT_EQ(order.acd_ascending, c.ascending) << c.text;
    EXPECT_EQ(order.last_rank, c.last) << c.text;
    EXPECT_EQ(order.advancedPossible(), c.last >= 0) << c.text;
  }
}

TEST(GatewaySelectionArithmetic, ChannelShareAndScores) {
  struct Case {
    std::int32_t count, permitted;
    std::uint32_t share;
  };
  const Case cases[] = {{3, 4, 75}, {2, 4, 50}, {5, 4, 100}, {0, 4, 0},
                        {1, 0, 0},  {1, 3, 33}, {2, 3, 66},  {-2, 4, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ChannelShare(c.count, c.permitted), c.share) << c.count << "/" << c.permitted;
  }
  CGWObj gateway;
  gateway.free = 3;
  gateway.permitted = 4;
  gateway.extra_channels = 2;
  EXPECT_EQ(FreeChannelScore(gateway, 1), 75);
  EXPECT_EQ(FreeChannelScore(gateway, 0), 3);
  EXPECT_EQ(ExtraChannelScore(gateway, 1), 50);
  EXPECT_EQ(ExtraChannelScore(gateway, 0), 2);
  gateway.free = -1;
  EXPECT_EQ(FreeChannelScore(gateway, 0), 0);
}

TEST(GatewaySelectionArithmetic, QualityClasses) {
  const SGatewaySelectionSettings settings;  // minimum 6 calls, ACD 0..6, RSSI 2/7/11/31
  struct Case {
    bool full;
    std::uint32_t calls;
    double asr, acd;
    int asr_class;
    double acd_ascending, acd_descending;
  };
  const Case cases[] = {
      {false, 100, 45.0, 300.0, 9, 0, 1},  // window not full: no statistics
      {true, 6, 0.0, 0.0, 9, 0, 1},        // few calls and zero figures: no statistics
      {true, 6, 45.0, 300.0, 4, 0, 0},     // few calls but figures: classified
      {true, 7, 0.0, 0.0, 0, 0, 0},        // enough calls: a zero is a figure
      {true, 50, 10.0, 360.0, 0, 0, 0},    // 6 minutes: still the first band
      {true, 50, 10.5, 361.0, 1, 1, 1},   {true, 50, 100.0, 720.0, 9, 1, 1},
      {true, 50, 150.0, 60.0, 9, 0, 0},
  };
  for (const Case& c : cases) {
    const SQualityFigures figures{
        .window_full = c.full, .calls_in_window = c.calls, .asr = c.asr, .acd = c.acd};
    EXPECT_EQ(AsrClass(figures, settings), c.asr_class) << c.asr << " " << c.calls;
    EXPECT_EQ(AcdClass(figures, settings, true), c.acd_ascending) << c.acd << " " << c.calls;
    EXPECT_EQ(AcdClass(figures, settings, false), c.acd_descending) << c.acd << " " << c.calls;
  }
  struct RssiCase {
    std::int32_t level;
    std::optional<int> rssi_class;
  };
  const RssiCase rssi_cases[] = {{1, std::nullopt}, {2, 0},  {7, 0},  {8, 1},
                                 {11, 1},           {12, 2}, {31, 2}, {32, std::nullopt}};
  for (const RssiCase& c : rssi_cases) {
    EXPECT_EQ(RssiClass(c.level, settings), c.rssi_class) << c.level;
  }
}

class DailyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(DailyWindowTest, InsideDailyWindow) {
  struct Case {
    std::int64_t start, stop, now;
    bool inside;
  };
  // Start and stop carry other dates: only their time of day counts.
  const Case cases[] = {
      {At(8) - 40 * 86400, At(18) - 3 * 86400, At(19), false},
      {At(8), At(18), At(12), true},
      {At(8), At(18), At(8), true},
      {At(8), At(18), At(18), true},
      {At(8), At(18), At(7, 59), false},
      {At(22), At(6), At(3), true},  // over midnight: the early hours belong to the window
      {At(22), At(6), At(23), true},
      {At(22), At(6), At(12), false},
      {At(9), At(9), At(15), true},  // start equal to stop: the whole day
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InsideDailyWindow(c.now, c.start, c.stop), c.inside)
        << (c.start - kDay) / 3600 << "-" << (c.stop - kDay) / 3600 << " at "
        << (c.now - kDay) / 60;
  }
}

// ---- Selection on a model filled directly ----------------------------------------------

class GatewaySelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    log_queue_.attach([] {});
    previous_mask_ = app::LogMask();
    app::SetLogMask(app::kLogErrorBit | app::kLogDebugBit);
    settings.GeneralRoutingStrategy = 0;
    Reset();
  }
  void TearDown() override {
    std::vector<app::LogEntry> entries;
    log_queue_.detach(entries);
    app::SetLogMask(previous_mask_);
  }

  // A new selector with the current settings.
  void Reset() {
    selector = std::make_unique<CGatewaySelector>(
        settings, SGatewaySelectorLinks{.model = model,
                                        .customer_routing = customer_routing,
                                        .clock = clock,
                                        .logger = app::Logger(log_queue_)});
  }

  // A gateway object with 8 permitted channels on carrier LAIN:1, its own gateway id and
  // group 1; customer 1.
  CGWObj& Add(const std::string& serial, std::int32_t free, const std::string& lain = "26201") {
    channels::CLAINObj* carrier = model.FindCarrier(lain, 1);
    if (carrier == nullptr) {
      carrier = &model.AddCarrier("gsm", lain, 1);
    }
    auto gateway = std::make_unique<CGWObj>();
    gateway->serial_number = serial;
    gateway->ip_address = "10.0.0." + std::to_string(next_id_);
    gateway->lain = lain;
    gateway->sub_id = 1;
    gateway->gateway_id = next_id_++;
    gateway->channels = gateway->permitted = 8;
    gateway->free = gateway->free_as_reported = free;
    return model.AddGateway(*carrier, std::move(gateway));
  }

  std::optional<SSelectedGateway> Select(std::uint32_t customer_id = 1, int position = 1) {
    std::lock_guard lock(model.mutex());
    return selector->SelectGatewayForCarriers(blocked, carriers, groups, customer_id, position);
  }
  // The serial number chosen, "" for none.
  std::string Chosen(std::uint32_t customer_id = 1, int position = 1) {
    const auto chosen = Select(customer_id, position);
    return chosen ? chosen->serial_number : "";
  }
  std::vector<std::string> Choices(int count) {
    std::vector<std::string> serials;
    for (int i = 0; i < count; ++i) {
      serials.push_back(Chosen());
    }
    return serials;
  }

  bool Logged(std::string_view text) {
    std::vector<app::LogEntry> entries;
    log_queue_.takeAll(entries);
    for (auto& entry : entries) {
      lines_.push_back(std::move(entry.line));
    }
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  channels::ChannelModel model;
  test::BlockedGateways blocked;
  CustomerRoutingSwitch customer_routing;
  ManualClock clock{Clock::SystemTime(std::chrono::seconds(At(12)))};
  SGatewaySelectionSettings settings;
  std::unique_ptr<CGatewaySelector> selector;
  GroupMap groups{{1, "Gateway"}};
  std::vector<SCarrierPrefixInfo> carriers{{.LAIN = "26201", .SubId = 1, .Priority = 1}};

 private:
  app::LogQueue log_queue_;
  int previous_mask_ = 0;
  std::uint32_t next_id_ = 1;
  std::vector<std::string> lines_;
};

TEST_F(GatewaySelectionTest, BasicSelectionByScoreThenLeastRecentlySelected) {
  struct Case {
    const char* what;
    std::int32_t strategy;
    std::int32_t free_a, permitted_a;
    std::int64_t selected_a;  // 0: never selected
    std::int32_t free_b, permitted_b;
    std::int64_t selected_b;
    const char* expected;
  };
  const Case cases[] = {
      {"more free channels", 0, 3, 8, 0, 5, 8, 0, "B"},
      {"equal free: never selected wins", 0, 4, 8, At(11), 4, 8, 0, "B"},
      {"equal free: selected longer ago", 0, 4, 8, At(9), 4, 8, At(10), "A"},
      {"equal free, equal times: the first", 0, 4, 8, At(9), 4, 8, At(9), "A"},
      {"usage share over free count", 1, 3, 4, 0, 5, 10, 0, "A"},
      {"equal share: selected longer ago", 1, 2, 4, At(11), 4, 8, At(10), "B"},
      {"nothing free", 0, 0, 8, 0, 0, 8, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.GeneralRoutingStrategy = c.strategy;
    model.ClearGateways();
    Reset();
    CGWObj& a = Add("A", c.free_a);
    a.permitted = c.permitted_a;
    if (c.selected_a != 0) {
      a.last_selected = c.selected_a;
    }
    CGWObj& b = Add("B", c.free_b);
    b.permitted = c.permitted_b;
    if (c.selected_b != 0) {
      b.last_selected = c.selected_b;
    }
    EXPECT_EQ(Chosen(), c.expected);
  }
}

TEST_F(GatewaySelectionTest, BookingAndLogLines) {
  settings.GeneralRoutingStrategy = 1;
  Reset();
  CGWObj& a = Add("A", 3);
  a.permitted = 4;
  const auto chosen = Select();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->label, "Gateway");
  EXPECT_EQ(chosen->ip_address, a.ip_address);
  EXPECT_EQ(chosen->lain, "26201");
  EXPECT_EQ(a.free, 2);
  EXPECT_EQ(a.free_as_reported, 2);
  EXPECT_EQ(a.routed_calls, 1);
  EXPECT_EQ(a.last_selected, At(12));
  EXPECT_EQ(model.CallsInProgress(a.gateway_id), 1u);
  // 3 of 4 scored 75; after booking 2 of 4 is 50, shown as a usage of 50.
  EXPECT_TRUE(
      Logged("[DBG] GW from Group [1] selected only based on channel usage(current "
             "channel usage = 50%) : A, 10.0.0.1"));

  settings.GeneralRoutingStrategy = 0;
  Reset();
  EXPECT_EQ(Chosen(), "A");
  EXPECT_TRUE(
      Logged("[DBG] GW from Group [1] selected only based on free channels(current "
             "count = 1) : A, 10.0.0.1"));
}

TEST_F(GatewaySelectionTest, GroupsAndMaximumSimultaneousChannels) {
  CGWObj& full = Add("FULL", 10);
  full.maximum = 2;
  CGWObj& other_group = Add("GROUP7", 9);
  other_group.group_id = 7;
  Add("SMALL", 1);
  model.CallCounters(full.gateway_id)->calls_in_progress = 2;
  // FULL reports the most free channels but has its maximum of calls; GROUP7 is not in
  // the called number's groups.
  EXPECT_EQ(Choices(2), (std::vector<std::string>{"SMALL", ""}));

  groups[7] = "Mobile";
  const auto chosen = Select();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->serial_number, "GROUP7");
  EXPECT_EQ(chosen->label, "Mobile");
  model.CallCounters(full.gateway_id)->calls_in_progress = 1;
  EXPECT_EQ(Chosen(), "FULL");
  EXPECT_EQ(Chosen(), "GROUP7");  // FULL is at its maximum again
}

TEST_F(GatewaySelectionTest, OnlyCarriersOfTheBestPriority) {
  carriers = {{.LAIN = "L1", .SubId = 1, .Priority = 1},
              {.LAIN = "L2", .SubId = 1, .Priority = 1},
              {.LAIN = "L3", .SubId = 1, .Priority = 2}};
  Add("G1", 1, "L1");
  Add("G2", 2, "L2");
  Add("G3", 9, "L3");
  EXPECT_EQ(Choices(4), (std::vector<std::string>{"G2", "G1", "G2", ""}));

  carriers = {{.LAIN = "nosuch", .SubId = 1, .Priority = 1}};
  EXPECT_EQ(Chosen(), "");
  carriers.clear();
  EXPECT_EQ(Chosen(), "");
}

TEST_F(GatewaySelectionTest, ExtraChannelPass) {
  CGWObj& a = Add("A", 0);
  a.extra_channels = 2;
  a.maximum = 0;  // the extra-channel pass does not look at calls in progress
  CGWObj& b = Add("B", 0);
  b.extra_channels = 2;
  CGWObj& c = Add("C", 0);
  c.extra_channels = 5;
  c.group_id = 3;  // but it keeps to the allowed groups

  EXPECT_EQ(Chosen(), "") << "without AddFreePeltaChan";

  settings.AddFreePeltaChan = 2;
  Reset();
  EXPECT_EQ(Choices(5), (std::vector<std::string>{"A", "B", "A", "B", ""}));
  EXPECT_EQ(a.extra_channels, 0);
  EXPECT_EQ(a.free, 0);
  EXPECT_EQ(a.routed_calls, 2);
  EXPECT_EQ(model.CallsInProgress(a.gateway_id), 2u);
  EXPECT_TRUE(Logged("selected only based on free channels(current count = 0) : A, 10.0.0.1"));

  // A channel record re-arms the extra channels; free channels come first again.
  a.extra_channels = 2;
  b.free = 1;
  b.maximum = 32;
  EXPECT_EQ(Choices(2), (std::vector<std::string>{"B", "A"}));
}

// ---- Advanced selection ------------------------------------------------------------------

class AdvancedSelectionTest : public GatewaySelectionTest {
 protected:
  void SetUp() override {
    GatewaySelectionTest::SetUp();
    settings.EnableAdvancedRouting = 1;
    // name, ASR %, ACD s, free, signal level. Classes: ASR 5/8/7/7, ACD 0/1/0/0 (0..6 min),
    // signal 2/none/1/1.
    AddWithStatistics("A", 55.0, 300.0, 5, 20);
    AddWithStatistics("B", 85.0, 600.0, 1, 1);
    AddWithStatistics("C", 75.0, 240.0, 2, 10);
    AddWithStatistics("D", 75.0, 120.0, 3, 10);
  }
  CGWObj& AddWithStatistics(const std::string& serial, double asr, double acd, std::int32_t free,
                            std::int32_t level) {
    CGWObj& gateway = Add(serial, free);
    gateway.window_full = true;
    gateway.calls_in_window = 100;
    gateway.asr = asr;
    gateway.acd = acd;
    gateway.signal_level = level;
    return gateway;
  }
};

TEST_F(AdvancedSelectionTest, NarrowsByQualityInTheConfiguredOrder) {
  struct Case {
    const char* order;
    const char* expected;
  };
  const Case cases[] = {
      {"acd ASC, asr2 DESC", "D"},    // ACD class 0: A, C, D; best ASR of those: C, D; free: D
      {"asr2 DESC, acd ASC", "B"},    // best ASR alone: B
      {"acd DESC", "B"},              // ACD class 1: B alone
      {"acd ASC", "A"},               // A, C, D by free channels
      {"rssi DESC, asr2 DESC", "A"},  // level 20 is the best class
      {"asr2 DESC, rssi DESC", "B"},  // one candidate left: signal level is not applied
      {"", "A"},                      // no criterion: basic selection by free channels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    settings.AdditionalQueryOrder = c.order;
    Reset();
    EXPECT_EQ(Chosen(), c.expected);
    std::lock_guard lock(model.mutex());
    for (const auto& gateway : model.FindCarrier("26201", 1)->gateways()) {
      gateway->free = gateway->free_as_reported =
          gateway->free + (gateway->serial_number == c.expected);
    }
  }
  settings.AdditionalQueryOrder = "acd ASC, asr2 DESC";
  Reset();
  EXPECT_EQ(Chosen(), "D");
  EXPECT_TRUE(
      Logged("[DBG] GW from Group [1] selected based on advanced priority(current free "
             "channels = 2) : D, 10.0.0.4"));
  // D and C tie on score 2 now; C was never selected, so it wins.
  EXPECT_EQ(Chosen(), "C");
}

TEST_F(AdvancedSelectionTest, OnEqualScoreAndTimeTheLaterCandidateWins) {
  settings.AdditionalQueryOrder = "acd ASC";  // A, C, D remain
  Reset();
  model.FindCarrier("26201", 1)->gateways()[0]->free = 1;
  model.FindCarrier("26201", 1)->gateways()[2]->free = 3;  // C ties with D, both never selected
  EXPECT_EQ(Chosen(), "D");  // basic selection would keep the earlier one (C)
}

TEST_F(AdvancedSelectionTest, FallsBackToBasicSelection) {
  settings.AdditionalQueryOrder = "rssi DESC";
  settings.RssiMin = 25;  // no level in any band
  Reset();
  EXPECT_EQ(Chosen(), "A");

  // Without statistics every ASR class is 9: the free channels decide.
  settings = SGatewaySelectionSettings{
      .GeneralRoutingStrategy = 0, .EnableAdvancedRouting = 1, .AdditionalQueryOrder = "asr2 DESC"};
  Reset();
  {
    std::lock_guard lock(model.mutex());
    for (const auto& gateway : model.FindCarrier("26201", 1)->gateways()) {
      gateway->window_full = false;
    }
  }
  EXPECT_EQ(Chosen(), "A");
  EXPECT_TRUE(Logged("selected based on advanced priority(current free channels = 3) : A"));
}

TEST_F(AdvancedSelectionTest, OnlyInsideTheDailyWindow) {
  struct Case {
    int start, stop, now;
    const char* expected;
  };
  const Case cases[] = {
      {8, 18, 12, "D"},  // inside: advanced
      {8, 18, 19, "A"},  // outside: basic by free channels
      {22, 6, 3, "D"},   // over midnight
      {22, 6, 12, "A"},
  };
  settings.AdditionalQueryOrder = "acd ASC, asr2 DESC";
  settings.ActivateDayTimeSpecificPriority = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    settings.StartTime = At(c.start) - 5 * 86400;
    settings.StopTime = At(c.stop) - 86400;
    Reset();
    clock.setSystemTime(Clock::SystemTime(std::chrono::seconds(At(c.now))));
    EXPECT_EQ(Chosen(), c.expected);
    std::lock_guard lock(model.mutex());
    for (const auto& gateway : model.FindCarrier("26201", 1)->gateways()) {
      gateway->free += gateway->serial_number == c.expected;  // undo the booking
    }
  }
}

TEST_F(AdvancedSelectionTest, VoipProfileStatistics) {
  settings.AdditionalQueryOrder = "asr2 DESC";
  settings.EnableVoIPProfileBasedRouting = 1;
  settings.VoIPProfileName = "VP1";
  Reset();
  // No such profile: the gateways' own statistics, with an error line.
  EXPECT_EQ(Chosen(), "B");
  EXPECT_TRUE(Logged(
      "[ERR] VoIP Profile statistics not found. Selecting gateway based on gsm statistics."));

  {
    std::lock_guard lock(model.mutex());
    channels::CVoIPProfileObj& profile = model.voipProfiles()["VP1"];
    profile.profile_name = "VP1";
    // Only C and D have statistics in the profile; there D is far better.
    for (const auto& [serial, asr] : {std::pair{"C", 40.0}, std::pair{"D", 95.0}}) {
      auto gateway = std::make_unique<channels::CVoIPGWObj>();
      gateway->serial_number = serial;
      gateway->window_full = true;
      gateway->calls_in_window = 50;
      gateway->asr = asr;
      profile.gateways[serial] = std::move(gateway);
    }
  }
  const auto chosen = Select();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->serial_number, "D");
  EXPECT_TRUE(
      Logged("[DBG] Advanced priority based on VoIP profile enable. Selected VoIP Profile <VP1>."));
  std::lock_guard lock(model.mutex());
  const CGWObj& d = *model.FindCarrier("26201", 1)->gateways()[3];
  EXPECT_TRUE(d.voip_selection_mark);
  EXPECT_FALSE(d.voip_routing_mark);
}

// ---- Customer prefix routing -------------------------------------------------------------

TEST_F(GatewaySelectionTest, CustomerVariantsWithPriorityOrderAndExemptFlag) {
  customer_routing.EnableCustomerPrefixRouting = true;
  model.customers()[5] = {.CustomerId = 5, .MaxOverlapChannels = 0, .PriorityOrder = "7,9"};
  model.customers()[7] = {.CustomerId = 7, .MaxOverlapChannels = 1};
  model.customers()[9] = {.CustomerId = 9, .MaxOverlapChannels = 2};
  Add("G5", 2).customer_id = 5;
  Add("G7", 8).customer_id = 7;
  Add("G9", 3).customer_id = 9;
  Add("G1", 9);  // customer 1, which is not in the table

  // The walk of customer prefix routing: the caller's own customer first, exempt from its
  // limit, then the customers of its PriorityOrder.
  const auto walk = [&] {
    int position = 0;
    for (const std::uint32_t customer : {5u, 7u, 9u}) {
      if (const auto chosen = Select(customer, ++position)) {
        return chosen->serial_number;
      }
    }
    return std::string();
  };
  EXPECT_EQ((std::vector<std::string>{walk(), walk(), walk(), walk(), walk(), walk()}),
            (std::vector<std::string>{"G5", "G5", "G7", "G9", "G9", ""}));
  EXPECT_EQ(model.customers()[5].ChannelsInUse, 0u) << "exempt calls are not counted";
  EXPECT_EQ(model.customers()[7].ChannelsInUse, 1u);
  EXPECT_EQ(model.customers()[9].ChannelsInUse, 2u);

  // MaxOverlapChannels 0 admits only exempt calls; an unknown customer gets nothing.
  model.FindCarrier("26201", 1)->gateways()[0]->free = 1;
  EXPECT_EQ(Chosen(5, 2), "");
  EXPECT_EQ(Chosen(1, 1), "");
  EXPECT_EQ(Chosen(5, 1), "G5");

  // The same in advanced selection.
  settings.EnableAdvancedRouting = 1;
  settings.AdditionalQueryOrder = "asr2 DESC";
  Reset();
  model.customers()[7].ChannelsInUse = 0;
  EXPECT_EQ(Chosen(7, 2), "G7");
  EXPECT_TRUE(Logged("selected based on advanced priority(current free channels = 6) : G7"));
  EXPECT_EQ(model.customers()[7].ChannelsInUse, 1u);
  EXPECT_EQ(Chosen(7, 2), "");
  EXPECT_EQ(Chosen(7, 1), "G7");
  EXPECT_EQ(model.customers()[7].ChannelsInUse, 1u);
}

// ---- The blocked list --------------------------------------------------------------------

TEST_F(GatewaySelectionTest, BlockedGatewaysAreNeverChosen) {
  blocked.serials = {"B2", "C3", "D4"};
  Add("A1", 1);
  Add("B2", 9);     // excluded
  Add("QSNC3", 8);  // down, reporting its serial with the prefix
  Add("D4", 7);     // down
  Add("E5", 0);     // not blocked, but it has nothing free
  EXPECT_EQ(Choices(2), (std::vector<std::string>{"A1", ""}));

  // Asked anew for every selection.
  blocked.serials = {"C3", "D4"};
  EXPECT_EQ(Chosen(), "B2");
}

}  // namespace
}  // namespace cv::routing
