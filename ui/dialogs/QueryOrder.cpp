/*
 * Converts the routing priorities dialog's ticked criteria to an order text and back. Composing
 * emits items rank by rank. Reading rebuilds on, rank and direction from where the words stand in
 * a stored text, so a composed text reads back with its ranks renumbered from 0.
 */
#include "ui/dialogs/QueryOrder.h"

#include <array>

namespace cv::ui {

std::string ComposeQueryOrder(SQueryCriteria criteria) {
  const auto takes = [](const SQueryCriterion& c, int rank) { return c.on && c.rank == rank; };
  // criteria is a copy, so only the text sees the move. For example, ASR 0, ACD 0 and RSSI 1 moves
  // ASR to 2, giving "acd DESC, rssi DESC, asr2 DESC". With just two other criteria, a free rank
  // is always found.
  if (criteria.asr.on &&
      (takes(criteria.acd, criteria.asr.rank) || takes(criteria.rssi, criteria.asr.rank))) {
    for (int rank = 0; rank <= kMaxRank; ++rank) {
      if (!takes(criteria.acd, rank) && !takes(criteria.rssi, rank)) {
        criteria.asr.rank = rank;
        break;
      }
    }
  }
  std::string text;
  const auto add = [&text](const char* item) {
    if (!text.empty()) {
      text += ", ";
    }
    text += item;
  };
  for (int rank = 0; rank <= kMaxRank; ++rank) {
    if (takes(criteria.asr, rank)) {
      add("asr2 DESC");
    }
    if (takes(criteria.acd, rank)) {
      add(criteria.acd_ascending ? "acd ASC" : "acd DESC");
    }
    if (takes(criteria.rssi, rank)) {
      add("rssi DESC");
    }
  }
  return text;
}

SQueryCriteria ReadQueryOrder(std::string_view text) {
  SQueryCriteria criteria;
  const std::array<std::pair<std::string_view, SQueryCriterion*>, 3> words = {
      {{"asr2", &criteria.asr}, {"acd", &criteria.acd}, {"rssi", &criteria.rssi}}};
  // A rank counts the ticked words found at smaller offsets, so "asr2 DESC, acd ASC, rssi DESC"
  // gives offsets 0, 11 and 20 and ranks 0, 1 and 2.
  std::array<std::size_t, 3> at{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    at[i] = text.find(words[i].first);
    words[i].second->on = at[i] != std::string_view::npos;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].second->on) {
      continue;
    }
    int rank = 0;
    for (std::size_t j = 0; j < words.size(); ++j) {
      if (j != i && words[j].second->on && at[j] < at[i]) {
        ++rank;
      }
    }
    words[i].second->rank = rank;
  }
  if (criteria.acd.on) {
    // The 3 skips the letters of "acd"; acd.on guarantees at[1] was found.
    std::string_view after = text.substr(at[1] + 3);
    const auto first = after.find_first_not_of(" \t");
    after = first == std::string_view::npos ? std::string_view() : after.substr(first);
    criteria.acd_ascending = after.starts_with("ASC");
  }
  return criteria;
}

}  // namespace cv::ui
