#pragma once

// A flood of malformed datagrams must not become a flood of log lines: lines about one
// source are kept to a few per second, and the count of those left out is reported with
// the next line about that source.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cv::app {

class LogFloodLimiter {
 public:
  static constexpr std::uint32_t kDefaultLinesPerSecond = 3;
  // Sources remembered at once; past that, sources share one allowance, so spoofed
  // addresses cannot grow the table.
  static constexpr std::size_t kMaxSources = 1024;

  explicit LogFloodLimiter(std::uint32_t lines_per_second = kDefaultLinesPerSecond)
      : lines_per_second_(lines_per_second) {}

  struct Verdict {
    bool write = false;
    // Lines about the source left out since its last written line (only when write).
    std::uint64_t suppressed = 0;
  };

  // Whether a line about source may be written at second now. One owner thread.
  Verdict admit(std::string_view source, std::int64_t now);

 private:
  struct Window {
    std::int64_t second = 0;
    std::uint32_t written = 0;
    std::uint64_t suppressed = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  Window& windowOf(std::string_view source, std::int64_t now);

  std::uint32_t lines_per_second_;
  std::unordered_map<std::string, Window, Hash, std::equal_to<>> sources_;
  Window shared_;
  std::int64_t last_prune_ = 0;
};

}  // namespace cv::app
