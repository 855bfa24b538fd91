#pragma once

// The requests parked while an iMNP server is asked for the number's carrier, and the iMNP
// request counter that numbers them. Owned by the routing service thread and used on it
// only, so there is no lock of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "service/routing/CounterWriter.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/routing/RoutingLookups.h"
#include "service/routing/RoutingRequest.h"

namespace cv::routing {

class ImnpParking {
 public:
  // Parked requests older than this many seconds are dropped by the sweep.
  static constexpr std::int64_t kParkingLimit = 10;

  ImnpParking(ICounterSink& counters, const app::Logger& log) : counters_(counters), log_(log) {}

  // The counter as saved; the owner moves it past the saved value at start.
  void setCounter(std::uint32_t value) { counter_ = value; }
  std::uint32_t counter() const { return counter_; }
  std::size_t size() const { return map_.size(); }

  // Gives the request its iMNP id (from the carrier prefixes of `number`), numbers it,
  // parks it and sends the query. Called with the global iMNP lock held; `client` may be
  // null (nothing is sent).
  void Park(const std::shared_ptr<RoutingRequest>& request, std::string_view number,
            const IRoutingLookups& data, IImnpClient* client);

  // Takes the request parked under the number out of the map; null when none is.
  std::shared_ptr<RoutingRequest> Take(std::uint32_t request_number);
  // Takes every request parked for one server out of the map, in map order.
  std::vector<std::shared_ptr<RoutingRequest>> TakeAllOf(std::uint16_t imnp_id);
  // Drops the requests parked longer than kParkingLimit (they get no answer) and returns
  // the iMNP ids they were waiting for, each once.
  std::set<std::uint16_t> Sweep(std::int64_t now);

  void LogSize() const;

 private:
  ICounterSink& counters_;
  const app::Logger& log_;
  std::uint32_t counter_ = 0;
  std::map<std::uint32_t, std::shared_ptr<RoutingRequest>> map_;  // RequestMap
};

}  // namespace cv::routing
