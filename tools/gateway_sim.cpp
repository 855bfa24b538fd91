// gateway_sim: plays a farm of Ostra gateways that report their channels and call
// statistics to the channel-info server over UDP. Loopback targets only.
//
// Every round each gateway sends one channel report (message type 1: one record per
// carrier, optionally a gateway-wide "41" record) and, every --statistics-every rounds,
// one statistic report (message type 2: cumulative call counters per carrier and per VoIP
// profile). Calls start and end by a seeded random process, so the free and active counts
// move and the counters give the configured ASR and ACD. Each gateway sends from its own
// loopback address (127.0.0.0/8 is all local on Linux), so the server sees distinct senders.
//
// With --sink PORT the program is a receiver instead: it decodes, checks and counts what
// arrives, to check the simulator by hand and to measure its rate.
//
// The datagram encoder here is written on its own, independent of the server's decoder,
// so each can be checked against the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Wire format: all integers unsigned 32-bit big-endian, texts NUL-padded.
// ---------------------------------------------------------------------------------------

constexpr std::size_t kProxyPrefixSize = 8;
// Header layout: the serial fills bytes 0 to 16, bytes 16 to 24 stay zero, the version text is at
// 24, the message type at 28 and the record count at 32. For example, a channel report with two
// carriers is 36 + 2 × 28 = 92 bytes, or 100 bytes with the proxy prefix.
constexpr std::size_t kHeaderSize = 36;
// Channel record layout: technology at 0, carrier text at 4, then channels, free and active as
// 32-bit values at 16, 20 and 24.
constexpr std::size_t kChannelRecordSize = 28;
// Statistic record layout: technology at 0, name at 4, five counters at 16 to 36, eight bytes left
// zero, then connected seconds at 44 and six further figures up to byte 72.
constexpr std::size_t kStatisticRecordSize = 72;
constexpr std::size_t kSerialField = 16;
constexpr std::size_t kVersionField = 4;
constexpr std::size_t kTechnologyField = 4;
constexpr std::size_t kNameField = 12;
// ParseCarrier enforces this limit, so a carrier text never fills its 12-byte name field. VoIP
// profile names are checked against kNameField instead and may use all 12 bytes.
constexpr std::size_t kMaxCarrierText = 11;  // the carrier text always ends with a NUL
constexpr std::uint32_t kChannelReport = 1;
constexpr std::uint32_t kStatisticReport = 2;
// The largest statistic datagram is 8 + 36 + 256 × 72 = 18476 bytes. ParseCarriers allows at most
// 255 carriers and BuildGateways counts one extra record, so the gateway-wide "41" record always
// fits.
constexpr std::size_t kMaxRecordsPerGateway = 256;  // keeps every datagram far below 64 KiB

// Writes the most significant byte first whatever the host byte order is. For example, 300
// (0x0000012C) becomes 00 00 01 2C.
void StoreU32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// Used only for the port in the proxy prefix. For example, 57350 is 0xE006 and is stored as E0 06.
void StoreU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// The field is already zero; a text as long as the field fills it without a NUL.
void StoreText(std::uint8_t* at, std::size_t field, std::string_view text) {
  // A text longer than the field is cut to the field size without any error. No NUL is written, so
  // the zero padding comes entirely from DatagramWriter::grow.
  std::memcpy(at, text.data(), std::min(text.size(), field));
}

// Each byte is widened to 32 bits before it is shifted, so `at[0] << 24` cannot run into the sign
// bit of a promoted int.
std::uint32_t LoadU32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

// Reads up to the first NUL. When the field has no NUL, it takes the whole field, so a serial of
// exactly 16 characters reads back complete.
std::string LoadText(const std::uint8_t* at, std::size_t field) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(at, 0, field));
  return std::string(reinterpret_cast<const char*>(at), end ? end - at : field);
}

// The views point into CarrierConfig strings or into literals. They only need to stay valid until
// DatagramWriter::channelRecord has copied them.
struct ChannelRecord {
  std::string_view technology;
  std::string_view carrier;
  std::uint32_t channels = 0;
  std::uint32_t free = 0;
  std::uint32_t active = 0;
};

// Each field is written to a fixed offset by DatagramWriter::statisticRecord. Fields left at 0 go
// out as 0, for example the VoIP figures of a carrier record.
struct StatisticRecord {
  std::string_view technology;
  std::string_view name;  // carrier text, or the VoIP profile name
  // Filled from Counters::connected. counter_c is filled from Counters::released.
  std::uint32_t counter_a = 0;
  std::uint32_t unconnected_first = 0;
  std::uint32_t counter_c = 0;
  std::uint32_t unconnected_second = 0;
  std::uint32_t attempts = 0;
  std::uint32_t connected_seconds = 0;
  std::uint32_t signal_level_1 = 0;
  std::uint32_t signal_level_2 = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t jitter = 0;
  std::uint32_t round_trip_delay = 0;
  std::uint32_t further_voip = 0;
};

// Builds one datagram in a reused buffer: clear() keeps the capacity, so after the first
// round no allocation happens; resize() zero-fills, which gives the NUL padding.
class DatagramWriter {
 public:
  // Clearing here lets every datagram start empty in a buffer that is reused each round. The
  // writer keeps a reference, so the buffer must outlive it. Calls go in order: optional prefix,
  // header, then the records.
  explicit DatagramWriter(std::vector<std::uint8_t>& buffer) : buffer_(buffer) { buffer_.clear(); }

  // The prefix is 8 bytes: the address at 0, the port at 4, and bytes 6 and 7 left zero. The
  // address arrives in host byte order and goes out big-endian.
  void proxyPrefix(std::uint32_t address, std::uint16_t port) {
    std::uint8_t* at = grow(kProxyPrefixSize);
    StoreU32(at, address);
    StoreU16(at + 4, port);
  }

  // `records` must equal the number of record calls that follow. The sink rejects a datagram whose
  // length differs from 36 + records × record size.
  void header(std::string_view serial, std::string_view version, std::uint32_t type,
              std::uint32_t records) {
    std::uint8_t* at = grow(kHeaderSize);
    StoreText(at, kSerialField, serial);
    StoreText(at + 24, kVersionField, version);
    StoreU32(at + 28, type);
    StoreU32(at + 32, records);
  }

  void channelRecord(const ChannelRecord& record) {
    std::uint8_t* at = grow(kChannelRecordSize);
    StoreText(at, kTechnologyField, record.technology);
    StoreText(at + 4, kNameField, record.carrier);
    StoreU32(at + 16, record.channels);
    StoreU32(at + 20, record.free);
    StoreU32(at + 24, record.active);
  }

  void statisticRecord(const StatisticRecord& record) {
    std::uint8_t* at = grow(kStatisticRecordSize);
    StoreText(at, kTechnologyField, record.technology);
    StoreText(at + 4, kNameField, record.name);
    StoreU32(at + 16, record.counter_a);
    StoreU32(at + 20, record.unconnected_first);
    StoreU32(at + 24, record.counter_c);
    StoreU32(at + 28, record.unconnected_second);
    StoreU32(at + 32, record.attempts);
    // Offset 44, not 36: bytes 36 to 44 are left at the zero from grow().
    StoreU32(at + 44, record.connected_seconds);
    StoreU32(at + 48, record.signal_level_1);
    StoreU32(at + 52, record.signal_level_2);
    StoreU32(at + 56, record.packets_lost);
    StoreU32(at + 60, record.jitter);
    StoreU32(at + 64, record.round_trip_delay);
    StoreU32(at + 68, record.further_voip);
  }

 private:
  // Returns a pointer into the vector, and the next resize may reallocate. Each writer method
  // therefore finishes its stores before it grows the buffer again.
  std::uint8_t* grow(std::size_t size) {
    const std::size_t at = buffer_.size();
    buffer_.resize(at + size);
    return buffer_.data() + at;
  }

  std::vector<std::uint8_t>& buffer_;
};

// ---------------------------------------------------------------------------------------
// Farm description
// ---------------------------------------------------------------------------------------

struct CarrierConfig {
  std::string technology;
  // The text before the last ':' of a carrier item. It holds 1 to 11 characters, checked in
  // ParseCarrier.
  std::string carrier;  // "LAIN;SubId" or a bare LAIN
  std::uint32_t channels = 0;
  // Set only by an "@N" suffix. When it is absent, BuildGateways falls back to the gateway's or
  // the command line's rssi, then to a random level.
  std::optional<int> signal_level;
};

// Settings that a gateway line or --override may change for one gateway.
struct GatewaySettings {
  std::optional<double> asr;   // percent
  std::optional<double> acd;   // seconds
  std::optional<double> load;  // share of channels busy, 0 to 1
  std::optional<int> signal_level;
  std::optional<std::vector<std::string>> voip_profiles;
  std::optional<bool> gateway_wide;
  std::optional<std::uint32_t> gateway_wide_active;  // fixed active count of the "41" record

