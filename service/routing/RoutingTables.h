#pragma once

// The parts a routing snapshot is made of. Each part is filled by one load and only read
// afterwards; a snapshot shares the parts it did not reload with the one before it.
//
// Keys compare like the tables' utf8mb4_general_ci columns as far as ASCII goes: letters
// without case, other bytes as they are. An '=' comparison ignores trailing blanks (PAD
// SPACE); a prefix test (INSTR(number, Prefix) = 1) does not, so carrier prefixes keep
// theirs.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/channels/ChannelModel.h"
#include "service/routing/RoutingSnapshot.h"

namespace cv::routing {

namespace parts {

inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string_view WithoutTrailingBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// The columns' sort order as far as ASCII goes: letters by their upper case, the shorter
// text padded with blanks.
inline bool CollationLess(std::string_view a, std::string_view b) {
  const auto weight = [](std::string_view text, std::size_t i) {
    if (i >= text.size()) {
      return static_cast<unsigned char>(' ');
    }
    const char c = text[i];
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  };
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (weight(a, i) != weight(b, i)) {
      return weight(a, i) < weight(b, i);
    }
  }
  return false;
}

// Case-folded keys (prefixes).
struct FoldedHash {
  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : text) {
      hash = (hash ^ static_cast<unsigned char>(FoldAscii(c))) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
  }
};
struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (FoldAscii(a[i]) != FoldAscii(b[i])) {
        return false;
      }
    }
    return true;
  }
};

// Case-folded keys compared as '=' does (names, addresses, codes).
struct PaddedHash {
  std::size_t operator()(std::string_view text) const noexcept {
    return FoldedHash()(WithoutTrailingBlanks(text));
  }
};
struct PaddedEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return FoldedEqual()(WithoutTrailingBlanks(a), WithoutTrailingBlanks(b));
  }
};

// The texts of one part in a few large blocks instead of one allocation per value; views
// into it stay valid while the pool lives (also when it is moved).
class TextPool {
 public:
  std::string_view add(std::string_view text);
  std::size_t bytes() const { return bytes_; }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the free part of the last block
  std::size_t free_ = 0;
  std::size_t bytes_ = 0;
};

// One text per key, the first row's (nassecrets, accesstable, the gateway system's users).
struct TextTable {
  TextPool pool;
  std::unordered_map<std::string_view, std::string_view, PaddedHash, PaddedEqual> rows;
};

// One carrierprefix row with its carrier (when the carrier exists).
struct CarrierRow {
  std::string_view lain;
  std::int32_t priority = 0;
  std::int32_t sub_id = 0;
  std::uint16_t imnp_id = 0;
  bool precede_number = false;
  bool has_carrier = false;
};

struct CarrierTable {
  TextPool pool;
  // In the order of carrierprefix's key (CarrierId, Prefix): an index is that order.
  std::vector<CarrierRow> rows;
  struct PrefixRows {
    std::uint32_t first = 0;                  // the first row with the prefix
    std::vector<std::uint32_t> with_carrier;  // rows that join a carrier, ascending
  };
  std::unordered_map<std::string_view, PrefixRows, FoldedHash, FoldedEqual> by_prefix;
  // The prefix lengths that occur, so a lookup tries only those.
  std::vector<bool> prefix_lengths;
  // LAIN -> rows joining a carrier with that LAIN, by (Priority, index).
  std::unordered_map<std::string_view, std::vector<std::uint32_t>, PaddedHash, PaddedEqual> by_lain;
};

struct GroupRow {
  std::uint32_t group_id = 0;
  std::int32_t flag = 0;
  bool is_lain = false;
  std::string_view code;
  std::string_view label;
  std::string_view direct_route;
};

struct GroupTable {
  TextPool pool;
  std::size_t row_count = 0;
  // Code -> its rows by GroupId.
  std::unordered_map<std::string_view, std::vector<GroupRow>, PaddedHash, PaddedEqual> by_code;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};
// Serials without a leading "QSN", compared exactly as the gateway selection does.
using BlockedGateways = std::unordered_set<std::string, StringHash, std::equal_to<>>;

using CustomerRows = std::vector<channels::SCustomerInfo>;

}  // namespace parts

struct RoutingSnapshot::Tables {
  using TextTable = parts::TextTable;
  using CarrierTable = parts::CarrierTable;
  using GroupTable = parts::GroupTable;
  using CustomerRows = parts::CustomerRows;
  using BlockedGateways = parts::BlockedGateways;

  std::shared_ptr<const TextTable> nas_secrets = std::make_shared<const TextTable>();
  std::shared_ptr<const TextTable> access = std::make_shared<const TextTable>();
  std::shared_ptr<const TextTable> ostra_users = std::make_shared<const TextTable>();
  std::shared_ptr<const CarrierTable> carriers = std::make_shared<const CarrierTable>();
  std::shared_ptr<const GroupTable> groups = std::make_shared<const GroupTable>();
  std::shared_ptr<const CustomerRows> customers = std::make_shared<const CustomerRows>();
  std::shared_ptr<const BlockedGateways> blocked = std::make_shared<const BlockedGateways>();
  // Gateways in routing (GWStatus 0, no flag 4), for the routing rules' SIM choice.
  std::shared_ptr<const BlockedGateways> active = std::make_shared<const BlockedGateways>();
  std::int64_t loaded_at = 0;
};

}  // namespace cv::routing
