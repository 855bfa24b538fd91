/*
 * Checks the decoder of channel-information datagrams against bytes from DatagramBuilder: header
 * and record fields, the version gate, length checks against the announced record count with and
 * without the proxy prefix, and the rules that route a channel or statistic record by its
 * technology and carrier. The decoder takes the bytes plus a flag saying whether an 8-byte proxy
 * prefix comes first. Its result carries a status, the header fields and accessors for the records
 * by index. Channel-count clamping and carrier splitting are checked as free functions on single
 * records.
 */
#include "service/channels/ChannelInfoDatagram.h"

#include <gtest/gtest.h>

#include "ChannelDatagrams.h"

namespace cv::channels {
namespace {

using test::DatagramBuilder;

TEST(ChannelInfoDatagram, DecodesHeaderAndChannelRecords) {
  // Two channel records make 36 + 2 * 28 = 92 bytes with a count of 2 at offset 32.
  const auto bytes = DatagramBuilder("QSN0001", kChannelReport)
                         .channel("gsm", "26201;3", 8, 5, 2)
                         .channel("umts", "26202;1", 4, 4, 0)
                         .build();
  const DecodedChannelInfo decoded = DecodeChannelInfo(bytes, false);
  ASSERT_EQ(decoded.status, DecodeStatus::Ok);
  EXPECT_EQ(decoded.header.serial_number, "QSN0001");
  // The version text "2.0" is read as the number 2.
  EXPECT_EQ(decoded.version_number, 2);
  ASSERT_EQ(decoded.recordCount(), 2u);
  // Index 1 reads the second record, 28 bytes after the first, so record offsets must step by the
  // record size.
  const ChannelRecordView second = decoded.channelRecord(1);
  EXPECT_EQ(second.technology, "umts");
  EXPECT_EQ(second.carrier, "26202;1");
  EXPECT_EQ(second.channels, 4u);
  EXPECT_EQ(second.free, 4u);
  EXPECT_EQ(second.active, 0u);
}

// The serial fills all 16 bytes with no zero after it, so the decoder must stop at the field width
// rather than at a terminator.
TEST(ChannelInfoDatagram, SixteenCharacterSerialFillsItsField) {
  const auto bytes = DatagramBuilder("ABCDEFGHIJKLMNOP", kChannelReport).build();
  EXPECT_EQ(DecodeChannelInfo(bytes, false).header.serial_number, "ABCDEFGHIJKLMNOP");
}

// The builder writes zero into the counters between the named fields, so each expected value shows
// that the decoder reads it from the right offset of the 72-byte record.
TEST(ChannelInfoDatagram, StatisticRecordFields) {
  const auto bytes = DatagramBuilder("GW", kStatisticReport)
                         .statistic("gsm", "26201;1",
                                    {.attempts = 100,
                                     .unconnected_first = 30,
                                     .unconnected_second = 20,
                                     .seconds = 3000,
                                     .level_1 = 20,
                                     .level_2 = 10})
                         .build();
  const DecodedChannelInfo decoded = DecodeChannelInfo(bytes, false);
  ASSERT_EQ(decoded.recordCount(), 1u);
  const StatisticRecordView record = decoded.statisticRecord(0);
  EXPECT_EQ(record.call_attempts, 100u);
  EXPECT_EQ(record.unconnected_first, 30u);
  EXPECT_EQ(record.unconnected_second, 20u);
  EXPECT_EQ(record.connected_seconds, 3000u);
  EXPECT_EQ(record.signal_level_1, 20u);
  EXPECT_EQ(record.signal_level_2, 10u);
}

TEST(ChannelInfoDatagram, VersionBelowTwoIsRejectedWithItsNumber) {
  // The version number is the part before the dot: "1.0" gives 1 and "3.1" gives 3, while "0.9"
  // and the empty text give 0; anything below 2 is rejected but still reports its number.
  for (const auto& [version, status, number] :
       {std::tuple{"1.0", DecodeStatus::UnsupportedVersion, 1},
        std::tuple{"0.9", DecodeStatus::UnsupportedVersion, 0},
        std::tuple{"", DecodeStatus::UnsupportedVersion, 0}, std::tuple{"2.0", DecodeStatus::Ok, 2},
        std::tuple{"3.1", DecodeStatus::Ok, 3}}) {
    const auto bytes = DatagramBuilder("GW", kChannelReport, version).build();
    const DecodedChannelInfo decoded = DecodeChannelInfo(bytes, false);
    EXPECT_EQ(decoded.status, status) << version;
    EXPECT_EQ(decoded.version_number, number) << version;
  }
}

TEST(ChannelInfoDatagram, ShorterThanAnnouncedIsTooShort) {
  // One channel record: 36 + 28 = 64 bytes announced and present.
  const auto full = DatagramBuilder("GW", kChannelReport).channel("gsm", "26201;1", 1, 1, 0);
  auto bytes = full.build();
  EXPECT_EQ(DecodeChannelInfo(bytes, false).status, DecodeStatus::Ok);
  // Dropping the last byte leaves 63 of the 64 bytes the header's count demands.
  bytes.pop_back();
  const DecodedChannelInfo cut = DecodeChannelInfo(bytes, false);
  EXPECT_EQ(cut.status, DecodeStatus::TooShort);
  EXPECT_EQ(cut.expected_size, 36u + 28u);
  // Thirty-five bytes do not even hold the 36-byte header.
  EXPECT_EQ(DecodeChannelInfo(std::span(bytes).first(35), false).status, DecodeStatus::TooShort);
  // A huge announced count must not wrap around.
  const auto huge = DatagramBuilder("GW", kStatisticReport).announce(0xFFFFFFFFu).build();
  EXPECT_EQ(DecodeChannelInfo(huge, false).status, DecodeStatus::TooShort);
  // The proxy prefix counts too.
  auto proxied = full.buildProxied(0x7F000001, 1);
  EXPECT_EQ(DecodeChannelInfo(proxied, true).status, DecodeStatus::Ok);
  proxied.pop_back();
  EXPECT_EQ(DecodeChannelInfo(proxied, true).status, DecodeStatus::TooShort);
}

TEST(ChannelInfoDatagram, UnknownMessageTypeReadsNoRecords) {
  // Type 7 is neither report type; three records are announced yet none follow, and the decode
  // still succeeds with no records, so the length check applies only to types whose records are
  // read.
  const auto bytes = DatagramBuilder("GW", 7).announce(3).build();
  const DecodedChannelInfo decoded = DecodeChannelInfo(bytes, false);
  EXPECT_EQ(decoded.status, DecodeStatus::Ok);
  EXPECT_EQ(decoded.recordCount(), 0u);
}

TEST(ChannelInfoDatagram, ProxyPrefixNamesTheGateway) {
  const auto bytes = DatagramBuilder("GW", kChannelReport)
                         .channel("gsm", "26201;1", 1, 1, 0)
                         .buildProxied(0x0A000105, 57000);
  // With the flag set the address and port come from the prefix and the header is read after it.
  const DecodedChannelInfo decoded = DecodeChannelInfo(bytes, true);
  ASSERT_EQ(decoded.status, DecodeStatus::Ok);
  EXPECT_EQ(decoded.proxied_address, 0x0A000105u);
  EXPECT_EQ(decoded.proxied_port, 57000);
  EXPECT_EQ(decoded.header.serial_number, "GW");
  EXPECT_EQ(decoded.channelRecord(0).carrier, "26201;1");
}

// One row of the routing table: a record's technology, carrier and static-routing flag, and the
// expected route for it as a channel record and as a statistic record.
struct RouteCase {
  const char* technology;
  const char* carrier;
  bool static_routing;
  RecordRoute channel;
  RecordRoute statistic;
};

TEST(ChannelInfoDatagram, ChannelCountsStayWithinTheRecordsChannels) {
  // kHuge is positive as a signed 32-bit value; kAllOnes is negative as one.
  constexpr std::uint32_t kHuge = 0x7FFFFFF0;
  constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;
  const struct Case {
    std::uint32_t channels, free, active;
    ChannelCounts carrier;
    ChannelCounts gateway_wide;
  } cases[] = {
      {8, 5, 3, {8, 5, 3}, {0, 5, 3}},
      {8, 0, 0, {8, 0, 0}, {0, 0, 0}},
      {8, 9, kHuge, {8, 8, 8}, {0, 9, 4096}},
      {8, kAllOnes, kAllOnes, {8, 8, 8}, {0, 4096, 4096}},  // negative as signed
      {kAllOnes, 5000, 2, {4096, 4096, 2}, {0, 4096, 2}},
      {100000, 4096, 4097, {4096, 4096, 4096}, {0, 4096, 4096}},
      {0, 0, 5, {0, 0, 0}, {0, 0, 5}},  // the gateway-wide "41" record announces no channels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "/" << c.free << "/" << c.active);
    const ChannelRecordView record{.technology = "gsm",
                                   .carrier = "26201;1",
                                   .channels = c.channels,
                                   .free = c.free,
                                   .active = c.active};
    const ChannelCounts carrier = CarrierChannelCounts(record);
    EXPECT_EQ(carrier.channels, c.carrier.channels);
    EXPECT_EQ(carrier.free, c.carrier.free);
    EXPECT_EQ(carrier.active, c.carrier.active);
    const ChannelCounts wide = GatewayWideChannelCounts(record);
    EXPECT_EQ(wide.free, c.gateway_wide.free);
    EXPECT_EQ(wide.active, c.gateway_wide.active);
  }
}

TEST(ChannelInfoDatagram, RecordRoutes) {
  using R = RecordRoute;
  // Technology is compared without regard to case but as a whole word; gateway-wide routing
  // applies to channel records only, and the voip technology is skipped as a channel record but
  // routed as a statistic record.
  const RouteCase cases[] = {
      {"gsm", "26201;3", false, R::PerCarrier, R::PerCarrier},
      {"GSM", "26201;3", false, R::PerCarrier, R::PerCarrier},
      {"umts", "26201;3", false, R::PerCarrier, R::PerCarrier},
      {"pri", "26201;3", false, R::PerCarrier, R::PerCarrier},
      {"bri1", "26201;3", false, R::PerCarrier, R::PerCarrier},
      {"gsmx", "26201;3", false, R::Skip, R::Skip},  // "gsm" is compared whole
      // Sub Id 0 and LAIN "20" only with static routing.
      {"gsm", "26201;0", false, R::Skip, R::Skip},
      {"gsm", "20;3", false, R::Skip, R::Skip},
      {"gsm", "26201;0", true, R::PerCarrier, R::PerCarrier},
      {"gsm", "20;3", true, R::PerCarrier, R::PerCarrier},
      // Gateway-wide records: "41" at position 1 or later, or exactly "41".
      {"gsm", "41", false, R::GatewayWide, R::Skip},
      {"gsm", "x41", false, R::GatewayWide, R::Skip},
      {"gsm", "4141", false, R::GatewayWide, R::Skip},
      {"gsm", "412", false, R::Skip, R::Skip},
      {"gsm", ";5", false, R::Skip, R::Skip},  // semicolon at position 0
      {"cdma", "31000", false, R::Cdma, R::Cdma},
      {"cdma", "310;2", false, R::Cdma, R::Cdma},
      {"voip", "Profile1", false, R::Skip, R::VoipProfile},
      {"sip", "26201;1", false, R::Skip, R::Skip},
  };
  for (const RouteCase& c : cases) {
    EXPECT_EQ(RouteChannelRecord(c.technology, c.carrier, c.static_routing), c.channel)
        << c.technology << " " << c.carrier;
    EXPECT_EQ(RouteStatisticRecord(c.technology, c.carrier, c.static_routing), c.statistic)
        << c.technology << " " << c.carrier;
  }
}

TEST(ChannelInfoDatagram, SplitCarrier) {
  // The part before the semicolon is the LAIN and the part after it the sub id.
  EXPECT_EQ(SplitCarrier("26201;3").lain, "26201");
  EXPECT_EQ(SplitCarrier("26201;3").sub_id, 3);
  EXPECT_EQ(SplitCarrier("31000").lain, "31000");
  // Without a semicolon the sub id defaults to 1.
  EXPECT_EQ(SplitCarrier("31000").sub_id, 1);
  EXPECT_FALSE(SplitCarrier("31000").has_semicolon);
  // A semicolon at position 0 gives the default sub id 1, and a non-numeric sub id gives 0.
  EXPECT_EQ(SplitCarrier(";7").sub_id, 1);
  EXPECT_EQ(SplitCarrier("262;x").sub_id, 0);
}

}  // namespace
}  // namespace cv::channels