  // Copies only the fields that are set in `other`, so the later layer wins field by field. A voip
  // list replaces the earlier list as a whole and is never appended to. It is used for --override
  // onto a farm line and for the farm line onto the command-line defaults.
  void mergeFrom(const GatewaySettings& other) {
    const auto take = [](auto& mine, const auto& theirs) {
      if (theirs) {
        mine = theirs;
      }
    };
    take(asr, other.asr);
    take(acd, other.acd);
    take(load, other.load);
    take(signal_level, other.signal_level);
    take(voip_profiles, other.voip_profiles);
    take(gateway_wide, other.gateway_wide);
    take(gateway_wide_active, other.gateway_wide_active);
  }
};

// `source` is empty when the farm line says "-" and for generated gateways; BuildGateways then
// hands out an address.
struct GatewayConfig {
  std::string serial;
  std::optional<std::uint32_t> source;  // host byte order
  std::vector<CarrierConfig> carriers;
  GatewaySettings settings;
};

template <typename T>
using Parsed = std::expected<T, std::string>;

// Keeps empty parts: "a,,b" gives "a", "", "b", and an empty text gives one empty part. Callers
// reject those parts, so a stray comma is an error.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

// The copy supplies the NUL that strtod needs. Trailing text such as "5x", an out-of-range value
// (errno set) and "inf" or "nan" are refused. Exponent forms such as "1e3" are accepted.
std::optional<double> ParseNumber(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Base 10 with an inclusive range; "08" reads as 8, while "5x", "" and values outside [min, max]
// give nullopt.
std::optional<long> ParseInteger(std::string_view text, long min, long max) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || errno != 0 || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// A loopback IPv4 address in host byte order; anything outside 127.0.0.0/8 is refused.
std::optional<std::uint32_t> ParseLoopback(std::string_view text) {
  // "localhost" is the only name accepted. Everything else must be a dotted IPv4 address, because
  // inet_pton does no name lookup.
  const std::string copy = text == "localhost" ? std::string("127.0.0.1") : std::string(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) {
    return std::nullopt;
  }
  const std::uint32_t host = ntohl(address.s_addr);
  if ((host >> 24) != 127) {
    return std::nullopt;
  }
  return host;
}

// Takes host byte order, like every address held in this program, and converts back before
// formatting.
std::string FormatAddress(std::uint32_t host) {
  char text[INET_ADDRSTRLEN];
  const in_addr address{htonl(host)};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// "[technology/]carrier:channels[@signal]"
Parsed<CarrierConfig> ParseCarrier(std::string_view text, std::string_view default_technology) {
  CarrierConfig config;
  config.technology = default_technology;
  // Only the first slash counts; everything before it is the technology, so a technology cannot
  // contain '/'.
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    config.technology = text.substr(0, slash);
    text.remove_prefix(slash + 1);
  }
  // The rightmost '@' is taken, and the level must lie between 0 and 31; "@x" or "@40" fails the
  // whole carrier.
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::optional<long> level = ParseInteger(text.substr(at + 1), 0, 31);
    if (!level) {
      return std::unexpected("signal level must be 0 to 31 in '" + std::string(text) + "'");
    }
    config.signal_level = static_cast<int>(*level);
    text = text.substr(0, at);
  }
  // The rightmost ':' separates the channel count, so any earlier colon stays part of the carrier
  // text.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("carrier '" + std::string(text) + "' lacks ':channels'");
  }
  config.carrier = text.substr(0, colon);
  const std::optional<long> channels = ParseInteger(text.substr(colon + 1), 0, 10000);
  if (!channels) {
    return std::unexpected("bad channel count in '" + std::string(text) + "'");
  }
  config.channels = static_cast<std::uint32_t>(*channels);
  // Length checks come last, after the default technology may have been applied; a technology over
  // 4 characters would not fit its field.
  if (config.technology.empty() || config.technology.size() > kTechnologyField) {
    return std::unexpected("technology '" + config.technology + "' must have 1 to 4 characters");
  }
  if (config.carrier.empty() || config.carrier.size() > kMaxCarrierText) {
    return std::unexpected("carrier '" + config.carrier + "' must have 1 to 11 characters");
  }
  return config;
}

// A comma list of carrier items; the first bad item aborts with its message, and an empty item
// fails for lacking ':channels'.
Parsed<std::vector<CarrierConfig>> ParseCarriers(std::string_view text,
                                                 std::string_view default_technology) {
  std::vector<CarrierConfig> carriers;
  for (const std::string_view part : Split(text, ',')) {
    Parsed<CarrierConfig> carrier = ParseCarrier(part, default_technology);
    if (!carrier) {
      return std::unexpected(carrier.error());
    }
    carriers.push_back(std::move(*carrier));
  }
  // 255 at most, which leaves one record for the gateway-wide "41" record within
  // kMaxRecordsPerGateway.
  if (carriers.size() > kMaxRecordsPerGateway - 1) {
    return std::unexpected("too many carriers");
  }
  return carriers;
}

// "key=value" settings: asr=PCT acd=SEC load=SHARE rssi=N voip=NAME[+NAME] wide[=ACTIVE]
Parsed<GatewaySettings> ParseSettings(const std::vector<std::string_view>& items) {
  GatewaySettings settings;
  for (const std::string_view item : items) {
    const std::size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    const std::string bad = "bad setting '" + std::string(item) + "'";
    // Checked before the '=' test, so a bare "wide" is valid; "wide=20" also fixes the active
    // count of the "41" record at 20.
    if (key == "wide") {
      settings.gateway_wide = true;
      if (!value.empty()) {
        const std::optional<long> active = ParseInteger(value, 0, 100000);
        if (!active) {
          return std::unexpected(bad);
        }
        settings.gateway_wide_active = static_cast<std::uint32_t>(*active);
      }
      continue;
    }
    if (equals == std::string_view::npos) {
      return std::unexpected(bad);
    }
    if (key == "voip") {
      std::vector<std::string> profiles;
      // Profiles are joined with '+' because ',' already separates --override items; "voip=a+b"
      // gives two profiles.
      for (const std::string_view name : Split(value, '+')) {
        if (name.empty() || name.size() > kNameField) {
          return std::unexpected("VoIP profile name must have 1 to 12 characters in '" +
                                 std::string(item) + "'");
        }
        profiles.emplace_back(name);
      }
      settings.voip_profiles = std::move(profiles);
      continue;
    }
    const std::optional<double> number = ParseNumber(value);
    if (!number) {
      return std::unexpected(bad);
    }
    // Key and range are tested together, so "asr=120" fails just like an unknown key.
    if (key == "asr" && *number >= 0 && *number <= 100) {
      settings.asr = *number;
    } else if (key == "acd" && *number >= 1 && *number <= 86400) {
      settings.acd = *number;
    } else if (key == "load" && *number >= 0 && *number <= 1) {
      settings.load = *number;
    } else if (key == "rssi" && *number >= 0 && *number <= 31) {
      // The fraction is dropped: rssi=12.7 gives level 12.
      settings.signal_level = static_cast<int>(*number);
    } else {
      return std::unexpected(bad);
    }
  }
  return settings;
}

// Splits on runs of spaces, tabs and carriage returns; counting '\r' as a separator lets farm
// files with CRLF endings parse.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) {
      return words;
    }
    const std::size_t end = line.find_first_of(" \t\r", at);
    words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = end;
  }
}

// Fixed positions: serial, source ("-" for an automatic address), carrier list, then any number of
// settings. The serial is never empty here because a word always has at least one character.
Parsed<GatewayConfig> ParseGatewayLine(std::string_view line, std::string_view technology) {
  const std::vector<std::string_view> words = Words(line);
  if (words.size() < 3) {
    return std::unexpected("expected: serial source carriers [settings]");
  }
  GatewayConfig config;
  config.serial = words[0];
  if (config.serial.size() > kSerialField) {
    return std::unexpected("serial number '" + config.serial + "' is longer than 16 characters");
  }
  if (words[1] != "-") {
    config.source = ParseLoopback(words[1]);
    if (!config.source) {
      return std::unexpected("source '" + std::string(words[1]) + "' is not a loopback address");
    }
  }
  Parsed<std::vector<CarrierConfig>> carriers = ParseCarriers(words[2], technology);
  if (!carriers) {
    return std::unexpected(carriers.error());
  }
  config.carriers = std::move(*carriers);
  Parsed<GatewaySettings> settings =
      ParseSettings(std::vector<std::string_view>(words.begin() + 3, words.end()));
  if (!settings) {
    return std::unexpected(settings.error());
  }
  config.settings = std::move(*settings);
  return config;
}

