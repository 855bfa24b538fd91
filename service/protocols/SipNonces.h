#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace cv::protocols {

// The nonces of the Digest challenges. Each nonce carries its issue time and a counter,
// sealed with an HMAC-SHA256 under a key drawn at construction, so nothing is stored per
// issued nonce and a nonce of an earlier run or another instance is not taken. Times are
// monotonic seconds: a correction of the calendar clock neither ages nor renews a nonce.
//
// Each (nonce, nonce count) is accepted once. Accepted pairs are remembered only until
// their nonce goes stale, after which the nonce is refused anyway, so the record holds at
// most the acceptances of one lifetime.
//
// Not thread-safe: one owner (the routing thread) makes every call.
class SipNonces {
 public:
  enum class Verdict { kFresh, kStale, kUnknown, kReplayed };

  // Throws std::runtime_error when no random key can be drawn.
  SipNonces(const Clock& clock, std::chrono::seconds lifetime);

  // A new nonce: 56 lower-case hex digits.
  std::string issue();

  // After a matched response: kUnknown when this object did not issue the nonce (bad form
  // or seal) or the nonce count is not 8 hex digits; kStale when the nonce is as old as the
  // lifetime or older; kReplayed when this (nonce, nonce count) was accepted before; kFresh
  // otherwise, and the pair is recorded.
  Verdict accept(std::string_view nonce, std::string_view nc);

  // Accepted pairs still remembered.
  std::size_t recorded() const { return accepted_.size(); }

 private:
  static constexpr std::size_t kKeyLength = 32;
  static constexpr std::size_t kTagLength = 16;   // truncated HMAC-SHA256
  static constexpr std::size_t kBodyLength = 12;  // issue time (8) and counter (4)
  using Body = std::array<std::uint8_t, kBodyLength>;
  using Tag = std::array<std::uint8_t, kTagLength>;

  std::uint64_t now() const;
  Tag seal(const Body& body) const;
  void forgetStale(std::uint64_t now);

  const Clock& clock_;
  std::uint64_t lifetime_;
  std::array<std::uint8_t, kKeyLength> key_{};
  std::uint32_t counter_ = 0;

  // Accepted pairs as counter << 32 | nonce count, and when each may be forgotten (the
  // time its nonce goes stale), earliest first.
  using Expiry = std::pair<std::uint64_t, std::uint64_t>;
  std::unordered_set<std::uint64_t> accepted_;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
};

}  // namespace cv::protocols
