#include "app/LogFloodLimiter.h"

namespace cv::app {

LogFloodLimiter::Window& LogFloodLimiter::windowOf(std::string_view source, std::int64_t now) {
  if (const auto found = sources_.find(source); found != sources_.end()) {
    return found->second;
  }
  if (sources_.size() >= kMaxSources && now != last_prune_) {
    last_prune_ = now;
    // Sources quiet for a second with nothing left to report are forgotten, and those
    // quiet for a minute even with a count that no later line reported.
    std::erase_if(sources_, [now](const auto& entry) {
      const Window& window = entry.second;
      return window.second < now && (window.suppressed == 0 || window.second < now - 60);
    });
  }
  if (sources_.size() >= kMaxSources) {
    return shared_;
  }
  return sources_.emplace(std::string(source), Window{.second = now}).first->second;
}

LogFloodLimiter::Verdict LogFloodLimiter::admit(std::string_view source, std::int64_t now) {
  Window& window = windowOf(source, now);
  if (window.second != now) {
    window.second = now;
    window.written = 0;
  }
  if (window.written >= lines_per_second_) {
    ++window.suppressed;
    return {};
  }
  ++window.written;
  const Verdict verdict{.write = true, .suppressed = window.suppressed};
  window.suppressed = 0;
  return verdict;
}

}  // namespace cv::app