// `number` counts every line read, blank and comment lines included, so an error names the real
// line of the file; the first bad line aborts the farm.
Parsed<std::vector<GatewayConfig>> ParseFarm(std::istream& in, std::string_view name,
                                             std::string_view technology) {
  std::vector<GatewayConfig> farm;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A '#' anywhere starts a comment, so no serial, carrier or setting can contain '#'.
    const std::string_view text = std::string_view(line).substr(0, line.find('#'));
    if (Words(text).empty()) {
      continue;
    }
    Parsed<GatewayConfig> gateway = ParseGatewayLine(text, technology);
    if (!gateway) {
      return std::unexpected(std::string(name) + ":" + std::to_string(number) + ": " +
                             gateway.error());
    }
    farm.push_back(std::move(*gateway));
  }
  return farm;
}

// The demo farm of sql/demo-data.sql: SIM cards per carrier from the ctrls table (the
// blocked port 4 of QSN0002 is left out), signal levels the mean rssi of those ports.
// Gateways report their serial without the "QSN" that the gateways table puts in front:
// the server adds it for its statements, and the gateway list keys its rows without it.
constexpr std::string_view kDemoFarm = R"(
0001 127.0.0.11 26201;1:2@19,26202;1:2@19
0002 127.0.0.12 26201;1:1@23,26202;1:1@9,26203;1:1@17
0003 127.0.0.13 26203;1:2@15,26201;2:2@19
0004 127.0.0.14 26201;1:2@17,26202;1:1@20,26203;1:1@26
0005 127.0.0.15 26202;1:2@14,26203;1:2@19
0006 127.0.0.16 26201;1:1@22,26202;1:1@19
)";

// A serial number pattern with exactly one %d conversion (optionally "%0Nd"); the
// pattern is applied by hand, never passed to printf.
Parsed<std::string> FormatSerial(std::string_view pattern, long number) {
  std::string out;
  bool converted = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    // The leading '0' is both the pad flag and the first width digit: "%04d" reads zero = true and
    // width 4.
    const bool zero = j < pattern.size() && pattern[j] == '0';
    std::size_t width = 0;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
      width = width * 10 + static_cast<std::size_t>(pattern[j] - '0');
      ++j;
    }
    // Refuses a second conversion, a pattern ending after '%' or its digits, a letter other than
    // 'd', or a width over 16.
    if (converted || j >= pattern.size() || pattern[j] != 'd' || width > kSerialField) {
      return std::unexpected("serial format needs exactly one %d, %Nd or %0Nd");
    }
    std::string digits = std::to_string(number);
    if (digits.size() < width) {
      digits.insert(0, width - digits.size(), zero ? '0' : ' ');
    }
    out += digits;
    converted = true;
    // Points at the 'd'; the loop's ++i then moves past it.
    i = j;
  }
  if (!converted) {
    return std::unexpected("serial format needs exactly one %d, %Nd or %0Nd");
  }
  if (out.size() > kSerialField) {
    return std::unexpected("serial number '" + out + "' is longer than 16 characters");
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------

enum class SourceMode { Auto, Bind, PacketInfo, Single };

// Defaults of every option. A set sink_port switches the program to receiver mode, and most other
// fields then go unused apart from host, duration, proxy and print.
struct Options {
  std::string host = "127.0.0.1";
  long port = 57350;
  // Farm: the demo farm unless --farm, --count or --serials says otherwise.
  std::string farm_file;
  // Its presence, or a non-empty `serials`, selects a generated farm in BuildFarm.
  std::optional<long> count;
  std::string serial_format = "%04d";
  long first = 1;
  std::string serials;
  std::string carriers = "26201;1:8,26202;1:8";
  std::string technology = "gsm";
  std::string source_base = "127.0.0.11";
  // Kept as raw text and parsed in BuildFarm, once the farm exists to look the serial up in.
  std::vector<std::pair<std::string, std::string>> overrides;  // serial, settings
  // ParseOptions sets only signal_level here (from --rssi); BuildGateways layers each gateway's
  // own settings over it.
  GatewaySettings defaults;
  // Traffic
  double asr = 55;
  double acd = 90;
  double load = 0.5;
  std::vector<std::string> voip_profiles;
  double voip_packets_lost = 2;
  double voip_jitter = 15;
  double voip_round_trip = 60;
  bool gateway_wide = false;
  std::uint64_t seed = 1;
  std::string version = "2.0";
  // Timing
  double interval = 5;
  // Unset means the simulated step equals the interval, or 1 s when the interval is 0.
  std::optional<double> sim_step;
  double duration = 60;
  // 0 means no round limit; only duration or a signal then ends the run.
  long rounds = 0;
  long statistics_every = 1;
  // 0 means counters never restart.
  long restart_every = 0;
  bool once = false;
  // Sending
  bool proxy = false;
  long gateway_port = 57350;
  SourceMode source_mode = SourceMode::Auto;
  bool verbose = false;
  // Sink
  std::optional<long> sink_port;
  double sink_idle = 2;
  bool print = false;
};

// 604800 seconds.
constexpr double kMaxDuration = 7 * 86400;

void Usage() {
  std::fprintf(
      stderr,
      "usage: gateway_sim [options]          send channel-information datagrams\n"
      "       gateway_sim --sink PORT [...]  receive, decode and count them\n"
      "Target:\n"
      "  --host ADDR            loopback address of the channel-info server (127.0.0.1)\n"
      "  --port N               channel-info port (57350)\n"
      "Farm (default: the demo farm 0001..0006, QSN0001..QSN0006 of sql/demo-data.sql):\n"
      "  --farm FILE|demo       farm description file, one gateway a line\n"
      "  --count N              N generated gateways, serials from --serial-format\n"
      "  --serial-format FMT    serial pattern with one %%d/%%0Nd (%%04d)\n"
      "  --first N              number of the first generated gateway (1)\n"
      "  --serials A,B,...      explicit serial numbers\n"
      "  --carriers LIST        carriers of generated gateways, [tech/]LAIN;SubId:channels\n"
      "                         [@signal], comma-separated (26201;1:8,26202;1:8)\n"
      "  --technology T         technology of carriers without one: gsm, umts, cdma, ... (gsm)\n"
      "  --source-base ADDR     address of the first gateway without its own (127.0.0.11)\n"
      "  --override SERIAL:K=V[,K=V]  settings of one gateway (asr, acd, load, rssi, voip,\n"
      "                         wide), as in the farm file; repeatable\n"
      "Traffic:\n"
      "  --asr PCT              answer-seizure ratio of the simulated calls (55)\n"
      "  --acd SEC              average duration of connected calls (90)\n"
      "  --load SHARE           share of channels busy, 0 to 1 (0.5)\n"
      "  --rssi N               signal level 0-31 of carriers without one (random 12-28)\n"
      "  --voip NAME[,NAME]     add VoIP profile statistic records to every gateway\n"
      "  --voip-loss N --voip-jitter MS --voip-rtd MS   VoIP figures (2, 15, 60)\n"
      "  --gateway-wide         add a gateway-wide \"41\" channel record (gateway totals)\n"
      "  --protocol-version T   version text in the header (2.0)\n"
      "  --seed N               random seed; equal seeds give equal runs (1)\n"
      "Timing:\n"
      "  --interval SEC         time between rounds, fractions allowed, 0 = flat out (5)\n"
      "  --sim-step SEC         simulated seconds per round (--interval, or 1 at 0)\n"
      "  --duration SEC         stop after this time (60, at most one week)\n"
      "  --rounds N             stop after N rounds (no limit)\n"
      "  --once                 one round of both message types, then exit\n"
      "  --statistics-every N   statistic report every N rounds, 0 = never (1)\n"
      "  --restart-every N      counters start again from 0 every N rounds (never)\n"
      "Sending:\n"
      "  --proxy                prefix each datagram with the gateway's address and port\n"
      "  --gateway-port N       port named in the proxy prefix (57350)\n"
      "  --source MODE          auto, bind (socket per gateway), pktinfo (one socket, source\n"
      "                         address per datagram), single (all from one address) (auto)\n"
      "  --verbose              per-carrier figures at the end\n"
      "Sink:\n"
      "  --sink PORT            receive on --host:PORT until --duration or --idle\n"
      "  --idle SEC             stop after this much silence once data came (2)\n"
      "  --print                print every decoded datagram and record\n");
}

// Stores a parsed option value; false when parsing failed (and said why).
template <typename Target, typename Value>
bool Assign(Target& target, const std::optional<Value>& value) {
  if (!value) {
    return false;
  }
  target = static_cast<Target>(*value);
  return true;
}

// Flags take no value; every other option consumes the next argument. A later occurrence
// overwrites an earlier one, except --override, which accumulates. nullopt, for --help as well as
// for any error, makes main print the usage and exit with 2.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--once") {
      options.once = true;
    } else if (name == "--proxy") {
      options.proxy = true;
    } else if (name == "--gateway-wide") {
      options.gateway_wide = true;
    } else if (name == "--verbose") {
      options.verbose = true;
    } else if (name == "--print") {
      options.print = true;
    } else if (name == "--help" || name == "-h") {
      return std::nullopt;
    } else {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gateway_sim: %s needs a value\n", argv[i]);
        return std::nullopt;
      }
      const std::string_view value = argv[++i];
      // By now i points at the value, so argv[i] is the value and argv[i - 1] is the option name
      // in the messages.
      const auto number = [&](double min, double max) -> std::optional<double> {
        std::optional<double> parsed = ParseNumber(value);
        if (!parsed || *parsed < min || *parsed > max) {
          std::fprintf(stderr, "gateway_sim: bad value '%s' for %s\n", argv[i], argv[i - 1]);
          return std::nullopt;
        }
        return parsed;
      };
      const auto integer = [&](long min, long max) -> std::optional<long> {
        std::optional<long> parsed = ParseInteger(value, min, max);
        if (!parsed) {
          std::fprintf(stderr, "gateway_sim: bad value '%s' for %s\n", argv[i], argv[i - 1]);
        }
        return parsed;
      };
      bool ok = true;
      if (name == "--host") {
        options.host = value;
      } else if (name == "--port") {
        ok = Assign(options.port, integer(1, 65535));
      } else if (name == "--farm") {
        options.farm_file = value;
      } else if (name == "--count") {
        ok = Assign(options.count, integer(1, 65535));
      } else if (name == "--serial-format") {
        options.serial_format = value;
      } else if (name == "--first") {
        ok = Assign(options.first, integer(0, 999999999));
      } else if (name == "--serials") {
        options.serials = value;
      } else if (name == "--carriers") {
        options.carriers = value;
      } else if (name == "--technology") {
        options.technology = value;
      } else if (name == "--source-base") {
        options.source_base = value;
      } else if (name == "--override") {
        // Split at the first colon; a serial therefore cannot contain ':', and an empty serial
        // (colon first) is refused.
        const std::size_t colon = value.find(':');
        if (colon == std::string_view::npos || colon == 0) {
          std::fprintf(stderr, "gateway_sim: --override needs SERIAL:KEY=VALUE[,...]\n");
          return std::nullopt;
        }
        options.overrides.emplace_back(value.substr(0, colon), value.substr(colon + 1));
      } else if (name == "--asr") {
        ok = Assign(options.asr, number(0, 100));
      } else if (name == "--acd") {
        ok = Assign(options.acd, number(1, 86400));
      } else if (name == "--load") {
        ok = Assign(options.load, number(0, 1));
      } else if (name == "--rssi") {
        ok = Assign(options.defaults.signal_level, integer(0, 31));
      } else if (name == "--voip") {
        // Cleared so that the last --voip wins instead of adding to earlier ones.
        options.voip_profiles.clear();
        for (const std::string_view profile : Split(value, ',')) {
          if (profile.empty() || profile.size() > kNameField) {
            std::fprintf(stderr, "gateway_sim: VoIP profile names have 1 to 12 characters\n");
            return std::nullopt;
          }
          options.voip_profiles.emplace_back(profile);
        }
      } else if (name == "--voip-loss") {
        ok = Assign(options.voip_packets_lost, number(0, 1e6));
      } else if (name == "--voip-jitter") {
        ok = Assign(options.voip_jitter, number(0, 1e6));
      } else if (name == "--voip-rtd") {
        ok = Assign(options.voip_round_trip, number(0, 1e6));
      } else if (name == "--protocol-version") {
        if (value.empty() || value.size() > kVersionField) {
          std::fprintf(stderr, "gateway_sim: the version text has 1 to 4 characters\n");
          return std::nullopt;
        }
        options.version = value;
      } else if (name == "--seed") {
        ok = Assign(options.seed, integer(0, 2147483647));
      } else if (name == "--interval") {
        ok = Assign(options.interval, number(0, 3600));
      } else if (name == "--sim-step") {
        ok = Assign(options.sim_step, number(0.001, 86400));
      } else if (name == "--duration") {
        ok = Assign(options.duration, number(0.001, kMaxDuration));
      } else if (name == "--rounds") {
        ok = Assign(options.rounds, integer(1, 2000000000));
      } else if (name == "--statistics-every") {
        ok = Assign(options.statistics_every, integer(0, 1000000));
      } else if (name == "--restart-every") {
        ok = Assign(options.restart_every, integer(1, 2000000000));
      } else if (name == "--gateway-port") {
        ok = Assign(options.gateway_port, integer(0, 65535));
      } else if (name == "--source") {
        if (value == "auto") {
          options.source_mode = SourceMode::Auto;
        } else if (value == "bind") {
          options.source_mode = SourceMode::Bind;
        } else if (value == "pktinfo") {
          options.source_mode = SourceMode::PacketInfo;
        } else if (value == "single") {
          options.source_mode = SourceMode::Single;
        } else {
          std::fprintf(stderr, "gateway_sim: --source is auto, bind, pktinfo or single\n");
          return std::nullopt;
        }
      } else if (name == "--sink") {
        ok = Assign(options.sink_port, integer(1, 65535));
      } else if (name == "--idle") {
        ok = Assign(options.sink_idle, number(0.01, 3600));
      } else {
        std::fprintf(stderr, "gateway_sim: unknown option %s\n", argv[i - 1]);
        return std::nullopt;
      }
      if (!ok) {
        return std::nullopt;
      }
    }
  }
  return options;
}

