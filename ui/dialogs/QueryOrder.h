#pragma once

// The routing priorities dialog's criteria and the order text `AdditionalQueryOrder` that
// the gateway selection parses ("asr2 DESC, acd ASC, rssi DESC").

#include <string>
#include <string_view>

namespace cv::ui {

struct SQueryCriterion {
  bool on = false;
  int rank = 0;  // 0 is applied first

  bool operator==(const SQueryCriterion&) const = default;
};

struct SQueryCriteria {
  SQueryCriterion asr;
  SQueryCriterion acd;
  SQueryCriterion rssi;
  bool acd_ascending = false;

  bool operator==(const SQueryCriteria&) const = default;
};

// The ranks the dialog's lists offer (0 to kMaxRank).
inline constexpr int kMaxRank = 6;

// The order text of the ticked criteria, by rank (0 to 6), ASR before ACD before RSSI within
// a rank. An ASR rank that another ticked criterion also has moves to the lowest rank
// neither of the others uses, so that two criteria never share a rank by accident.
std::string ComposeQueryOrder(SQueryCriteria criteria);

// The criteria as a stored text names them: a criterion is on when its word occurs, its rank
// is the number of other criteria named earlier, ACD ascends when "ASC" follows its word.
SQueryCriteria ReadQueryOrder(std::string_view text);

}  // namespace cv::ui
