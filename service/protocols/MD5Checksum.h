#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cv::protocols {

// MD5 (RFC 1321) of our own, used for the Response Authenticator of RADIUS answers and for
// SIP Digest. Each computation uses a fresh object on the stack; no allocation.
class CMD5Checksum {
 public:
  static constexpr std::size_t kDigestLength = 16;
  using Digest = std::array<std::uint8_t, kDigestLength>;

  CMD5Checksum();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);

  // Pads, writes the digest and leaves the object spent (a further update starts nothing new).
  void final(std::span<std::uint8_t, kDigestLength> digest);
  Digest final();
  // The digest as 32 lowercase hexadecimal digits.
  std::string finalHex();

  static std::string hexDigest(std::span<const std::uint8_t> bytes);
  static std::string hexDigest(std::string_view text);

 private:
  void transform(const std::uint8_t* block);

  std::array<std::uint32_t, 4> state_;
  std::uint64_t bit_count_ = 0;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
};

}  // namespace cv::protocols