// Precedence: a farm file (other than "demo"), then --serials or --count (an explicit serial list
// beats --count), then the built-in demo farm. An override applies to every gateway with that
// serial, and one that matches none fails the build.
Parsed<std::vector<GatewayConfig>> BuildFarm(const Options& options) {
  std::vector<GatewayConfig> farm;
  if (!options.farm_file.empty() && options.farm_file != "demo") {
    std::ifstream in(options.farm_file);
    if (!in) {
      return std::unexpected("cannot read the farm file " + options.farm_file);
    }
    Parsed<std::vector<GatewayConfig>> parsed =
        ParseFarm(in, options.farm_file, options.technology);
    if (!parsed) {
      return parsed;
    }
    farm = std::move(*parsed);
  } else if (options.count || !options.serials.empty()) {
    Parsed<std::vector<CarrierConfig>> carriers =
        ParseCarriers(options.carriers, options.technology);
    if (!carriers) {
      return std::unexpected("--carriers: " + carriers.error());
    }
    std::vector<std::string> serials;
    if (!options.serials.empty()) {
      for (const std::string_view serial : Split(options.serials, ',')) {
        if (serial.empty() || serial.size() > kSerialField) {
          return std::unexpected("serial numbers have 1 to 16 characters");
        }
        serials.emplace_back(serial);
      }
    } else {
      for (long i = 0; i < *options.count; ++i) {
        Parsed<std::string> serial = FormatSerial(options.serial_format, options.first + i);
        if (!serial) {
          return std::unexpected(serial.error());
        }
        serials.push_back(std::move(*serial));
      }
    }
    for (std::string& serial : serials) {
      // Each generated gateway gets its own copy of the same carrier list, an automatic source
      // address and no own settings.
      farm.push_back(GatewayConfig{std::move(serial), std::nullopt, *carriers, {}});
    }
  } else {
    std::istringstream in{std::string(kDemoFarm)};
    Parsed<std::vector<GatewayConfig>> parsed = ParseFarm(in, "demo farm", options.technology);
    if (!parsed) {
      return parsed;
    }
    farm = std::move(*parsed);
  }
  if (farm.empty()) {
    return std::unexpected("the farm has no gateways");
  }
  for (const auto& [serial, text] : options.overrides) {
    Parsed<GatewaySettings> settings = ParseSettings(Split(text, ','));
    if (!settings) {
      return std::unexpected("--override " + serial + ": " + settings.error());
    }
    bool found = false;
    for (GatewayConfig& gateway : farm) {
      if (gateway.serial == serial) {
        gateway.settings.mergeFrom(*settings);
        found = true;
      }
    }
    if (!found) {
      return std::unexpected("--override: no gateway " + serial + " in the farm");
    }
  }
  return farm;
}

// ---------------------------------------------------------------------------------------
// Simulated gateways
// ---------------------------------------------------------------------------------------

struct Call {
  // Starts at the full duration, or less for warm-up calls; endCalls subtracts each step.
  double remaining;       // simulated seconds until the call ends
  std::uint32_t seconds;  // its whole duration, counted when it ends
};

// Cumulative since the gateway (re)started; 32-bit and wrapping, as on the gateway.
struct Counters {
  std::uint32_t attempts = 0;
  std::uint32_t unconnected_first = 0;
  std::uint32_t unconnected_second = 0;
  std::uint32_t connected = 0;  // sent as counter A
  std::uint32_t released = 0;   // sent as counter C
  std::uint32_t connected_seconds = 0;
};

// `signal_level` is the base level, and 0 means no signal figure. The two reported levels are
// redrawn around it on every warm-up and advance.
struct CarrierState {
  CarrierConfig config;
  std::vector<Call> calls;
  Counters counters;
  int signal_level = 0;
  std::uint32_t signal_level_1 = 0;
  std::uint32_t signal_level_2 = 0;
};

