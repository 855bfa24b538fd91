/*
 * Keeps the in-memory channel picture. Each carrier object owns its gateway objects and indexes
 * them by a normalised serial, while the model adds a multimap from gateway id to objects, per-id
 * call counters, customers and VoIP profiles. Objects enter through AddCarrier and AddGateway,
 * selection books calls with BookSelection, and GatewayRefresh sums an id's objects and
 * resynchronises its counters with the reported active total. Recompute derives permitted and free
 * from channels, maximum and reduction. Most members expect the caller to hold the recursive
 * mutex; the reduction, totals, clear and merge calls lock it themselves and may nest.
 */
#include "service/channels/ChannelModel.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "service/channels/ChannelInfoDatagram.h"
#include "service/channels/ChannelQuality.h"

namespace cv::channels {

namespace {

// Serials and LAINs are compared on prefixes of these lengths, so two texts that differ only after
// 16 or 12 characters are one key.
constexpr std::size_t kSerialCompareLength = 16;
constexpr std::size_t kLainCompareLength = 12;

// The lookup key of a serial number: at most 16 characters, lower case, with "qsn" in front
// unless it holds it already (the rule of db::SerialWithQsn, case-insensitive like every
// serial comparison here, so "0001" and "QSN0001" are one gateway). Built without
// allocating: it runs for every record.
struct SerialKey {
  // Only ASCII A-Z is lowered. "qsn" is looked for anywhere in the cut text, so "12qsn3" stays as
  // it is while "0001" becomes "qsn0001"; the buffer fits the longest key of 16 + 3 characters.
  explicit SerialKey(std::string_view serial) {
    char lower[kSerialCompareLength] = {};
    const std::size_t size = std::min(serial.size(), kSerialCompareLength);
    for (std::size_t i = 0; i < size; ++i) {
      const char c = serial[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view cut(lower, size);
    if (cut.find("qsn") == std::string_view::npos) {
      append("qsn");
    }
    append(cut);
  }
  void append(std::string_view part) {
    part.copy(text + length, part.size());
    length += part.size();
  }
  std::string_view view() const { return {text, length}; }
  char text[kSerialCompareLength + 3] = {};
  std::size_t length = 0;
};

bool SameLain(std::string_view a, std::string_view b) {
  return EqualsNoCase(a.substr(0, std::min(a.size(), kLainCompareLength)),
                      b.substr(0, std::min(b.size(), kLainCompareLength)));
}

}  // namespace

std::int32_t SaturatedSum(std::int64_t sum) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t NeverSelectedTime() {
  // The value is computed once, on the first call, by mktime. tm_isdst -1 lets the library decide
  // whether daylight saving applies, so the result depends on the process's time zone at that
  // moment.
  static const std::int64_t time = [] {
    std::tm noon{};
    noon.tm_year = 70;
    noon.tm_mday = 1;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&noon));
  }();
  return time;
}

// ---- CLAINObj --------------------------------------------------------------------------

CLAINObj::CLAINObj(std::string_view technology, std::string_view lain, std::int32_t sub_id)
    : technology_(technology.substr(0, std::min<std::size_t>(technology.size(), 4))),
      lain_(lain.substr(0, std::min(lain.size(), kLainCompareLength))),
      sub_id_(sub_id) {}

CGWObj* CLAINObj::findGateway(std::string_view serial) const {
  const SerialKey key(serial);
  // The transparent hash and equal_to<> let the string_view key be looked up without building a
  // std::string.
  const auto found = by_serial_.find(key.view());
  return found != by_serial_.end() ? found->second : nullptr;
}

CGWObj& CLAINObj::append(std::unique_ptr<CGWObj> gateway) {
  CGWObj& added = *gateway;
  added.carrier = this;
  gateways_.push_back(std::move(gateway));
  // The first object of a serial stays the one found, as a linear search would find it.
  by_serial_.try_emplace(std::string(SerialKey(added.serial_number).view()), &added);
  return added;
}

std::unique_ptr<CGWObj> CLAINObj::remove(CGWObj& gateway) {
  // The object is found by address, so an object owned by another carrier gives nullptr and
  // nothing changes.
  const auto it = std::find_if(gateways_.begin(), gateways_.end(),
                               [&](const auto& owned) { return owned.get() == &gateway; });
  if (it == gateways_.end()) {
    return nullptr;
  }
  std::unique_ptr<CGWObj> owned = std::move(*it);
  gateways_.erase(it);
  const SerialKey key(gateway.serial_number);
  const auto indexed = by_serial_.find(key.view());
  // The entry is erased only when the index points at this object; a later duplicate of the serial
  // was never indexed and leaves the entry alone.
  if (indexed != by_serial_.end() && indexed->second == &gateway) {
    by_serial_.erase(indexed);
    // Another object of the same serial (if any) becomes the one found.
    for (const auto& other : gateways_) {
      if (SerialKey(other->serial_number).view() == key.view()) {
        by_serial_.try_emplace(std::string(key.view()), other.get());
        break;
      }
    }
  }
  return owned;
}

// ---- Sub Id priorities -----------------------------------------------------------------

void SubIdPriorityLists::append(std::string_view lain, std::int32_t sub_id) {
  // LAINs are compared exactly and case-sensitively, unlike FindCarrier, and a repeated Sub Id is
  // appended again.
  for (auto& list : lists_) {
    if (list.lain == lain) {
      list.sub_ids.push_back({sub_id});
      return;
    }
  }
  lists_.push_back({std::string(lain), {{sub_id}}});
}

const CLAINSubIdPriorityInfo* SubIdPriorityLists::find(std::string_view lain) const {
  for (const auto& list : lists_) {
    if (list.lain == lain) {
      return &list;
    }
  }
  return nullptr;
}

// ---- ChannelModel ----------------------------------------------------------------------

CLAINObj* ChannelModel::FindCarrier(std::string_view lain, std::int32_t sub_id) const {
  for (const auto& carrier : carriers_) {
    if (carrier->subId() == sub_id && SameLain(carrier->lain(), lain)) {
      return carrier.get();
    }
  }
  return nullptr;
}

CLAINObj& ChannelModel::AddCarrier(std::string_view technology, std::string_view lain,
                                   std::int32_t sub_id) {
  carriers_.push_back(std::make_unique<CLAINObj>(technology, lain, sub_id));
  return *carriers_.back();
}

CGWObj& ChannelModel::AddGateway(CLAINObj& carrier, std::unique_ptr<CGWObj> gateway) {
  CGWObj& added = carrier.append(std::move(gateway));
  // Objects with id 0 stay out of the index and the counters. The counters of a known id are reset
  // to zero here, even when other objects of that id already exist.
  if (added.gateway_id != 0) {
    gateway_index_.emplace(added.gateway_id, &added);
    call_counters_[added.gateway_id] = SGatewayCallCounters{};
  }
  return added;
}

void ChannelModel::Unindex(CGWObj& gateway) {
  auto [it, end] = gateway_index_.equal_range(gateway.gateway_id);
  // Only the entry pointing at this object is erased; other objects sharing the id stay indexed.
  for (; it != end; ++it) {
    if (it->second == &gateway) {
      gateway_index_.erase(it);
      return;
    }
  }
}

void ChannelModel::RemoveGateway(CGWObj& gateway) {
  gateway.removed = true;
  Unindex(gateway);
  if (gateway.carrier != nullptr) {
    // Call counters are kept, and the caller's reference is invalid after this line. An object
    // without a carrier is only marked and unindexed, and it stays alive.
    gateway.carrier->remove(gateway);  // the returned owner deletes it here
  }
}

void ChannelModel::AdoptGatewayId(std::string_view serial, std::uint32_t gateway_id) {
  ForEachGatewayOfSerial(serial, [&](CGWObj& gateway) {
    if (gateway.gateway_id == gateway_id) {
      return;
    }
    // A previous non-zero id put the object in the index under that id; unindexing it first keeps
    // the multimap from holding the object twice.
    if (gateway.gateway_id != 0) {
      Unindex(gateway);
    }
    gateway.gateway_id = gateway_id;
    gateway_index_.emplace(gateway_id, &gateway);
    // try_emplace keeps any counters the id already has, unlike AddGateway, which resets them.
    call_counters_.try_emplace(gateway_id);
  });
}

void ChannelModel::ForEachGatewayOfSerial(std::string_view serial,
                                          const std::function<void(CGWObj&)>& visit) {
  // One object per serial and carrier: the carriers' serial lookups find them all.
  for (const auto& carrier : carriers_) {
    if (CGWObj* gateway = carrier->findGateway(serial)) {
      visit(*gateway);
    }
  }
}

std::size_t ChannelModel::gatewayObjectCount() const {
  std::size_t count = 0;
  for (const auto& carrier : carriers_) {
    count += carrier->gateways().size();
  }
  return count;
}

std::uint32_t ChannelModel::CallsInProgress(std::uint32_t gateway_id) const {
  const auto found = call_counters_.find(gateway_id);
  return found != call_counters_.end() ? found->second.calls_in_progress : 0;
}

SGatewayCallCounters* ChannelModel::CallCounters(std::uint32_t gateway_id) {
  const auto found = call_counters_.find(gateway_id);
  return found != call_counters_.end() ? &found->second : nullptr;
}

void ChannelModel::Recompute(CGWObj& gateway) {
  const std::int32_t m = std::min(gateway.channels, gateway.maximum);
  // Adding 0.5 and truncating rounds to nearest for non-negative values. Channels 30, maximum 32
  // and reduction 50 give m 30 and permitted 15.5, so 15; with active 4, free becomes 11. At
  // reduction 100 permitted equals m, so free keeps its value unless negative.
  gateway.permitted = static_cast<std::int32_t>(m * gateway.reduction / 100.0 + 0.5);
  if (gateway.permitted < m) {
    gateway.free = gateway.permitted - gateway.active;
  }
  if (gateway.free < 0) {
    gateway.free = 0;
  }
}

void ChannelModel::SetMaximum(CGWObj& gateway, std::int32_t maximum) {
  gateway.maximum = maximum;
  Recompute(gateway);
}

void ChannelModel::BookSelection(CGWObj& gateway, BookingKind kind, std::int64_t now) {
  switch (kind) {
    case BookingKind::ExtraChannel:
      if (gateway.extra_channels > 0) {
        --gateway.extra_channels;
      }
      break;
    case BookingKind::FreeChannel:
      // A FreeChannel booking with no free channel still counts as a routed call and as a call in
      // progress below.
      if (gateway.free <= 0) {
        break;
      }
      [[fallthrough]];
    case BookingKind::Advanced:
      gateway.free = std::max(0, gateway.free - 1);
      gateway.free_as_reported = std::max(0, gateway.free_as_reported - 1);
      break;
  }
  ++gateway.routed_calls;
  gateway.last_selected = now;
  if (gateway.gateway_id != 0) {
    ++call_counters_[gateway.gateway_id].calls_in_progress;
  }
}

CLainRefreshObj ChannelModel::CarrierTotals(std::string_view lain, std::int32_t sub_id) const {
  CLainRefreshObj totals;
  CopyText(totals.lain, lain);
  totals.sub_id = sub_id;
  SChannelSums sums;
  // Every carrier object with a matching LAIN and Sub Id is summed, not just the first one
  // FindCarrier would return.
  for (const auto& carrier : carriers_) {
    if (carrier->subId() != sub_id || !SameLain(carrier->lain(), lain)) {
      continue;
    }
    for (const auto& gateway : carrier->gateways()) {
      sums.add(*gateway);
    }
  }
  totals.free_total = SaturatedSum(sums.free);
  totals.active_total = SaturatedSum(sums.active);
  totals.permitted_total = SaturatedSum(sums.permitted);
  return totals;
}

void ChannelModel::GatewayRefresh(std::uint32_t gateway_id, CViewRefreshObj& record,
                                  std::int32_t min_calls) {
  const auto [begin, end] = gateway_index_.equal_range(gateway_id);
  std::int32_t last_maximum = 0;
  std::uint32_t last_customer = 0;
  SChannelSums sums;
  // Equal keys come in insertion order, so last_maximum and last_customer are those of the object
  // indexed most recently.
  for (auto it = begin; it != end; ++it) {
    CGWObj& gateway = *it->second;
    sums.add(gateway);
    gateway.voip_routing_mark = false;
    // Selection marks move from the objects to the record and are cleared there; routing marks are
    // cleared on every object.
    if (gateway.voip_selection_mark) {
      record.voip_selection_mark = true;
      gateway.voip_selection_mark = false;
    }
    last_maximum = gateway.maximum;
    last_customer = gateway.customer_id;
  }
  // The sums are added to what the record already holds, so the active value used below includes
  // any total the caller put in the record.
  record.free_total = SaturatedSum(record.free_total + sums.free);
  record.active_total = SaturatedSum(record.active_total + sums.active);
  record.permitted_total = SaturatedSum(record.permitted_total + sums.permitted);
  const SGatewayQuality quality = GatewayQuality(begin, end, min_calls);
  record.asr = quality.asr;
  record.acd = quality.acd;
  record.signal_level = quality.signal_level;
  record.statistics_valid = quality.statistics_valid;
  record.threshold_state = quality.threshold_state;
  record.call_attempts = static_cast<std::uint32_t>(quality.attempts);
  record.unconnected_first = static_cast<std::uint32_t>(quality.unconnected_first);
  record.unconnected_second = static_cast<std::uint32_t>(quality.unconnected_second);
  // An id without objects returns here, before call_counters_[] could create an entry for it.
  if (begin == end) {
    return;
  }

  // Resynchronise the call counters with what the gateway reports.
  SGatewayCallCounters& counters = call_counters_[gateway_id];
  const std::int32_t active = record.active_total;
  // Take a last reported total of 5 and a maximum of 32. Active 32 or more sets calls in progress
  // to active. Active 3 sets it to 3 and takes one channel from the last object's customer,
  // whatever the drop. Active 0 after 0 clears a stale count. A rise below the maximum leaves the
  // booked count.
  if (active >= last_maximum) {
    counters.calls_in_progress = static_cast<std::uint32_t>(std::max(0, active));
  } else if (active < counters.active_total) {
    counters.calls_in_progress = static_cast<std::uint32_t>(std::max(0, active));
    const auto customer = customers_.find(last_customer);
    if (customer != customers_.end() && customer->second.ChannelsInUse > 0) {
      --customer->second.ChannelsInUse;
    }
  } else if (counters.active_total == 0 && active == 0 && counters.calls_in_progress != 0) {
    counters.calls_in_progress = 0;
  }
  counters.active_total = active;
}

SChannelTotals ChannelModel::ChannelTotalsOfSerial(std::string_view serial) {
  std::lock_guard lock(mutex_);
  SChannelSums sums;
  ForEachGatewayOfSerial(serial, [&](CGWObj& gateway) { sums.add(gateway); });
  return {.free = SaturatedSum(sums.free), .permitted = SaturatedSum(sums.permitted)};
}

SChannelTotals ChannelModel::SetReduction(std::string_view serial, double percent) {
  std::lock_guard lock(mutex_);
  ForEachGatewayOfSerial(serial, [&](CGWObj& gateway) {
    if (gateway.reduction >= 100.0) {
      gateway.reduction = percent;
      Recompute(gateway);
    }
  });
  // The nested call locks the recursive mutex a second time, which its holder may do.
  return ChannelTotalsOfSerial(serial);
}

SChannelTotals ChannelModel::RestoreReduction(std::string_view serial) {
  std::lock_guard lock(mutex_);
  ForEachGatewayOfSerial(serial, [&](CGWObj& gateway) {
    if (gateway.reduction < 100.0) {
      gateway.reduction = 100.0;
      // The reported free is put back before Recompute, which at 100 percent keeps free as it is
      // except for raising a negative value to 0.
      gateway.free = gateway.free_as_reported;
      Recompute(gateway);
    }
  });
  return ChannelTotalsOfSerial(serial);
}

const CVoIPProfileObj* ChannelModel::FindVoipProfile(std::string_view name) const {
  const auto found = voip_profiles_.find(name);
  return found != voip_profiles_.end() ? &found->second : nullptr;
}

void ChannelModel::ClearGateways() {
  std::lock_guard lock(mutex_);
  gateway_index_.clear();
  call_counters_.clear();
  for (auto& carrier : carriers_) {
    // Taking from the back lets each remove's search find its object at once. The object is marked
    // removed before the returned owner deletes it at the end of the statement.
    while (!carrier->gateways().empty()) {
      CGWObj& gateway = *carrier->gateways().back();
      gateway.removed = true;
      carrier->remove(gateway);
    }
  }
  for (auto& [name, profile] : voip_profiles_) {
    profile.gateways.clear();
  }
}

void ChannelModel::MergeCustomers(const std::vector<SCustomerInfo>& rows) {
  std::lock_guard lock(mutex_);
  for (const SCustomerInfo& row : rows) {
    // operator[] adds ids first seen in the rows with default values. ChannelsInUse is saved and
    // put back over the row's value.
    SCustomerInfo& customer = customers_[row.CustomerId];
    const std::uint32_t in_use = customer.ChannelsInUse;
    customer = row;
    customer.ChannelsInUse = in_use;
  }
}

}  // namespace cv::channels
