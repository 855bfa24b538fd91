#pragma once

#include <string_view>

namespace cv::test {

// True when a child's output holds a report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer (a sanitizer build of the program); the process may have gone
// on or ended with any status, so its output is what tells.
inline bool HasSanitizerReport(std::string_view output) {
  for (const std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                        "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (output.find(marker) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace cv::test