// `asr` is a fraction, so 55 % is stored as 0.55. The two datagram buffers are rebuilt in place
// each round and must stay untouched until the Sender has flushed them.
struct Gateway {
  std::string serial;
  std::uint32_t source = 0;  // host byte order
  double asr = 0;            // 0 to 1
  double acd = 0;
  double load = 0;
  bool gateway_wide = false;
  std::optional<std::uint32_t> gateway_wide_active;
  std::vector<std::string> voip_profiles;
  std::vector<CarrierState> carriers;
  // Seeded in BuildGateways; every random choice for this gateway's carriers, calls and VoIP
  // figures draws from it, in call order.
  std::mt19937_64 random;
  std::vector<std::uint8_t> channel_datagram;
  std::vector<std::uint8_t> statistic_datagram;
  std::size_t channel_records = 0;
  std::size_t statistic_records = 0;
};

// Share of unconnected attempts counted as the first kind (the rest: second kind).
constexpr double kFirstKindShare = 0.6;

// Owns the gateways and mutates them. It expects warmUp once, then per round an optional restart,
// then advance, then the encode calls. It keeps a reference to the Options, which must outlive it.
class Farm {
 public:
  Farm(std::vector<Gateway> gateways, const Options& options)
      : gateways_(std::move(gateways)), options_(options) {}

  std::vector<Gateway>& gateways() { return gateways_; }

  // Brings every carrier to its load at once, as if the gateways had run for a while,
  // with the counters of those calls so that the totals stay consistent.
  void warmUp() {
    for (Gateway& gateway : gateways_) {
      for (CarrierState& carrier : gateway.carriers) {
        // With load 0.5 and 8 channels the target is 4 calls; since load is at most 1, the target
        // never exceeds the channel count.
        const auto target =
            static_cast<std::size_t>(std::lround(gateway.load * carrier.config.channels));
        // The cap of 100 × target attempts ends the loop when a low ASR rarely connects, and an
        // ASR of 0 skips it entirely.
        const std::size_t most_attempts = gateway.asr > 0 ? target * 100 : 0;
        for (std::size_t n = 0; carrier.calls.size() < target && n < most_attempts; ++n) {
          // A random elapsed share places each warm-up call at a random point of its life, so the
          // calls do not all end in the same step.
          attempt(gateway, carrier, std::uniform_real_distribution<double>(0, 1)(gateway.random));
        }
        jitterSignal(gateway, carrier);
      }
    }
  }

  // Advances simulated time: ends calls that are over, starts new attempts at the rate
  // that keeps the configured load, and moves the signal levels a little.
  void advance(double seconds) {
    for (Gateway& gateway : gateways_) {
      for (CarrierState& carrier : gateway.carriers) {
        // Calls end before new ones start, so channels freed in this step can be taken again at
        // once.
        endCalls(carrier, seconds);
        startCalls(gateway, carrier, seconds);
        jitterSignal(gateway, carrier);
      }
    }
  }

  // A gateway restart: counters start from 0 again, calls in progress are lost.
  void restart() {
    for (Gateway& gateway : gateways_) {
      for (CarrierState& carrier : gateway.carriers) {
        // The per-carrier signal levels are kept; only counters and calls go.
        carrier.counters = Counters{};
        carrier.calls.clear();
      }
    }
  }

  // Busy never exceeds channels, because warm-up stays at or below the channel count and
  // startCalls stops at capacity, so `channels - busy` cannot wrap. The totals of all carriers
  // feed the "41" record.
  void encodeChannelReport(Gateway& gateway) const {
    DatagramWriter writer(gateway.channel_datagram);
    if (options_.proxy) {
      writer.proxyPrefix(gateway.source, static_cast<std::uint16_t>(options_.gateway_port));
    }
    const auto records =
        static_cast<std::uint32_t>(gateway.carriers.size() + (gateway.gateway_wide ? 1 : 0));
    writer.header(gateway.serial, options_.version, kChannelReport, records);
    std::uint32_t channels = 0;
    std::uint32_t free = 0;
    std::uint32_t active = 0;
    for (const CarrierState& carrier : gateway.carriers) {
      const auto busy = static_cast<std::uint32_t>(carrier.calls.size());
      writer.channelRecord({carrier.config.technology, carrier.config.carrier,
                            carrier.config.channels, carrier.config.channels - busy, busy});
      channels += carrier.config.channels;
      free += carrier.config.channels - busy;
      active += busy;
    }
    if (gateway.gateway_wide) {
      // A fixed active count replaces the summed one; e.g. 16 channels with wide=20 reports active
      // 20 and free 0, since free is floored at 0.
      if (gateway.gateway_wide_active) {
        active = *gateway.gateway_wide_active;
        free = channels > active ? channels - active : 0;
      }
      // The "41" record always carries technology "gsm", whatever the carriers use.
      writer.channelRecord({"gsm", "41", channels, free, active});
    }
    gateway.channel_records = records;
  }

  // One record per carrier, then one per VoIP profile. `records` is computed up front to match
  // exactly what is written.
  void encodeStatisticReport(Gateway& gateway) const {
    DatagramWriter writer(gateway.statistic_datagram);
    if (options_.proxy) {
      writer.proxyPrefix(gateway.source, static_cast<std::uint16_t>(options_.gateway_port));
    }
    const auto records =
        static_cast<std::uint32_t>(gateway.carriers.size() + gateway.voip_profiles.size());
    writer.header(gateway.serial, options_.version, kStatisticReport, records);
    Counters total;
    for (const CarrierState& carrier : gateway.carriers) {
      const Counters& c = carrier.counters;
      writer.statisticRecord({.technology = carrier.config.technology,
                              .name = carrier.config.carrier,
                              .counter_a = c.connected,
                              .unconnected_first = c.unconnected_first,
                              .counter_c = c.released,
                              .unconnected_second = c.unconnected_second,
                              .attempts = c.attempts,
                              .connected_seconds = c.connected_seconds,
                              .signal_level_1 = carrier.signal_level_1,
                              .signal_level_2 = carrier.signal_level_2});
      total.attempts += c.attempts;
      total.unconnected_first += c.unconnected_first;
      total.unconnected_second += c.unconnected_second;
      total.connected += c.connected;
      total.released += c.released;
      total.connected_seconds += c.connected_seconds;
    }
    // A VoIP profile carries the calls of the whole gateway on its IP side.
    for (const std::string& profile : gateway.voip_profiles) {
      writer.statisticRecord({.technology = "voip",
                              .name = profile,
                              .counter_a = total.connected,
                              .unconnected_first = total.unconnected_first,
                              .counter_c = total.released,
                              .unconnected_second = total.unconnected_second,
                              .attempts = total.attempts,
                              .connected_seconds = total.connected_seconds,
                              .packets_lost = around(gateway, options_.voip_packets_lost),
                              .jitter = around(gateway, options_.voip_jitter),
                              .round_trip_delay = around(gateway, options_.voip_round_trip)});
    }
    gateway.statistic_records = records;
  }

 private:
  // One attempt; a connected call occupies a channel for a duration spread evenly around
  // the ACD (half to one and a half times), so the connected seconds per connected call
  // tend to the ACD. `elapsed` is the share of the call already over (warm-up only).
  void attempt(Gateway& gateway, CarrierState& carrier, double elapsed = 0) {
    Counters& counters = carrier.counters;
    ++counters.attempts;
    std::uniform_real_distribution<double> unit(0, 1);
    if (unit(gateway.random) < gateway.asr) {
      ++counters.connected;
      const auto low = static_cast<long>(std::max(1.0, std::round(gateway.acd * 0.5)));
      const auto high = static_cast<long>(std::max(1.0, std::round(gateway.acd * 1.5)));
      const auto seconds = static_cast<std::uint32_t>(
          std::uniform_int_distribution<long>(low, high)(gateway.random));
      carrier.calls.push_back({seconds * (1 - elapsed), seconds});
    } else if (unit(gateway.random) < kFirstKindShare) {
      ++counters.unconnected_first;
    } else {
      ++counters.unconnected_second;
    }
  }

  // Removes finished calls by moving the last call into the gap, so the order is not kept. The
  // index is not advanced after a removal, so the moved call is decremented and checked exactly
  // once in this step.
  static void endCalls(CarrierState& carrier, double seconds) {
    for (std::size_t i = 0; i < carrier.calls.size();) {
      Call& call = carrier.calls[i];
      call.remaining -= seconds;
      if (call.remaining > 0) {
        ++i;
        continue;
      }
      // The whole duration is counted when the call ends, including the part that warm-up placed
      // before the start of the run.
      carrier.counters.connected_seconds += call.seconds;
      ++carrier.counters.released;
      call = carrier.calls.back();
      carrier.calls.pop_back();
    }
  }

