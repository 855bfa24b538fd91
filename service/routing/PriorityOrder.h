#pragma once

// The quality criteria of advanced gateway selection and their order, read from the
// "AdditionalQueryOrder" text that the routing priorities dialog composes from items such
// as "asr2 DESC", "acd ASC" and "rssi DESC".

#include <string_view>

namespace cv::routing {

struct SPriorityOrder {
  static constexpr int kUnused = 99;

  bool use_asr = false;
  bool use_acd = false;
  bool use_rssi = false;
  bool acd_ascending = false;  // lowest ACD class first; otherwise highest first
  // 0 = applied first; kUnused for a criterion that is not named.
  int asr_rank = kUnused;
  int acd_rank = kUnused;
  int rssi_rank = kUnused;
  int last_rank = -1;  // highest rank of a used criterion; -1 when none is used

  // Advanced selection needs at least one criterion.
  bool advancedPossible() const { return use_asr || use_acd || use_rssi; }
};

// "asr2", "acd" and "rssi" name the criteria (as written, case-sensitive); a criterion's
// rank is the number of other named criteria that occur earlier in the text; ACD is
// ascending when the text after "acd", leading blanks skipped, begins with "ASC".
SPriorityOrder ParsePriorityOrder(std::string_view text);

}  // namespace cv::routing
