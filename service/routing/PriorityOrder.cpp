/*
 * Turns the priority text into the criteria used, their ranks and the ACD direction, from the
 * first position of each keyword.
 */
#include "service/routing/PriorityOrder.h"

#include <algorithm>
#include <array>

namespace cv::routing {

SPriorityOrder ParsePriorityOrder(std::string_view text) {
  constexpr std::string_view kAsr = "asr2";
  constexpr std::string_view kAcd = "acd";
  constexpr std::string_view kRssi = "rssi";

  // The first position of each keyword; npos marks a keyword that is absent.
  const std::array<std::size_t, 3> at = {text.find(kAsr), text.find(kAcd), text.find(kRssi)};
  const auto rank_of = [&](std::size_t self) {
    if (at[self] == std::string_view::npos) {
      return SPriorityOrder::kUnused;
    }
    // For "rssi DESC, asr2 DESC", rssi sits at 0 and asr2 at 11. rssi ranks 0, asr2 ranks 1, and
    // acd stays kUnused.
    int earlier = 0;
    for (std::size_t other = 0; other < at.size(); ++other) {
      if (other != self && at[other] != std::string_view::npos && at[other] < at[self]) {
        ++earlier;
      }
    }
    return earlier;
  };

  SPriorityOrder order;
  order.use_asr = at[0] != std::string_view::npos;
  order.use_acd = at[1] != std::string_view::npos;
  order.use_rssi = at[2] != std::string_view::npos;
  order.asr_rank = rank_of(0);
  order.acd_rank = rank_of(1);
  order.rssi_rank = rank_of(2);
  if (order.use_acd) {
    // Only the text after the acd keyword is looked at, so "acd DESC", or "acd" at the end of the
    // text, gives descending.
    std::string_view after = text.substr(at[1] + kAcd.size());
    const auto start = after.find_first_not_of(" \t");
    after = start == std::string_view::npos ? std::string_view{} : after.substr(start);
    order.acd_ascending = after.starts_with("ASC");
  }
  // No two keywords can start at the same position, so the used ranks are 0 to n-1. last_rank is
  // n-1, or -1 when none is found.
  for (const int rank : {order.asr_rank, order.acd_rank, order.rssi_rank}) {
    if (rank != SPriorityOrder::kUnused) {
      order.last_rank = std::max(order.last_rank, rank);
    }
  }
  return order;
}

}  // namespace cv::routing
