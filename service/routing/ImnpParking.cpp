/*
 * Parks routing requests that wait for an iMNP answer in a map keyed by a running request number.
 * It takes them out again when an answer arrives, when a server's requests are collected, or when
 * the sweep finds them too old. Park() draws the number from the counter, so Take() with the
 * number sent in the query finds the request.
 */
#include "service/routing/ImnpParking.h"

namespace cv::routing {

namespace {

// The counter is written to the settings every this many requests.
constexpr std::uint32_t kCounterWriteStep = 25;

}  // namespace

void ImnpParking::Park(const std::shared_ptr<RoutingRequest>& request, std::string_view number,
                       const IRoutingLookups& data, IImnpClient* client) {
  if (const auto imnp_id = data.ImnpId(number)) {
    request->imnp_id = *imnp_id;
  } else {
    log_.log("[DBG] iMNP id for prefix not found in DB. Using default iMNP <1>...");
    request->imnp_id = 1;
  }
  // Incremented before use, so after setCounter(n) the first request gets n+1.
  ++counter_;
  // Only every 25th value is written, e.g. 25, 50, 75, so the saved counter can trail the live one
  // by up to 24.
  if (counter_ % kCounterWriteStep == 0) {
    counters_.write("iMNPRequestId", static_cast<std::int32_t>(counter_));
  }
  // Assignment replaces any request already stored under this number.
  map_[counter_] = request;
  log_.logf("[Detail] Sending iMNP Request to iMNP <%u> for Called id <%s>...",
            static_cast<unsigned>(request->imnp_id), app::LogSafe(number).c_str());
  if (client != nullptr) {
    client->sendQuery(number, request->calling_number, counter_, request->imnp_id);
  }
}

std::shared_ptr<RoutingRequest> ImnpParking::Take(std::uint32_t request_number) {
  const auto found = map_.find(request_number);
  if (found == map_.end()) {
    return nullptr;
  }
  std::shared_ptr<RoutingRequest> request = std::move(found->second);
  map_.erase(found);
  return request;
}

std::vector<std::shared_ptr<RoutingRequest>> ImnpParking::TakeAllOf(std::uint16_t imnp_id) {
  std::vector<std::shared_ptr<RoutingRequest>> taken;
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second->imnp_id != imnp_id) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    it = map_.erase(it);
  }
  return taken;
}

std::set<std::uint16_t> ImnpParking::Sweep(std::int64_t now) {
  std::set<std::uint16_t> lost_servers;
  for (auto it = map_.begin(); it != map_.end();) {
    // A request is dropped only after more than kParkingLimit seconds. Created at 100, it is kept
    // by a sweep at 110 and dropped at 111.
    if (now - it->second->creation_time <= kParkingLimit) {
      ++it;
      continue;
    }
    log_.logf("[Detail] Removing radius request for CalledId <%s>...No iMNP response received.",
              app::LogSafe(it->second->called_number).c_str());
    // The set holds each server id once, however many of its requests were lost.
    lost_servers.insert(it->second->imnp_id);
    it = map_.erase(it);
  }
  return lost_servers;
}

void ImnpParking::LogSize() const {
  log_.logf("[Detail] No. of elements in radius request map <%d>", static_cast<int>(map_.size()));
}

}  // namespace cv::routing
