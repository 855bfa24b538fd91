#pragma once

// The channel-information datagrams of the gateways, decoded without copying: a header
// view and record views into the received bytes. No sockets, no state; every integer is an
// unsigned 32-bit value in network byte order, every text NUL-padded in its field.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/AsciiText.h"
namespace cv::channels {

inline constexpr std::size_t kProxyPrefixSize = 8;
inline constexpr std::size_t kChannelInfoHeaderSize = 36;
inline constexpr std::size_t kChannelRecordSize = 28;
inline constexpr std::size_t kStatisticRecordSize = 72;

inline constexpr std::uint32_t kChannelReport = 1;
inline constexpr std::uint32_t kStatisticReport = 2;

// A text field up to its first NUL (or the whole field).
std::string_view FieldText(std::span<const std::uint8_t> field);
std::uint32_t ReadU32(const std::uint8_t* bytes);

// The 36-byte header.
struct ChannelInfoHeader {
  std::string_view serial_number;  // at most 16 characters
  std::string_view version;        // at most 4 characters
  std::uint32_t message_type = 0;
  std::uint32_t record_count = 0;
};

// One 28-byte channel record (message type 1).
struct ChannelRecordView {
  std::string_view technology;
  std::string_view carrier;
  std::uint32_t channels = 0;
  std::uint32_t free = 0;
  std::uint32_t active = 0;
};

// One 72-byte statistic record (message type 2).
struct StatisticRecordView {
  std::string_view technology;
  std::string_view carrier;  // LAIN[;SubId], or the VoIP profile name
  std::uint32_t counter_a = 0;
  std::uint32_t unconnected_first = 0;
  std::uint32_t counter_c = 0;
  std::uint32_t unconnected_second = 0;
  std::uint32_t call_attempts = 0;
  std::uint32_t connected_seconds = 0;
  std::uint32_t signal_level_1 = 0;
  std::uint32_t signal_level_2 = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t jitter = 0;
  std::uint32_t round_trip_delay = 0;
  std::uint32_t further_voip_value = 0;
};

// Channels a record may announce; a larger count is taken as this many.
inline constexpr std::int32_t kMaxRecordChannels = 4096;

// The counts of a channel record as the model takes them. A per-carrier record: channels
// within 0..kMaxRecordChannels, free and active within 0..channels. A gateway-wide record
// (which announces no channels of its own): free and active within 0..kMaxRecordChannels.
struct ChannelCounts {
  std::int32_t channels = 0;
  std::int32_t free = 0;
  std::int32_t active = 0;
};
ChannelCounts CarrierChannelCounts(const ChannelRecordView& record);
ChannelCounts GatewayWideChannelCounts(const ChannelRecordView& record);

enum class DecodeStatus {
  Ok,
  TooShort,            // shorter than prefix, header and announced records
  UnsupportedVersion,  // version text below "2"
};

struct DecodedChannelInfo {
  DecodeStatus status = DecodeStatus::TooShort;
  bool proxied = false;
  std::uint32_t proxied_address = 0;  // host byte order
  std::uint16_t proxied_port = 0;
  ChannelInfoHeader header;
  int version_number = 0;                 // the number the version text begins with
  std::size_t expected_size = 0;          // bytes the datagram must have
  std::span<const std::uint8_t> records;  // exactly record_count records of types 1 and 2

  // The number of records to read (0 for an unknown message type).
  std::size_t recordCount() const;
  ChannelRecordView channelRecord(std::size_t index) const;
  StatisticRecordView statisticRecord(std::size_t index) const;
};

// Decodes a datagram (without the socket's trailing NUL). With proxy_prefix the first
// 8 bytes name the gateway for which a proxy forwards it.
DecodedChannelInfo DecodeChannelInfo(std::span<const std::uint8_t> datagram, bool proxy_prefix);

// ---- Record classification ------------------------------------------------------------

// The carrier text split at a semicolon at position 1 or later; without one the LAIN is
// the whole text and the Sub Id 1.
struct CarrierText {
  std::string_view lain;
  std::int32_t sub_id = 1;
  bool has_semicolon = false;
};
CarrierText SplitCarrier(std::string_view carrier);

// The decimal value a text begins with (blanks and a sign allowed), 0 when none.
std::int32_t LeadingNumber(std::string_view text);

enum class RecordRoute {
  Skip,
  PerCarrier,   // LAIN;SubId of a gsm, umts, pri or bri carrier
  GatewayWide,  // channel record "41": free and active of the whole gateway
  Cdma,         // handled like a per-carrier record
  VoipProfile,  // statistic record of a VoIP profile
};

// Where a channel record goes. With static routing off, Sub Id 0 and LAIN "20" are skipped.
RecordRoute RouteChannelRecord(std::string_view technology, std::string_view carrier,
                               bool static_routing);
// Where a statistic record goes.
RecordRoute RouteStatisticRecord(std::string_view technology, std::string_view carrier,
                                 bool static_routing);

}  // namespace cv::channels
