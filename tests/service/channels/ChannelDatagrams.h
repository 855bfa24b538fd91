/*
 * Builds the channel-information datagrams the decoder tests feed in, writing every field at a
 * fixed width with integers in big-endian order. The constructor lays down a 36-byte header whose
 * last four bytes, at offset 32, hold the record count. channel() appends 28-byte records and
 * statistic() 72-byte records, and each call adds one to the count. build() copies the bytes and
 * writes the count into the copy, so one builder can be built more than once, and buildProxied()
 * puts an 8-byte prefix in front of that copy.
 */
#pragma once

// Channel-information datagrams as the gateways send them, built byte by byte.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace cv::channels::test {

// Values for one statistic record; fields left unset are written as zero.
struct StatisticValues {
  std::uint32_t attempts = 0;
  std::uint32_t unconnected_first = 0;
  std::uint32_t unconnected_second = 0;
  std::uint32_t seconds = 0;
  std::uint32_t level_1 = 0;
  std::uint32_t level_2 = 0;
};

class DatagramBuilder {
 public:
  DatagramBuilder(std::string_view serial, std::uint32_t message_type,
                  std::string_view version = "2.0")
      : type_(message_type) {
    // The header takes 16 + 8 + 4 + 4 + 4 = 36 bytes, which puts the record count at offset 32.
    Text(serial, 16);
    Text("", 8);
    Text(version, 4);
    U32(message_type);
    U32(0);  // record count, set by build()
  }

  DatagramBuilder& channel(std::string_view technology, std::string_view carrier,
                           std::uint32_t channels, std::uint32_t free, std::uint32_t active) {
    // One channel record takes 4 + 12 + 3 * 4 = 28 bytes.
    Text(technology, 4);
    Text(carrier, 12);
    U32(channels);
    U32(free);
    U32(active);
    ++count_;
    return *this;
  }

  DatagramBuilder& statistic(std::string_view technology, std::string_view carrier,
                             const StatisticValues& v) {
    Text(technology, 4);
    Text(carrier, 12);
    U32(0);  // counter A
    U32(v.unconnected_first);
    U32(0);  // counter C
    U32(v.unconnected_second);
    U32(v.attempts);
    // Eight zero bytes sit between the attempts counter and the connected seconds.
    Text("", 8);
    U32(v.seconds);
    U32(v.level_1);
    U32(v.level_2);
    // These four zero counters end the record at 72 bytes: 16 bytes of text, five counters, 8
    // padding bytes, three counters and these four.
    for (int i = 0; i < 4; ++i) {
      U32(0);
    }
    ++count_;
    return *this;
  }

  // Announces `count` records whatever was added (for short datagrams).
  DatagramBuilder& announce(std::uint32_t count) {
    announced_ = count;
    return *this;
  }

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> out = bytes_;
    // An announcement of zero falls back to the real count, so announce(0) cannot claim an empty
    // datagram that has records.
    Put(out.data() + 32, announced_ != 0 ? announced_ : count_);
    return out;
  }

  // With the proxy prefix naming the gateway a.b.c.d:port.
  std::vector<std::uint8_t> buildProxied(std::uint32_t address, std::uint16_t port) const {
    // Eight zeroed bytes: the address in bytes 0 to 3 and the port in bytes 4 and 5, both
    // big-endian, with bytes 6 and 7 left zero.
    std::vector<std::uint8_t> out(8);
    Put(out.data(), address);
    out[4] = static_cast<std::uint8_t>(port >> 8);
    out[5] = static_cast<std::uint8_t>(port & 0xFF);
    const auto body = build();
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

 private:
  // Most significant byte first; 0x01020304 becomes 01 02 03 04.
  static void Put(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
  }
  void U32(std::uint32_t value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 4);
    Put(bytes_.data() + at, value);
  }
  // Text shorter than the width is zero-padded and longer text is cut, so a 16-character serial
  // leaves no terminating zero in its field.
  void Text(std::string_view text, std::size_t width) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + width, 0);
    std::memcpy(bytes_.data() + at, text.data(), text.size() < width ? text.size() : width);
  }

  std::vector<std::uint8_t> bytes_;
  std::uint32_t type_;
  std::uint32_t count_ = 0;
  // Zero means nothing was announced and build() writes count_.
  std::uint32_t announced_ = 0;
};

}  // namespace cv::channels::test
