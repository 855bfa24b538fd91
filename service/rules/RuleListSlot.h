#pragma once

// The rule list in use. A reload puts a whole new list in; an evaluation holds the list it
// took until it ends, so it never sees a list half replaced.

#include <mutex>

#include "service/rules/RoutingRuleList.h"

namespace cv::rules {

class RuleListSlot {
 public:
  RoutingRuleListPtr Current() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void Replace(RoutingRuleListPtr list) {
    std::lock_guard lock(mutex_);
    list_.swap(list);
    // `list` now holds the old one, freed after the lock is let go.
  }

 private:
  mutable std::mutex mutex_;
  RoutingRuleListPtr list_;
};

}  // namespace cv::rules
