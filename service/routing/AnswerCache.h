#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cv::routing {

enum class AnswerKind : int { Redirect = 0, Reject = 1 };

// One answer kept for repeating it to a duplicate request.
struct AnswerCacheEntry {
  std::string target_address{};
  std::string called_number{};  // the request's
  std::string number{};         // number to dial
  std::string calling_number{};
  std::string label{};
  std::string gateway_id{};
  std::string carrier_text{};  // "LAIN;SubId" of a gateway answer
  std::string request_id{};
  std::uint32_t imnp_request_number = 0;
  std::int64_t time = 0;  // stored or last hit
  int reason = 0;
  std::uint16_t imnp_id = 1;
  AnswerKind kind = AnswerKind::Redirect;
  // The session id the redirect carried, so that a repeat is the same answer.
  std::uint32_t session_id = 0;
};

// The answers of the last seconds, so that a requester that repeats a request (same
// request id, calling and called number) gets the same answer without a second routing
// decision. A request id is kept at most once: a new answer for it overwrites the old one,
// so a lookup is one hash probe.
class AnswerCache {
 public:
  // Entries older than this are purged.
  static constexpr std::int64_t kPurgeAge = 10;

  // The entry that matches, refreshed to `now`; nullptr when none matches within
  // `duplicate_window` seconds.
  const AnswerCacheEntry* lookup(std::string_view request_id, std::string_view calling_number,
                                 std::string_view called_number, std::int64_t now,
                                 std::int64_t duplicate_window);

  // Stores (or overwrites by request id) the answer of a routing decision. `entry.time` is
  // set to `now`.
  void store(AnswerCacheEntry entry, std::int64_t now);

  // Removes every entry stored or hit more than kPurgeAge seconds before `now`.
  void purge(std::int64_t now);

  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, AnswerCacheEntry, Hash, std::equal_to<>> entries_;
};

}  // namespace cv::routing
