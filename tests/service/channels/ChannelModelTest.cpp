/*
 * Exercises the channel model and the quality figures kept per gateway object: recomputing
 * permitted and free channels from the reduction, lookups by carrier, sub id and serial, booking a
 * selected gateway, resynchronising call counters from refreshed active counts, and statistics
 * windows from which ASR, ACD and the signal level come. Model methods are called while the test
 * holds the model's mutex through a lock_guard. Statistic samples are cumulative counters;
 * ApplyCarrierSample keeps a history of them and derives figures only once the window is full and
 * the calls in it exceed the minimum.
 */
#include "service/channels/ChannelModel.h"

#include <gtest/gtest.h>

#include <ctime>

#include "service/channels/ChannelQuality.h"

namespace cv::channels {
namespace {

// One recompute case: the gateway's channels, maximum, reduction percent, reported free and active
// counts, then the expected permitted and free values.
struct RecomputeCase {
  std::int32_t channels, maximum;
  double reduction;
  std::int32_t reported_free, active;
  std::int32_t permitted, free;
};

TEST(ChannelModel, Recompute) {
  const RecomputeCase cases[] = {
      {10, 32, 50.0, 7, 3, 5, 2},      // reduced: permitted - active
      {40, 32, 100.0, 40, 0, 32, 40},  // the maximum alone does not cap free
      {10, 32, 50.0, 7, 9, 5, 0},      // active above permitted: 0, not negative
      {10, 4, 100.0, 6, 1, 4, 6},      // permitted = min(channels, maximum): free as reported
      {10, 4, 50.0, 6, 1, 2, 1},       // reduced below the maximum: permitted - active
      {3, 32, 50.0, 3, 0, 2, 2},       // 1.5 rounds to 2
      {8, 32, 100.0, -2, 0, 8, 0},     // a negative report is raised to 0
  };
  for (const RecomputeCase& c : cases) {
    CGWObj gateway;
    gateway.channels = c.channels;
    gateway.maximum = c.maximum;
    gateway.reduction = c.reduction;
    gateway.free = c.reported_free;
    gateway.active = c.active;
    // Recompute is static and works on the gateway object alone, with no model or lock.
    ChannelModel::Recompute(gateway);
    EXPECT_EQ(gateway.permitted, c.permitted) << c.channels << "/" << c.maximum;
    EXPECT_EQ(gateway.free, c.free) << c.channels << "/" << c.maximum;
  }
}

TEST(ChannelModel, FindsCarriersAndGatewaysCaseInsensitively) {
  ChannelModel model;
  std::lock_guard lock(model.mutex());
  CLAINObj& carrier = model.AddCarrier("gsm", "AbC01", 3);
  auto gateway = std::make_unique<CGWObj>();
  // Only the first 16 characters of the serial are compared, so "QSNSERIALNUMBER0" matches while
  // the 9-character "QSNSERIAL" does not.
  gateway->serial_number = "QsnSerialNumber01";  // 17 characters: 16 compared
  gateway->gateway_id = 9;
  model.AddGateway(carrier, std::move(gateway));
  EXPECT_EQ(model.FindCarrier("abc01", 3), &carrier);
  // A carrier is found only by its LAIN together with its sub id.
  EXPECT_EQ(model.FindCarrier("abc01", 4), nullptr);
  ASSERT_NE(carrier.findGateway("QSNSERIALNUMBER0"), nullptr);
  EXPECT_EQ(carrier.findGateway("QSNSERIAL"), nullptr);
  // GatewayObjects returns a range of objects keyed by gateway id.
  EXPECT_EQ(model.GatewayObjects(9).first->second->serial_number, "QsnSerialNumber01");
}

TEST(ChannelModel, BookingAndCallCounterResync) {
  ChannelModel model;
  std::lock_guard lock(model.mutex());
  CLAINObj& carrier = model.AddCarrier("gsm", "26201", 1);
  auto owned = std::make_unique<CGWObj>();
  owned->serial_number = "GW1";
  owned->gateway_id = 4;
  owned->channels = 8;
  owned->free = owned->free_as_reported = 1;
  owned->customer_id = 2;
  CGWObj& gateway = model.AddGateway(carrier, std::move(owned));
  ChannelModel::Recompute(gateway);
  // The customer starts with one channel in use, so the resync below can bring it down.
  model.customers()[2] = SCustomerInfo{.CustomerId = 2, .ChannelsInUse = 1};

  // Booking the only free channel sets free and the reported free count to 0, counts one routed
  // call, stamps the selection time and adds a call in progress.
  model.BookSelection(gateway, BookingKind::FreeChannel, 1000);
  EXPECT_EQ(gateway.free, 0);
  EXPECT_EQ(gateway.free_as_reported, 0);
  EXPECT_EQ(gateway.routed_calls, 1);
  EXPECT_EQ(gateway.last_selected, 1000);
  EXPECT_EQ(model.CallsInProgress(4), 1u);
  // With nothing free, a second booking still counts a call in progress while free stays at 0
  // rather than going negative.
  model.BookSelection(gateway, BookingKind::FreeChannel, 1001);  // nothing free
  EXPECT_EQ(gateway.free, 0);
  EXPECT_EQ(model.CallsInProgress(4), 2u);

  // The gateway shows 2 active, then 1: calls in progress follow, the customer's in-use
  // count drops once.
  CViewRefreshObj record;
  gateway.active = 2;
  // Two active calls match the two calls in progress, so the counter is left alone.
  model.GatewayRefresh(4, record, 6);
  EXPECT_EQ(record.active_total, 2);
  EXPECT_EQ(model.CallsInProgress(4), 2u);
  gateway.active = 1;
  CViewRefreshObj again;
  // Active falls to 1, so calls in progress drop to 1 and the customer's in-use count drops from 1
  // to 0.
  model.GatewayRefresh(4, again, 6);
  EXPECT_EQ(model.CallsInProgress(4), 1u);
  EXPECT_EQ(model.customers()[2].ChannelsInUse, 0u);
  // An unknown gateway (id 0) has no counters.
  EXPECT_EQ(model.CallsInProgress(0), 0u);
}

TEST(ChannelModel, ReductionAndRestore) {
  ChannelModel model;
  std::lock_guard lock(model.mutex());
  // The same serial on two sub ids gives two gateway objects, each with 10 permitted and 8 free.
  for (int sub_id : {1, 2}) {
    auto gateway = std::make_unique<CGWObj>();
    gateway->serial_number = "GW1";
    gateway->channels = 10;
    gateway->free = gateway->free_as_reported = 8;
    gateway->active = 2;
    ChannelModel::Recompute(*gateway);
    model.AddGateway(model.AddCarrier("gsm", "26201", sub_id), std::move(gateway));
  }
  // The serial is matched without regard to case; at 50% each object permits 5 and has 5 - 2 = 3
  // free, giving totals of 10 and 6.
  const SChannelTotals reduced = model.SetReduction("gw1", 50.0);
  EXPECT_EQ(reduced.permitted, 10);
  EXPECT_EQ(reduced.free, 6);
  // Restoring brings each object back to 10 permitted and its reported 8 free, giving totals of 20
  // and 16.
  const SChannelTotals restored = model.RestoreReduction("GW1");
  EXPECT_EQ(restored.permitted, 20);
  EXPECT_EQ(restored.free, 16);
}

// ---- Statistics windows ------------------------------------------------------------------

StatisticRecordView Sample(std::uint32_t attempts, std::uint32_t first, std::uint32_t second,
                           std::uint32_t seconds) {
  // A sample with the signal levels left at their defaults.
  StatisticRecordView record;
  record.call_attempts = attempts;
  record.unconnected_first = first;
  record.unconnected_second = second;
  record.connected_seconds = seconds;
  return record;
}

// 61 samples: the window of 60 spans the given differences.
void FillWindow(CGWObj& gateway, std::uint32_t attempts, std::uint32_t first, std::uint32_t second,
                std::uint32_t seconds, std::int32_t min_calls = 6) {
  for (std::uint32_t i = 0; i <= 60; ++i) {
    // Samples 0 and 1 at zero, then the window grows linearly to the totals at sample 60.
    const std::uint32_t k = i <= 1 ? 0 : i - 1;
    ApplyCarrierSample(gateway,
                       Sample(attempts * k / 59, first * k / 59, second * k / 59, seconds * k / 59),
                       "10.0.0.1", 1000 + i, min_calls);
  }
}

TEST(ChannelQuality, AsrAndAcdOverAFullWindow) {
  CGWObj gateway;
  // Window differences of 5900 attempts, 1770 and 1180 unconnected and 177000 seconds: 2950 calls
  // connect, so ASR = 2950 / 5900 = 50% and ACD = 177000 / 2950 = 60 seconds.
  FillWindow(gateway, 100 * 59, 30 * 59, 20 * 59, 3000 * 59);
  ASSERT_TRUE(gateway.window_full);
  EXPECT_EQ(gateway.calls_in_window, 5900u);
  EXPECT_NEAR(gateway.asr, 50.0, 1e-4);
  EXPECT_NEAR(gateway.acd, 60.0, 1e-4);

  // The 100/30/20/3000 case as window differences of a single full window.
  CGWObj exact;
  for (int i = 0; i <= 60; ++i) {
    const bool last = i == 60;
    // Sixty zero samples and one final sample give a window whose difference is the final sample
    // itself: 50 of 100 calls connect, and 3000 / 50 = 60.
    ApplyCarrierSample(exact, last ? Sample(100, 30, 20, 3000) : Sample(0, 0, 0, 0), "ip", 2000 + i,
                       6);
  }
  EXPECT_EQ(exact.calls_in_window, 100u);
  EXPECT_DOUBLE_EQ(exact.asr, 50.0);
  EXPECT_DOUBLE_EQ(exact.acd, 60.0);
}

TEST(ChannelQuality, MinimumCallsAndWindowFill) {
  // With a minimum of 6, a window of 6 attempts keeps ASR at 0 and one of 7 yields figures.
  for (const auto& [attempts, expect_figures] : {std::pair{6u, false}, std::pair{7u, true}}) {
    CGWObj gateway;
    for (int i = 0; i <= 60; ++i) {
      ApplyCarrierSample(gateway, i == 60 ? Sample(attempts, 1, 0, 600) : Sample(0, 0, 0, 0), "ip",
                         100 + i, 6);
    }
    EXPECT_EQ(gateway.asr != 0.0, expect_figures) << attempts;
  }
  // 60 samples are not yet a full window: the first sample drops out only at the 61st.
  CGWObj partial;
  for (int i = 0; i < 60; ++i) {
    // Sixty samples span only 59 differences, so the window is not full and ASR stays 0.
    ApplyCarrierSample(partial, Sample(10 * i, i, 0, 100 * i), "ip", 100 + i, 6);
  }
  EXPECT_FALSE(partial.window_full);
  EXPECT_EQ(partial.asr, 0.0);
}

TEST(ChannelQuality, CounterRestartEmptiesTheWindow) {
  CGWObj gateway;
  // This count should be reset by the restart below.
  gateway.routed_calls = 12;
  FillWindow(gateway, 590, 118, 59, 59000);
  ASSERT_TRUE(gateway.window_full);
  const double asr = gateway.asr;
  EXPECT_GT(asr, 0.0);

  // Attempts fall from 590 to 5, which is read as a counter restart: the history restarts from
  // this sample, and the calls in the window count from zero.
  ApplyCarrierSample(gateway, Sample(5, 1, 0, 100), "ip", 5000, 6);  // attempts went back
  EXPECT_FALSE(gateway.window_full);
  EXPECT_EQ(gateway.history.size(), 1u);
  EXPECT_EQ(gateway.routed_calls, 0);
  EXPECT_EQ(gateway.history.newest()[kRoutedCalls], 0u);
  EXPECT_EQ(gateway.calls_in_window, 5u);  // the new value itself
  EXPECT_EQ(gateway.asr, asr);             // kept until the window is full again
  // Samples 2 to 60 after the restart still leave the window short of full.
  for (int i = 1; i < 60; ++i) {
    ApplyCarrierSample(gateway, Sample(5 + i, 1, 0, 100), "ip", 5000 + i, 6);
    ASSERT_FALSE(gateway.window_full) << i;
  }
  // The 61st sample since the restart fills the window again and the figures are recomputed.
  ApplyCarrierSample(gateway, Sample(100, 1, 0, 100), "ip", 5100, 6);
  EXPECT_TRUE(gateway.window_full);
  EXPECT_NE(gateway.asr, asr);
}

TEST(ChannelQuality, SignalLevels) {
  struct Case {
    std::uint32_t level_1, level_2;
    std::int32_t level;
  };
  // From these pairs: 20 and 10 give 15, and 31 and 0 give 15, so the mean is truncated; a zero
  // first level gives the second level alone, as does a first level of 32.
  for (const Case& c : {Case{20, 10, 15}, Case{10, 40, 5}, Case{0, 31, 31}, Case{0, 0, 0},
                        Case{32, 12, 12}, Case{31, 0, 15}}) {
    EXPECT_EQ(SignalLevel(c.level_1, c.level_2), c.level) << c.level_1 << "," << c.level_2;
  }
  EXPECT_EQ(113 - 2 * SignalLevel(20, 10), 83);  // shown as -83 dBm
}

TEST(ChannelQuality, GatewayAggregateSumsWindows) {
  ChannelModel model;
  std::lock_guard lock(model.mutex());
  for (int sub_id : {1, 2}) {
    auto gateway = std::make_unique<CGWObj>();
    gateway->serial_number = "GW";
    gateway->gateway_id = 3;
    // Both objects cover 5900 attempts; the unconnected counts are 1180 and 2360, and each covers
    // 59000 seconds.
    FillWindow(*gateway, 5900, sub_id == 1 ? 1180 : 2360, 0, 59 * 1000);
    gateway->signal_level = sub_id == 1 ? 20 : 10;
    model.AddGateway(model.AddCarrier("gsm", "26201", sub_id), std::move(gateway));
  }
  const auto [begin, end] = model.GatewayObjects(3);
  // The aggregate sums the windows: 11800 attempts, of which 3540 are unconnected, leaving 8260
  // connected calls for 118000 seconds; the signal level is the mean of 20 and 10.
  const SGatewayQuality quality = GatewayQuality(begin, end, 6);
  EXPECT_EQ(quality.attempts, 11800u);
  EXPECT_NEAR(quality.asr, 70.0, 1e-9);  // 1 - 3540 / 11800
  EXPECT_NEAR(quality.acd, 118000.0 / 8260.0, 1e-9);
  EXPECT_EQ(quality.signal_level, 15);
  EXPECT_TRUE(quality.statistics_valid);
}

TEST(ChannelQuality, DailyWindow) {
  const auto at = [](int hour, int minute) {
    std::tm day{};
    day.tm_year = 126;
    day.tm_mon = 2;
    day.tm_mday = 10;
    day.tm_hour = hour;
    day.tm_min = minute;
    // A value of -1 leaves it to mktime to decide whether daylight saving time applies, so the
    // hours stay local times.
    day.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&day));
  };
  struct Case {
    int now_hour, start_hour, stop_hour;
    bool inside;
  };
  const Case cases[] = {
      {12, 8, 18, true},
      {19, 8, 18, false},
      {8, 8, 18, true},  // the bounds belong to the window
      {18, 8, 18, true},
      // 22:00 to 06:00 runs over midnight, on either side of it.
      {23, 22, 6, true},
      {3, 22, 6, true},
      {12, 22, 6, false},
      // Start equal to stop: the whole day.
      {3, 10, 10, true},
      {15, 10, 10, true},
  };
  for (const Case& c : cases) {
    // All three times fall on the same day; a window whose stop is before its start wraps past
    // midnight, and the check is made on the time of day.
    EXPECT_EQ(InsideDailyWindow(at(c.now_hour, 0), at(c.start_hour, 0), at(c.stop_hour, 0)),
              c.inside)
        << c.now_hour << ":00 in " << c.start_hour << ":00-" << c.stop_hour << ":00";
  }
}

}  // namespace
}  // namespace cv::channels
