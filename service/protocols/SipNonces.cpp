/*
 * Issues and checks self-contained Digest nonces. issue writes the monotonic issue second (8
 * bytes) and a running counter (4 bytes) big-endian into a 12-byte body, seals the body with
 * HMAC-SHA256 under the object's key cut to 16 bytes, and hex-encodes body then tag. accept
 * reverses this: it parses the hex, recomputes the seal, compares in constant time, judges the age
 * against the lifetime and records the counter/nonce-count pair. Both paths call forgetStale
 * first, which drops pairs whose nonce has expired and keeps accepted_ and expiries_ in step.
 */
#include "service/protocols/SipNonces.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>

namespace cv::protocols {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::optional<std::uint8_t> HexValue(char c, bool upper_allowed) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (upper_allowed && c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
}

// Lower-case hex only: the nonce is echoed as it was issued, any other spelling is another
// text.
bool ReadHex(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    // accept has already checked the total length, so each slice holds exactly twice out.size()
    // characters and the indexes stay in range.
    const auto high = HexValue(text[2 * i], false);
    const auto low = HexValue(text[2 * i + 1], false);
    if (!high || !low) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return true;
}

// The nonce count: exactly 8 hex digits.
std::optional<std::uint32_t> ReadNonceCount(std::string_view nc) {
  if (nc.size() != 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : nc) {
    // Unlike the nonce, the nonce count is a number, so upper case is read too: "0000000A" gives
    // 10.
    const auto digit = HexValue(c, true);
    if (!digit) {
      return std::nullopt;
    }
    value = value << 4 | *digit;
  }
  return value;
}

std::uint64_t ReadBigEndian(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Bytes 00 00 01 02 give 258.
    value = value << 8 | bytes[i];
  }
  return value;
}

void WriteBigEndian(std::uint64_t value, std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = length; i-- > 0;) {
    bytes[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

SipNonces::SipNonces(const Clock& clock, std::chrono::seconds lifetime)
    : clock_(clock),
      lifetime_(lifetime.count() > 0 ? static_cast<std::uint64_t>(lifetime.count()) : 0) {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("SipNonces: no random key for the Digest nonces");
  }
}

std::uint64_t SipNonces::now() const {
  const auto since = clock_.steadyNow().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

SipNonces::Tag SipNonces::seal(const Body& body) const {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), body.data(), body.size(),
       mac.data(), &length);
  Tag tag{};
  // SHA-256 yields 32 bytes; only the first 16 form the tag.
  std::copy_n(mac.begin(), tag.size(), tag.begin());
  return tag;
}

void SipNonces::forgetStale(std::uint64_t now) {
  // The queue is ordered earliest first, so popping stops at the first pair still within its
  // nonce's lifetime.
  while (!expiries_.empty() && expiries_.top().first <= now) {
    accepted_.erase(expiries_.top().second);
    expiries_.pop();
  }
}

std::string SipNonces::issue() {
  const std::uint64_t issued = now();
  forgetStale(issued);
  Body body{};
  WriteBigEndian(issued, body.data(), 8);
  // The counter separates nonces issued in the same second, so (counter, nonce count) identifies
  // one use of one nonce.
  WriteBigEndian(counter_++, body.data() + 8, 4);
  const Tag tag = seal(body);
  std::string nonce;
  nonce.reserve(2 * (body.size() + tag.size()));
  AppendHex(nonce, body);
  AppendHex(nonce, tag);
  return nonce;
}

SipNonces::Verdict SipNonces::accept(std::string_view nonce, std::string_view nc) {
  Body body{};
  Tag tag{};
  const auto count = ReadNonceCount(nc);
  // A nonce must be 56 characters: 2 * (12 + 16).
  if (nonce.size() != 2 * (body.size() + tag.size()) || !count ||
      !ReadHex(nonce.substr(0, 2 * body.size()), body) ||
      !ReadHex(nonce.substr(2 * body.size()), tag)) {
    return Verdict::kUnknown;
  }
  const Tag want = seal(body);
  // The seal is checked before the age is read, so an altered issue time cannot pass.
  if (CRYPTO_memcmp(want.data(), tag.data(), tag.size()) != 0) {
    return Verdict::kUnknown;
  }
  const std::uint64_t current = now();
  forgetStale(current);
  const std::uint64_t issued = ReadBigEndian(body.data(), 8);
  const std::uint64_t expires = issued + lifetime_;
  // Issued at 1000 with a lifetime of 300, the nonce expires at 1300 and is stale from 1300 on.
  if (current >= expires) {
    return Verdict::kStale;
  }
  const std::uint64_t key = ReadBigEndian(body.data() + 8, 4) << 32 | *count;
  if (!accepted_.insert(key).second) {
    return Verdict::kReplayed;
  }
  // The pair is forgotten once its nonce is stale. From then on the nonce is answered kStale
  // anyway, so forgetting the pair cannot let a replay through.
  expiries_.emplace(expires, key);
  return Verdict::kFresh;
}

}  // namespace cv::protocols
