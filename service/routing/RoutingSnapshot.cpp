/*
 * Answers the routing lookups from one immutable set of tables held by shared pointer, so the
 * views it returns stay valid while the snapshot lives. Text lives in append-only pools. The
 * carrier lookups probe only the prefix lengths the table holds, and the lookups that gather
 * several matches sort them into the row order the SQL statements give. No lookup changes the
 * tables; the only mutable state is each thread's scratch lists.
 */
#include "service/routing/RoutingSnapshot.h"

#include <algorithm>
#include <cstring>

#include "db/GatewaySerial.h"
#include "service/routing/RoutingTables.h"

namespace cv::routing {

using namespace parts;

// A text larger than the space left starts a new block of at least kBlockSize and leaves the old
// block's tail unused. Blocks are never freed or moved while the pool lives, so earlier views stay
// valid. Empty text takes no space.
std::string_view parts::TextPool::add(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  if (text.size() > free_) {
    const std::size_t size = std::max(kBlockSize, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    free_ = size;
  }
  char* const start = next_;
  std::memcpy(start, text.data(), text.size());
  next_ += text.size();
  free_ -= text.size();
  bytes_ += text.size();
  return {start, text.size()};
}

namespace {

std::string_view Prefix(std::string_view text, std::size_t count) {
  return text.substr(0, std::min(count, text.size()));
}

// Calls `visit` with the carrier prefixes that begin the number, shortest first.
template <class Visit>
void ForEachPrefix(const CarrierTable& table, std::string_view number, Visit&& visit) {
  // Probes lengths 0 up to the number's length and skips lengths no stored prefix has. Example:
  // with prefixes of lengths 2 and 4, "4930123" looks up only "49" and "4930"; a stored empty
  // prefix begins every number.
  const std::size_t longest = std::min(number.size() + 1, table.prefix_lengths.size());
  for (std::size_t length = 0; length < longest; ++length) {
    if (!table.prefix_lengths[length]) {
      continue;
    }
    const auto found = table.by_prefix.find(number.substr(0, length));
    if (found != table.by_prefix.end()) {
      visit(found->second);
    }
  }
}

void AppendCarrier(const CarrierRow& row, std::vector<SCarrierPrefixInfo>& rows) {
  rows.push_back({.LAIN = std::string(row.lain),
                  .SubId = row.sub_id,
                  .PrecedeNumberWithLAIN = row.precede_number,
                  .Priority = row.priority});
}

}  // namespace

// A null argument is replaced by default-constructed Tables, so tables() never returns null.
RoutingSnapshot::RoutingSnapshot(std::shared_ptr<const Tables> tables)
    : tables_(tables ? std::move(tables) : std::make_shared<const Tables>()) {}

const std::shared_ptr<const RoutingSnapshot::Tables>& RoutingSnapshot::tables() const {
  return tables_;
}

std::optional<std::string_view> RoutingSnapshot::NasSecret(std::string_view source_ip) const {
  const auto& rows = tables_->nas_secrets->rows;
  const auto found = rows.find(source_ip);
  if (found == rows.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::string_view RoutingSnapshot::UserPassword(std::string_view user_name) const {
  const auto& rows = tables_->access->rows;
  const auto found = rows.find(user_name);
  return found != rows.end() ? found->second : std::string_view{};
}

std::string_view RoutingSnapshot::OstraUserPassword(std::string_view user_name) const {
  const auto& rows = tables_->ostra_users->rows;
  const auto found = rows.find(user_name);
  return found != rows.end() ? found->second : std::string_view{};
}

std::optional<std::uint16_t> RoutingSnapshot::ImnpId(std::string_view number) const {
  const CarrierTable& table = *tables_->carriers;
  std::optional<std::uint32_t> first;
  ForEachPrefix(table, number, [&first](const CarrierTable::PrefixRows& prefix) {
    // The matching prefix whose first row was loaded earliest wins; rows load by CarrierId and
    // Prefix, so this is the first row in that order, whatever the prefix length.
    if (!first || prefix.first < *first) {
      first = prefix.first;
    }
  });
  if (!first) {
    return std::nullopt;
  }
  return table.rows[*first].imnp_id;
}

bool RoutingSnapshot::CheckCalledNumber(std::string_view number, int digits, std::string& target,
                                        GroupMap& groups, int& direct_route_flag) const {
  const auto& by_code = tables_->groups->by_code;
  // A negative count becomes 0, and a count past the end takes the whole number: with 5 digits,
  // "0171234" looks up "01712". Groups are added to the caller's map without clearing it.
  const auto found = by_code.find(Prefix(number, static_cast<std::size_t>(std::max(digits, 0))));
  if (found == by_code.end()) {
    return false;
  }
  for (const GroupRow& row : found->second) {
    groups[row.group_id] = row.label;
  }
  // Rows of one code lie in load order (GroupId, then Code), so the highest GroupId gives target
  // and flag.
  const GroupRow& last = found->second.back();
  target = last.direct_route;
  direct_route_flag = last.flag;
  return true;
}

bool RoutingSnapshot::Carriers(std::string_view number, std::string_view lain,
                               std::vector<SCarrierPrefixInfo>& rows) const {
  rows.clear();
  const CarrierTable& table = *tables_->carriers;
  // A given LAIN decides alone: an unknown LAIN gives false without looking at the number. The
  // loader already sorted these lists by Priority.
  if (!lain.empty()) {
    const auto found = table.by_lain.find(lain);
    if (found != table.by_lain.end()) {
      for (const std::uint32_t index : found->second) {
        AppendCarrier(table.rows[index], rows);
      }
    }
    return !rows.empty();
  }
  // The rows of all matching prefixes, by Priority and then carrierprefix's key order. The
  // scratch list keeps its capacity, so a lookup allocates only the answer's rows.
  thread_local std::vector<std::uint32_t> matches;
  matches.clear();
  ForEachPrefix(table, number, [](const CarrierTable::PrefixRows& prefix) {
    matches.insert(matches.end(), prefix.with_carrier.begin(), prefix.with_carrier.end());
  });
  std::sort(matches.begin(), matches.end(), [&table](std::uint32_t a, std::uint32_t b) {
    const std::int32_t pa = table.rows[a].priority;
    const std::int32_t pb = table.rows[b].priority;
    return pa != pb ? pa < pb : a < b;
  });
  for (const std::uint32_t index : matches) {
    AppendCarrier(table.rows[index], rows);
  }
  return !rows.empty();
}

SImnpResult RoutingSnapshot::ProcessiMNPResponse(std::string_view line) const {
  SImnpResult outcome;
  const auto parsed = ParseImnpAnswerLine(line);
  // An empty line gives status kImnpUnknownCode, request number 0 and no groups.
  if (!parsed) {
    return outcome;  // an empty line: nothing found
  }
  outcome.request_number = parsed->request_number;
  const std::string_view routing_number = parsed->routing_number;
  outcome.unknown_code = Prefix(routing_number, 5);

  // The rows of the routing number and of its prefixes down to 3 characters, in the order
  // of the stored codes' length (longest first), then GroupId, then code; the last row
  // decides. A code stored with trailing blanks matches a shorter prefix but sorts by its
  // own length. The scratch list keeps its capacity between calls.
  thread_local std::vector<const GroupRow*> matches;
  matches.clear();
  const auto& by_code = tables_->groups->by_code;
  std::string_view candidate = routing_number;
  std::string_view previous_key;
  // Each pass drops one character, and the pass with fewer than 4 characters is the last. "49171"
  // tries "49171", "4917", "491"; a number shorter than 3 is tried once, whole.
  for (bool first = true;; first = false) {
    // Prefixes that differ only in trailing blanks find the same rows once.
    const std::string_view key = WithoutTrailingBlanks(candidate);
    if (first || key.size() != previous_key.size()) {
      const auto found = by_code.find(candidate);
      if (found != by_code.end()) {
        for (const GroupRow& row : found->second) {
          // The pointers stay valid because the snapshot's tables never change.
          matches.push_back(&row);
        }
      }
    }
    previous_key = key;
    if (candidate.size() < 4) {
      break;
    }
    candidate.remove_suffix(1);
  }
  std::sort(matches.begin(), matches.end(), [](const GroupRow* a, const GroupRow* b) {
    if (a->code.size() != b->code.size()) {
      return a->code.size() > b->code.size();
    }
    if (a->group_id != b->group_id) {
      return a->group_id < b->group_id;
    }
    return CollationLess(a->code, b->code);
  });
  const GroupRow* last = nullptr;
  // Later rows overwrite a group's label, so the last row is the shortest code with the highest
  // GroupId. Example: "49171234" with codes "4917" (group 2) and "491" (group 1) gives groups 1
  // and 2, code "491" and number "71234".
  for (const GroupRow* row : matches) {
    outcome.groups[row->group_id] = row->label;
    last = row;
  }

  if (last != nullptr) {
    outcome.status = kImnpCodeFound;
    outcome.target = last->direct_route;
    outcome.direct_route_flag = last->flag;
    outcome.code = last->code;
    if (last->is_lain) {
      outcome.lain = last->code;
    }
    // The min keeps a stored code longer than the routing number, such as one with trailing
    // blanks, from reading past its end.
    outcome.number = routing_number.substr(std::min(last->code.size(), routing_number.size()));
  } else {
    outcome.status = kImnpUnknownCode;
    // Without a match the first 5 characters count as the code: "12345678" gives unknown_code
    // "12345" and number "678".
    outcome.number = routing_number.substr(std::min<std::size_t>(5, routing_number.size()));
  }
  return outcome;
}

bool RoutingSnapshot::IsBlocked(std::string_view serial) const {
  // The loader stored its keys through the same SerialWithoutQsn, so both sides compare in one
  // form.
  return tables_->blocked->contains(db::SerialWithoutQsn(serial));
}

bool RoutingSnapshot::IsActiveGateway(std::string_view serial) const {
  return tables_->active->contains(db::SerialWithoutQsn(serial));
}

const std::vector<channels::SCustomerInfo>& RoutingSnapshot::customers() const {
  return *tables_->customers;
}

std::size_t RoutingSnapshot::rowCount() const {
  const Tables& tables = *tables_;
  // groupdetails is counted through row_count because by_code holds one entry per code, not per
  // row.
  return tables.nas_secrets->rows.size() + tables.access->rows.size() +
         tables.ostra_users->rows.size() + tables.carriers->rows.size() + tables.groups->row_count +
         tables.customers->size() + tables.blocked->size();
}

std::int64_t RoutingSnapshot::loadedAt() const { return tables_->loaded_at; }

}  // namespace cv::routing
