/*
 * Decodes channel-information datagrams without copying. DecodeChannelInfo checks an optional
 * 8-byte proxy prefix, the 36-byte header, the version and that the announced records fit, then
 * keeps a span of the records inside the caller's buffer, which must outlive the result.
 * channelRecord and statisticRecord cut fixed fields from that span through FieldText and ReadU32.
 * The route functions sort a record by its technology and carrier text, and the count helpers cap
 * its channel numbers.
 */
#include "service/channels/ChannelInfoDatagram.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace cv::channels {

namespace {

// gsm (whole text), umts (4 characters), pri or bri (3 characters), case-insensitive.
bool IsCarrierTechnology(std::string_view technology) {
  return EqualsNoCase(technology, "gsm") || StartsWithNoCase(technology, "umts") ||
         StartsWithNoCase(technology, "pri") || StartsWithNoCase(technology, "bri");
}

// A per-carrier record that passes the static-routing filter; nullopt-like via bool.
bool IsPerCarrier(std::string_view technology, std::string_view carrier, bool static_routing,
                  bool& skip) {
  skip = false;
  const auto semicolon = carrier.find(';');
  // This is the same semicolon rule as SplitCarrier: no semicolon, or one at index 0 as in ";3",
  // disqualifies the record, as does a technology other than gsm, umts, pri or bri.
  if (semicolon == std::string_view::npos || semicolon < 1 || !IsCarrierTechnology(technology)) {
    return false;
  }
  if (!static_routing) {
    const CarrierText split = SplitCarrier(carrier);
    // With static routing off, "262;0" (Sub Id 0) and "20;5" (LAIN exactly "20") come back as
    // skip. They still return true, so the callers never try the other routes for them.
    skip = split.sub_id == 0 || split.lain == "20";
  }
  return true;
}

}  // namespace

std::string_view FieldText(std::span<const std::uint8_t> field) {
  const auto* text = reinterpret_cast<const char*>(field.data());
  // The search stops at the field's end, so a field without a NUL yields all its bytes (a full
  // 12-byte carrier), and an empty field yields an empty view.
  const auto* end = static_cast<const char*>(std::memchr(text, '\0', field.size()));
  return {text, end != nullptr ? static_cast<std::size_t>(end - text) : field.size()};
}

std::uint32_t ReadU32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::size_t DecodedChannelInfo::recordCount() const {
  if (status != DecodeStatus::Ok) {
    return 0;
  }
  if (header.message_type == kChannelReport) {
    // DecodeChannelInfo sized records to exactly record_count records, so for an Ok result this
    // equals header.record_count; an unknown type got a zero-size span and yields 0.
    return records.size() / kChannelRecordSize;
  }
  if (header.message_type == kStatisticReport) {
    return records.size() / kStatisticRecordSize;
  }
  return 0;
}

ChannelRecordView DecodedChannelInfo::channelRecord(std::size_t index) const {
  // There is no bounds check: index must be below recordCount(). Technology is bytes 0..3 and
  // carrier 4..15, then channels, free and active sit at 16, 20 and 24.
  const std::uint8_t* r = records.data() + index * kChannelRecordSize;
  return {.technology = FieldText({r, 4}),
          .carrier = FieldText({r + 4, 12}),
          .channels = ReadU32(r + 16),
          .free = ReadU32(r + 20),
          .active = ReadU32(r + 24)};
}

namespace {
std::int32_t Bounded(std::uint32_t value, std::int32_t limit) {
  // Because value is unsigned, the result lies in 0..limit: 5000 channels against
  // kMaxRecordChannels gives 4096.
  return value > static_cast<std::uint32_t>(limit) ? limit : static_cast<std::int32_t>(value);
}
}  // namespace

ChannelCounts CarrierChannelCounts(const ChannelRecordView& record) {
  // Channels are capped first so that free and active are capped by the capped count: channels 30
  // with free 40 gives free 30.
  const std::int32_t channels = Bounded(record.channels, kMaxRecordChannels);
  return {.channels = channels,
          .free = Bounded(record.free, channels),
          .active = Bounded(record.active, channels)};
}

ChannelCounts GatewayWideChannelCounts(const ChannelRecordView& record) {
  return {.channels = 0,
          .free = Bounded(record.free, kMaxRecordChannels),
          .active = Bounded(record.active, kMaxRecordChannels)};
}

StatisticRecordView DecodedChannelInfo::statisticRecord(std::size_t index) const {
  // The same precondition as channelRecord applies. Bytes 36 to 43 are not read, and
  // connected_seconds starts at 44.
  const std::uint8_t* r = records.data() + index * kStatisticRecordSize;
  return {.technology = FieldText({r, 4}),
          .carrier = FieldText({r + 4, 12}),
          .counter_a = ReadU32(r + 16),
          .unconnected_first = ReadU32(r + 20),
          .counter_c = ReadU32(r + 24),
          .unconnected_second = ReadU32(r + 28),
          .call_attempts = ReadU32(r + 32),
          .connected_seconds = ReadU32(r + 44),
          .signal_level_1 = ReadU32(r + 48),
          .signal_level_2 = ReadU32(r + 52),
          .packets_lost = ReadU32(r + 56),
          .jitter = ReadU32(r + 60),
          .round_trip_delay = ReadU32(r + 64),
          .further_voip_value = ReadU32(r + 68)};
}