  // Attempts arrive as a Poisson process; an attempt needs a free channel, a gateway
  // with all channels busy makes none.
  void startCalls(Gateway& gateway, CarrierState& carrier, double seconds) {
    const double connected_per_second = gateway.load * carrier.config.channels / gateway.acd;
    const double attempts_per_second = connected_per_second / std::max(gateway.asr, 0.05);
    const double mean = attempts_per_second * seconds;
    // A mean of 0 (load 0 or no channels) is skipped, since std::poisson_distribution needs a
    // positive mean.
    if (mean <= 0) {
      return;
    }
    const int attempts = std::poisson_distribution<int>(mean)(gateway.random);
    // Draws beyond the free channels are dropped without being counted as attempts.
    for (int i = 0; i < attempts && carrier.calls.size() < carrier.config.channels; ++i) {
      attempt(gateway, carrier);
    }
  }

  // Level 0 stands for "no signal figure" and stays 0.
  static void jitterSignal(Gateway& gateway, CarrierState& carrier) {
    if (carrier.signal_level == 0) {
      carrier.signal_level_1 = carrier.signal_level_2 = 0;
      return;
    }
    std::uniform_int_distribution<int> step(-2, 2);
    carrier.signal_level_1 =
        static_cast<std::uint32_t>(std::clamp(carrier.signal_level + step(gateway.random), 1, 31));
    carrier.signal_level_2 =
        static_cast<std::uint32_t>(std::clamp(carrier.signal_level + step(gateway.random), 1, 31));
  }

  // A figure that varies by up to 20 % around its base.
  static std::uint32_t around(Gateway& gateway, double base) {
    const double factor = std::uniform_real_distribution<double>(0.8, 1.2)(gateway.random);
    return static_cast<std::uint32_t>(std::lround(base * factor));
  }

  std::vector<Gateway> gateways_;
  const Options& options_;
};

// The next loopback address after `address`, skipping host bytes 0 and 255.
std::uint32_t NextSource(std::uint32_t address) {
  do {
    ++address;
  } while ((address & 0xff) == 0 || (address & 0xff) == 0xff);
  return address;
}

// Turns parsed configs into simulation state. It hands out source addresses from --source-base,
// resolves every setting (carrier, then gateway settings, then command line), seeds one generator
// per gateway and draws the carriers' base signal levels.
Parsed<std::vector<Gateway>> BuildGateways(const std::vector<GatewayConfig>& farm,
                                           const Options& options) {
  std::optional<std::uint32_t> next = ParseLoopback(options.source_base);
  if (!next) {
    return std::unexpected("--source-base " + options.source_base + " is not a loopback address");
  }
  // Automatic addresses skip those that farm lines name themselves.
  std::set<std::uint32_t> taken;
  for (const GatewayConfig& config : farm) {
    if (config.source) {
      taken.insert(*config.source);
    }
  }
  while (taken.contains(*next)) {
    next = NextSource(*next);
  }
  std::vector<Gateway> gateways;
  gateways.reserve(farm.size());
  for (std::size_t index = 0; index < farm.size(); ++index) {
    const GatewayConfig& config = farm[index];
    // The command-line defaults come first and the gateway's own settings (farm line plus
    // overrides) are merged over them.
    GatewaySettings settings = options.defaults;
    settings.mergeFrom(config.settings);
    Gateway gateway;
    gateway.serial = config.serial;
    if (config.source) {
      gateway.source = *config.source;
    } else {
      gateway.source = *next;
      // After assigning, the next free address is prepared at once; the range check tests that
      // next address, not the one just given out.
      do {
        next = NextSource(*next);
      } while (taken.contains(*next));
      if ((*next >> 24) != 127) {
        return std::unexpected("the farm runs out of loopback source addresses");
      }
    }
    // Percent becomes a fraction: 55 becomes 0.55.
    gateway.asr = settings.asr.value_or(options.asr) / 100;
    gateway.acd = settings.acd.value_or(options.acd);
    gateway.load = settings.load.value_or(options.load);
    gateway.gateway_wide = settings.gateway_wide.value_or(options.gateway_wide);
    gateway.gateway_wide_active = settings.gateway_wide_active;
    gateway.voip_profiles = settings.voip_profiles.value_or(options.voip_profiles);
    // The +1 reserves room for the "41" record even when the gateway-wide record is off.
    if (config.carriers.size() + gateway.voip_profiles.size() + 1 > kMaxRecordsPerGateway) {
      return std::unexpected("gateway " + config.serial + " has too many records");
    }
    // One generator per gateway: a gateway's run does not depend on the others.
    gateway.random.seed(options.seed * 1000003 + index);
    for (const CarrierConfig& carrier_config : config.carriers) {
      CarrierState carrier;
      carrier.config = carrier_config;
      // value_or evaluates its argument every time, so a random level is drawn for each carrier
      // even when a configured level wins; each carrier takes one draw either way.
      carrier.signal_level = carrier_config.signal_level.value_or(settings.signal_level.value_or(
          std::uniform_int_distribution<int>(12, 28)(gateway.random)));
      gateway.carriers.push_back(std::move(carrier));
    }
    gateways.push_back(std::move(gateway));
  }
  return gateways;
}

// ---------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------

class FileDescriptor {
 public:
  // Owns one descriptor and closes it on destruction. Declaring the move operations leaves it
  // move-only; move assignment swaps, so the previously held descriptor is closed when the
  // moved-from object dies.
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes host byte order and converts both address and port to network order.
sockaddr_in SocketAddress(std::uint32_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  return address;
}

// The 4 MiB send buffer is a request that the kernel may cap, and its result is ignored. Binding
// to port 0 lets the kernel choose the port. A failed bind returns an invalid descriptor, and the
// opened socket is closed by its destructor.
FileDescriptor UdpSocket(std::optional<std::uint32_t> bind_to) {
  FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return socket;
  }
  const int size = 4 << 20;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bind_to) {
    const sockaddr_in address = SocketAddress(*bind_to, 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return FileDescriptor();
    }
  }
  return socket;
}

// Only used for the start-up line. Auto never remains after a successful Sender::open.
const char* ModeName(SourceMode mode) {
  switch (mode) {
    case SourceMode::Bind:
      return "one socket per gateway, bound to its address";
    case SourceMode::PacketInfo:
      return "one socket, source address per datagram (IP_PKTINFO)";
    case SourceMode::Single:
      return "one socket, one source address";
    case SourceMode::Auto:
      break;
  }
  return "auto";
}

// Sends the gateways' datagrams: in bind mode one sendto per datagram on the gateway's
// own socket, otherwise batched with sendmmsg on one socket.
class Sender {
 public:
  // Queued datagrams are sent as soon as 256 are waiting, and the rest at flush().
  static constexpr std::size_t kBatch = 256;

  // vectors_ and controls_ are sized once and messages_ reserved, so the pointers stored in each
  // mmsghdr stay valid until the batch is sent.
  Sender(const sockaddr_in& target, std::size_t gateways) : target_(target) {
    socket_of_.resize(gateways);
    messages_.reserve(kBatch);
    vectors_.resize(kBatch);
    controls_.resize(kBatch);
  }

  // Opens the sockets; falls back from bind to pktinfo to single when the host says no.
  SourceMode open(SourceMode wanted, const std::vector<Gateway>& gateways) {
    mode_ = wanted;
    if (mode_ == SourceMode::Auto || mode_ == SourceMode::Bind) {
      if (openBound(gateways)) {
        mode_ = SourceMode::Bind;
        return mode_;
      }
      std::fprintf(stderr,
                   "gateway_sim: cannot bind one socket per gateway (%s); "
                   "falling back to one socket\n",
                   std::strerror(errno));
      mode_ = SourceMode::PacketInfo;
    }
    shared_ = UdpSocket(std::nullopt);
    if (!shared_.valid()) {
      std::fprintf(stderr, "gateway_sim: socket: %s\n", std::strerror(errno));
      return SourceMode::Auto;
    }
    return mode_;
  }

  SourceMode mode() const { return mode_; }