DecodedChannelInfo DecodeChannelInfo(std::span<const std::uint8_t> datagram, bool proxy_prefix) {
  DecodedChannelInfo out;
  const std::size_t prefix = proxy_prefix ? kProxyPrefixSize : 0;
  out.proxied = proxy_prefix;
  out.expected_size = prefix + kChannelInfoHeaderSize;
  if (datagram.size() < out.expected_size) {
    out.status = DecodeStatus::TooShort;
    return out;
  }
  if (proxy_prefix) {
    out.proxied_address = ReadU32(datagram.data());
    out.proxied_port = static_cast<std::uint16_t>((datagram[4] << 8) | datagram[5]);
  }
  const std::uint8_t* h = datagram.data() + prefix;
  out.header.serial_number = FieldText({h, 16});
  out.header.version = FieldText({h + 24, 4});
  out.header.message_type = ReadU32(h + 28);
  out.header.record_count = ReadU32(h + 32);
  out.version_number = LeadingNumber(out.header.version);

  const char first = out.header.version.empty() ? '\0' : AsciiLower(out.header.version.front());
  // Only the first character is compared, as a byte. An empty version gives NUL and is rejected.
  // "1.9" is rejected, and so is "10" even though version_number becomes 10; "2.0" and any letter
  // pass.
  if (static_cast<unsigned char>(first) < static_cast<unsigned char>('2')) {
    out.status = DecodeStatus::UnsupportedVersion;
    return out;
  }
  std::size_t record_size = 0;
  if (out.header.message_type == kChannelReport) {
    record_size = kChannelRecordSize;
  } else if (out.header.message_type == kStatisticReport) {
    record_size = kStatisticRecordSize;
  }
  // The sum is computed in 64 bits so a huge record_count cannot wrap. With no prefix and two
  // channel records it is 36 + 2 x 28 = 92 bytes. An unknown message type leaves record_size 0, so
  // any count fits.
  const std::uint64_t needed =
      std::uint64_t{out.expected_size} + std::uint64_t{out.header.record_count} * record_size;
  if (needed > datagram.size()) {
    out.expected_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(needed, std::numeric_limits<std::size_t>::max()));
    out.status = DecodeStatus::TooShort;
    return out;
  }
  out.expected_size = static_cast<std::size_t>(needed);
  out.records = datagram.subspan(prefix + kChannelInfoHeaderSize,
                                 std::size_t{out.header.record_count} * record_size);
  out.status = DecodeStatus::Ok;
  return out;
}

std::int32_t LeadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Digits are capped at 2^31 so long runs cannot overflow. After the sign, "-99999999999" ends
    // at INT32_MIN and "99999999999" is clamped to INT32_MAX. No digits at all (empty, blanks or a
    // lone sign) gives 0.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t{1} << 31);
  }
  value = negative ? -value : value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

CarrierText SplitCarrier(std::string_view carrier) {
  const auto semicolon = carrier.find(';');
  if (semicolon == std::string_view::npos || semicolon < 1) {
    return {.lain = carrier, .sub_id = 1, .has_semicolon = false};
  }
  // "262-01;3" gives LAIN "262-01" and Sub Id 3; "262;" gives Sub Id 0 because no digits follow.
  return {.lain = carrier.substr(0, semicolon),
          .sub_id = LeadingNumber(carrier.substr(semicolon + 1)),
          .has_semicolon = true};
}

RecordRoute RouteChannelRecord(std::string_view technology, std::string_view carrier,
                               bool static_routing) {
  bool skip = false;
  if (IsPerCarrier(technology, carrier, static_routing, skip)) {
    // A per-carrier match is final: a skipped carrier record is never retried as gateway-wide or
    // CDMA.
    return skip ? RecordRoute::Skip : RecordRoute::PerCarrier;
  }
  // "41" counts from position 1 onward or as the whole text, so "x41" routes here while "410" does
  // not.
  if (carrier.find("41", 1) != std::string_view::npos || carrier == "41") {
    return RecordRoute::GatewayWide;
  }
  if (StartsWithNoCase(technology, "cdma")) {
    return RecordRoute::Cdma;
  }
  return RecordRoute::Skip;
}

RecordRoute RouteStatisticRecord(std::string_view technology, std::string_view carrier,
                                 bool static_routing) {
  bool skip = false;
  if (IsPerCarrier(technology, carrier, static_routing, skip)) {
    return skip ? RecordRoute::Skip : RecordRoute::PerCarrier;
  }
  if (StartsWithNoCase(technology, "voip")) {
    return RecordRoute::VoipProfile;
  }
  if (StartsWithNoCase(technology, "cdma")) {
    return RecordRoute::Cdma;
  }
  return RecordRoute::Skip;
}

}  // namespace cv::channels