  // Outside bind mode only a pointer to `data` is queued, so the buffer must not change until
  // flush(). RunSimulator flushes every round before the gateways' buffers are rebuilt.
  void send(std::size_t gateway, std::uint32_t source, const std::vector<std::uint8_t>& data) {
    if (mode_ == SourceMode::Bind) {
      const ssize_t sent = ::sendto(socket_of_[gateway].get(), data.data(), data.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
      count(sent >= 0);
      return;
    }
    const std::size_t slot = messages_.size();
    // The const_cast only fits iovec's non-const pointer; sendmmsg reads the bytes and does not
    // write them.
    vectors_[slot] = {const_cast<std::uint8_t*>(data.data()), data.size()};
    mmsghdr message{};
    message.msg_hdr.msg_name = &target_;
    message.msg_hdr.msg_namelen = sizeof target_;
    message.msg_hdr.msg_iov = &vectors_[slot];
    message.msg_hdr.msg_iovlen = 1;
    // IP_PKTINFO with ipi_spec_dst asks the kernel to use that source address for this datagram on
    // the unbound shared socket.
    if (mode_ == SourceMode::PacketInfo) {
      Control& control = controls_[slot];
      std::memset(&control, 0, sizeof control);
      message.msg_hdr.msg_control = control.bytes;
      message.msg_hdr.msg_controllen = sizeof control.bytes;
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(source);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    messages_.push_back(message);
    if (messages_.size() == kBatch) {
      flush();
    }
  }

  // sendmmsg may send only part of the batch, so it loops from the first unsent message; EINTR
  // retries the same position.
  void flush() {
    std::size_t done = 0;
    while (done < messages_.size()) {
      const int sent = ::sendmmsg(shared_.get(), messages_.data() + done,
                                  static_cast<unsigned>(messages_.size() - done), 0);
      if (sent > 0) {
        sent_ += static_cast<std::uint64_t>(sent);
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      // The fallback happens only while nothing has been sent. It strips the control data from the
      // queued messages and retries them in single mode.
      if (mode_ == SourceMode::PacketInfo && sent_ == 0 && (errno == EINVAL || errno == EPERM)) {
        std::fprintf(stderr,
                     "gateway_sim: per-datagram source addresses refused (%s); "
                     "sending from one address\n",
                     std::strerror(errno));
        mode_ = SourceMode::Single;
        for (mmsghdr& message : messages_) {
          message.msg_hdr.msg_control = nullptr;
          message.msg_hdr.msg_controllen = 0;
        }
        continue;
      }
      ++errors_;  // drop the datagram that failed and go on with the rest
      reportError();
      ++done;
    }
    messages_.clear();
  }

  std::uint64_t sent() const { return sent_; }
  std::uint64_t errors() const { return errors_; }

 private:
  // alignas matches what CMSG_FIRSTHDR and CMSG_DATA expect of the buffer.
  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };

  // The 64 spare descriptors cover the ones the process already holds. On the first failure every
  // socket made so far is closed, errno is kept for the caller's message, and the caller falls
  // back to one socket.
  bool openBound(const std::vector<Gateway>& gateways) {
    // A large farm needs a descriptor per gateway; raise the soft limit as far as allowed.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < gateways.size() + 64) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, gateways.size() + 64);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (std::size_t i = 0; i < gateways.size(); ++i) {
      socket_of_[i] = UdpSocket(gateways[i].source);
      if (!socket_of_[i].valid()) {
        const int error = errno;
        socket_of_.clear();
        socket_of_.resize(gateways.size());
        errno = error;
        return false;
      }
    }
    return true;
  }

  void count(bool ok) {
    if (ok) {
      ++sent_;
    } else {
      ++errors_;
      reportError();
    }
  }

  // Only the first five failures are printed; the error count keeps counting them all.
  void reportError() {
    if (errors_ <= 5) {
      std::fprintf(stderr, "gateway_sim: send failed: %s\n", std::strerror(errno));
    }
  }

  sockaddr_in target_;
  SourceMode mode_ = SourceMode::Auto;
  FileDescriptor shared_;
  std::vector<FileDescriptor> socket_of_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<Control> controls_;
  std::uint64_t sent_ = 0;
  std::uint64_t errors_ = 0;
};

// Set only from the signal handler; every loop checks it to end the run after the current round or
// poll.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Sleeps until `until` in short steps so that a signal ends the run promptly.
void SleepUntil(Clock::time_point until) {
  while (!g_stop && Clock::now() < until) {
    std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(100)));
  }
}

// Fractional seconds, used for the rates printed at the end.
double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// `connected` is attempts minus both failure kinds, so calls still in progress count. ACD divides
// by ended calls only. Example: 100 attempts, 30 + 15 failed gives 55 connected and ASR 55.0.
void PrintCarrierFigures(const std::vector<Gateway>& gateways) {
  std::printf("%-16s %-4s %-11s %5s %5s %9s %9s %7s %8s\n", "serial", "tech", "carrier", "chan",
              "busy", "attempts", "connected", "ASR %", "ACD s");
  for (const Gateway& gateway : gateways) {
    for (const CarrierState& carrier : gateway.carriers) {
      const Counters& c = carrier.counters;
      const std::uint32_t connected = c.attempts - c.unconnected_first - c.unconnected_second;
      const double asr = c.attempts ? 100.0 * connected / c.attempts : 0;
      const double acd = c.released ? static_cast<double>(c.connected_seconds) / c.released : 0;
      std::printf("%-16s %-4s %-11s %5u %5zu %9u %9u %7.1f %8.1f\n", gateway.serial.c_str(),
                  carrier.config.technology.c_str(), carrier.config.carrier.c_str(),
                  carrier.config.channels, carrier.calls.size(), c.attempts, connected, asr, acd);
    }
  }
}

// Validates the target, builds farm and gateways, opens sockets, warms up, then runs rounds until
// the round limit, the deadline or a signal. It exits with 2 for setup errors, 1 if any send
// failed and 0 otherwise.
int RunSimulator(const Options& options) {
  const std::optional<std::uint32_t> host = ParseLoopback(options.host);
  if (!host) {
    std::fprintf(stderr, "gateway_sim: %s is not a loopback address; refused\n",
                 options.host.c_str());
    return 2;
  }
  Parsed<std::vector<GatewayConfig>> farm = BuildFarm(options);
  if (!farm) {
    std::fprintf(stderr, "gateway_sim: %s\n", farm.error().c_str());
    return 2;
  }
  Parsed<std::vector<Gateway>> built = BuildGateways(*farm, options);
  if (!built) {
    std::fprintf(stderr, "gateway_sim: %s\n", built.error().c_str());
    return 2;
  }
  Farm simulation(std::move(*built), options);
  std::vector<Gateway>& gateways = simulation.gateways();

  // A proxy forwards from its own address; the prefix names each gateway.
  SourceMode wanted = options.source_mode;
  // Only auto is changed; an explicit --source with --proxy stays as given.
  if (options.proxy && wanted == SourceMode::Auto) {
    wanted = SourceMode::Single;
  }
  Sender sender(SocketAddress(*host, static_cast<std::uint16_t>(options.port)), gateways.size());
  if (sender.open(wanted, gateways) == SourceMode::Auto) {
    return 2;
  }

  // --once also forces the statistic report and ignores the deadline in the loop test.
  const long rounds = options.once ? 1 : options.rounds;
  // Interval 5 gives 5 simulated seconds per round, interval 0 gives 1, and --sim-step overrides
  // both.
  const double step = options.sim_step.value_or(options.interval > 0 ? options.interval : 1.0);
  // Counts carriers only, not the "41" or VoIP records; it is printed as the carrier count.
  std::size_t records_per_round = 0;
  for (const Gateway& gateway : gateways) {
    records_per_round += gateway.carriers.size();
  }
  std::fprintf(stderr,
               "gateway_sim: %zu gateways, %zu carriers, to %s:%ld, version \"%s\", interval "
               "%g s, %s%s\n",
               gateways.size(), records_per_round, FormatAddress(*host).c_str(), options.port,
               options.version.c_str(), options.interval, ModeName(sender.mode()),
               options.proxy ? ", proxy prefix" : "");

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Round 0 then reports the warmed-up state before any time has been advanced.
  simulation.warmUp();

  std::uint64_t channel_datagrams = 0;
  std::uint64_t statistic_datagrams = 0;
  std::uint64_t channel_records = 0;
  std::uint64_t statistic_records = 0;
  long round = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(options.duration));
  Clock::time_point finished = start;
  while (!g_stop && (rounds == 0 || round < rounds) && (options.once || Clock::now() < deadline)) {
    if (round > 0) {
      // With --restart-every 10, rounds 10, 20, ... restart before advancing, so their reports
      // show counters of a single step.
      if (options.restart_every > 0 && round % options.restart_every == 0) {
        simulation.restart();
      }
      simulation.advance(step);
    }
    // Statistics go out in rounds 0, N, 2N and so on.
    const bool statistics =
        options.once || (options.statistics_every > 0 && round % options.statistics_every == 0);
    for (std::size_t i = 0; i < gateways.size(); ++i) {
      Gateway& gateway = gateways[i];
      simulation.encodeChannelReport(gateway);
      sender.send(i, gateway.source, gateway.channel_datagram);
      ++channel_datagrams;
      channel_records += gateway.channel_records;
      if (statistics) {
        simulation.encodeStatisticReport(gateway);
        sender.send(i, gateway.source, gateway.statistic_datagram);
        ++statistic_datagrams;
        statistic_records += gateway.statistic_records;
      }
    }
    // Sends the rest of the batch before sleeping, which also frees the gateways' buffers for the
    // next round.
    sender.flush();
    finished = Clock::now();
    ++round;
    if (options.interval > 0 && (rounds == 0 || round < rounds) && !options.once) {
      // Rounds are scheduled from the start time, not from the end of the last round, so delays do
      // not add up. An overrunning round is followed at once; e.g. with interval 5, round 3 is due
      // at start + 15 s.
      const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.interval * round));
      SleepUntil(std::min(next, deadline));
    }
  }

  // Measured to the end of the last round, not to the end of the last sleep, with a floor that
  // avoids dividing by zero.
  const double elapsed = std::max(Seconds(finished - start), 1e-9);
  const std::uint64_t datagrams = channel_datagrams + statistic_datagrams;
  std::printf(
      "gateway_sim: %zu gateways, %ld rounds in %.3f s; sent %llu datagrams (%llu channel, %llu "
      "statistic), %llu channel records, %llu statistic records, %llu send errors\n",
      gateways.size(), round, elapsed, static_cast<unsigned long long>(sender.sent()),
      static_cast<unsigned long long>(channel_datagrams),
      static_cast<unsigned long long>(statistic_datagrams),
      static_cast<unsigned long long>(channel_records),
      static_cast<unsigned long long>(statistic_records),
      static_cast<unsigned long long>(sender.errors()));
  std::printf("gateway_sim: rate %.0f datagrams/s, %.0f channel records/s, %.0f records/s\n",
              datagrams / elapsed, channel_records / elapsed,
              (channel_records + statistic_records) / elapsed);
  if (options.verbose) {
    PrintCarrierFigures(gateways);
  }
  return sender.errors() == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Sink: a receiver that decodes by the field table, for checks and rate measurements.
// ---------------------------------------------------------------------------------------

struct SinkTotals {
  // Every received datagram, including old-version and malformed ones.
  std::uint64_t datagrams = 0;
  std::uint64_t channel_datagrams = 0;
  std::uint64_t statistic_datagrams = 0;
  std::uint64_t channel_records = 0;
  std::uint64_t statistic_records = 0;
  // Datagrams whose version text is empty or starts below '2'; their records are not checked.
  std::uint64_t old_version = 0;
  std::uint64_t malformed = 0;
  std::set<std::string> serials;
  std::set<std::string> senders;
};

// Strips the optional proxy prefix, then checks the header, the version and the length against the
// record count. Only a datagram that passes every check adds its serial and its record counts.
void DecodeInto(const std::uint8_t* data, std::size_t size, const sockaddr_in& from,
                const Options& options, SinkTotals& totals) {
  ++totals.datagrams;
  std::string sender =
      FormatAddress(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(ntohs(from.sin_port));
  if (options.proxy) {
    if (size < kProxyPrefixSize) {
      ++totals.malformed;
      return;
    }
    // The prefix names the gateway the datagram is for; it is added to the sender text, so each
    // forwarded gateway counts as its own sender.
    sender += " for " + FormatAddress(LoadU32(data)) + ":" +
              std::to_string((std::uint32_t{data[4]} << 8) | data[5]);
    data += kProxyPrefixSize;
    size -= kProxyPrefixSize;
  }
  if (size < kHeaderSize) {
    ++totals.malformed;
    return;
  }
  const std::string serial = LoadText(data, kSerialField);
  const std::string version = LoadText(data + 24, kVersionField);
  const std::uint32_t type = LoadU32(data + 28);
  const std::uint32_t count = LoadU32(data + 32);
  // An unknown type gives record size 0 and is counted as malformed below.
  const std::size_t record_size = type == kChannelReport     ? kChannelRecordSize
                                  : type == kStatisticReport ? kStatisticRecordSize
                                                             : 0;
  if (options.print) {
    std::printf("%s serial %s version %s type %u records %u (%zu bytes)\n", sender.c_str(),
                serial.c_str(), version.c_str(), type, count, size);
  }
  totals.senders.insert(std::move(sender));
  if (version.empty() || version[0] < '2') {
    ++totals.old_version;
    return;
  }
  // The product is taken in 64 bits, so a count such as 0xFFFFFFFF cannot wrap into a match.
  if (record_size == 0 || (size - kHeaderSize) != std::uint64_t{count} * record_size) {
    ++totals.malformed;
    return;
  }
  totals.serials.insert(serial);
  const std::uint8_t* record = data + kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i, record += record_size) {
    const std::string technology = LoadText(record, kTechnologyField);
    const std::string name = LoadText(record + 4, kNameField);
    if (!options.print) {
      continue;
    }
    if (type == kChannelReport) {
      std::printf("  %-4s %-12s channels %u free %u active %u\n", technology.c_str(), name.c_str(),
                  LoadU32(record + 16), LoadU32(record + 20), LoadU32(record + 24));
    } else {
      std::printf(
          "  %-4s %-12s A %u unconn1 %u C %u unconn2 %u attempts %u seconds %u level %u/%u "
          "lost %u jitter %u rtd %u\n",
          technology.c_str(), name.c_str(), LoadU32(record + 16), LoadU32(record + 20),
          LoadU32(record + 24), LoadU32(record + 28), LoadU32(record + 32), LoadU32(record + 44),
          LoadU32(record + 48), LoadU32(record + 52), LoadU32(record + 56), LoadU32(record + 60),
          LoadU32(record + 64));
    }
  }
  // At this point the type is 1 or 2, because any other type returned above.
  if (type == kChannelReport) {
    ++totals.channel_datagrams;
    totals.channel_records += count;
  } else {
    ++totals.statistic_datagrams;
    totals.statistic_records += count;
  }
}

// Receives on a non-blocking socket, waiting with poll and reading up to 64 datagrams per recvmmsg
// call into 64 KiB slots. It ends on the duration, on idle time after the first datagram, or on a
// signal. It returns 1 if anything was malformed.
int RunSink(const Options& options) {
  const std::optional<std::uint32_t> host = ParseLoopback(options.host);
  if (!host) {
    std::fprintf(stderr, "gateway_sim: %s is not a loopback address; refused\n",
                 options.host.c_str());
    return 2;
  }
  FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int size = 32 << 20;
  // SO_RCVBUFFORCE passes net.core.rmem_max when allowed; otherwise take what we get.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const sockaddr_in address = SocketAddress(*host, static_cast<std::uint16_t>(*options.sink_port));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "gateway_sim: bind %s:%ld: %s\n", options.host.c_str(), *options.sink_port,
                 std::strerror(errno));
    return 2;
  }
  std::fprintf(stderr, "gateway_sim: sink on %s:%ld\n", FormatAddress(*host).c_str(),
               *options.sink_port);
  std::fflush(stderr);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kBufferSize = 65536;
  std::vector<std::uint8_t> buffers(kBatch * kBufferSize);
  std::vector<iovec> vectors(kBatch);
  std::vector<sockaddr_in> senders(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  SinkTotals totals;
  const Clock::time_point start = Clock::now();
  const auto limit = std::chrono::duration<double>(options.duration);
  const auto idle = std::chrono::duration<double>(options.sink_idle);
  Clock::time_point first{};
  Clock::time_point last{};
  while (!g_stop && Clock::now() - start < limit) {
    // The idle limit only starts once data has come, so a sink started before the simulator waits
    // up to the full duration.
    if (totals.datagrams > 0 && Clock::now() - last > idle) {
      break;
    }
    pollfd poll_fd{socket.get(), POLLIN, 0};
    // The 50 ms timeout makes the loop recheck the signal, duration and idle limits even when
    // nothing arrives.
    if (::poll(&poll_fd, 1, 50) <= 0) {
      continue;
    }
    // recvmmsg overwrites msg_namelen and msg_len, so the headers are rebuilt before every call.
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers.data() + i * kBufferSize, kBufferSize};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    const int received = ::recvmmsg(socket.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0) {
      continue;
    }
    last = Clock::now();
    if (totals.datagrams == 0) {
      first = last;
    }
    for (int i = 0; i < received; ++i) {
      DecodeInto(buffers.data() + static_cast<std::size_t>(i) * kBufferSize, messages[i].msg_len,
                 senders[i], options, totals);
    }
  }
  // The rate covers first to last batch, not the whole run, so start-up wait and idle tail are
  // left out.
  const double elapsed = std::max(Seconds(last - first), 1e-9);
  std::printf(
      "gateway_sim sink: %llu datagrams (%llu channel, %llu statistic), %llu channel records, "
      "%llu statistic records, %llu old version, %llu malformed, %zu serials, %zu senders\n",
      static_cast<unsigned long long>(totals.datagrams),
      static_cast<unsigned long long>(totals.channel_datagrams),
      static_cast<unsigned long long>(totals.statistic_datagrams),
      static_cast<unsigned long long>(totals.channel_records),
      static_cast<unsigned long long>(totals.statistic_records),
      static_cast<unsigned long long>(totals.old_version),
      static_cast<unsigned long long>(totals.malformed), totals.serials.size(),
      totals.senders.size());
  std::printf(
      "gateway_sim sink: rate %.0f datagrams/s, %.0f channel records/s over %.3f s (first to "
      "last datagram)\n",
      totals.datagrams / elapsed, totals.channel_records / elapsed, elapsed);
  return totals.malformed == 0 ? 0 : 1;
}

}  // namespace

// The presence of --sink picks the mode; a parse error or --help prints the usage and exits with
// 2.
int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  return options->sink_port ? RunSink(*options) : RunSimulator(*options);
}
