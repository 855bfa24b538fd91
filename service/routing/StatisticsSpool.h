#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv::routing {

// One callstatistics row: its four values back to back in one allocation.
struct SCallStatisticsRow {
  std::string values;
  std::array<std::uint32_t, 3> ends{};  // where the first three values end
  bool rejected = false;                // the fourth value is a RejectReason, not a RoutedGW

  std::string_view value(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    const std::size_t end = index < ends.size() ? ends[index] : values.size();
    return std::string_view(values).substr(begin, end - begin);
  }
};

// The file that holds callstatistics rows the writer cannot keep in memory while the
// database is away. One text line per row ("R" routed or "J" rejected, then the four values,
// tab separated; backslash, tab and newline escaped), behind a header line that records
// where the rows not yet in the database begin, so a restart neither loses nor repeats them.
// No SQL in the file: it is read back into rows.
//
// Used by one thread at a time (the writer's). Every failing call says why in error().
class StatisticsSpool {
 public:
  static constexpr std::uint64_t kDefaultLimitBytes = std::uint64_t{1} << 30;

  // Opens a file left by an earlier run, if there is one; nothing is created before the
  // first append.
  StatisticsSpool(std::filesystem::path path, std::uint64_t limit_bytes);
  ~StatisticsSpool();
  StatisticsSpool(const StatisticsSpool&) = delete;
  StatisticsSpool& operator=(const StatisticsSpool&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // False after an error: the file is neither written nor read any more.
  bool usable() const { return usable_; }
  const std::string& error() const { return error_; }
  // Rows appended and not yet read back.
  std::uint64_t unread() const { return unread_; }
  // Rows in the file that are not yet in the database (read back or not).
  std::uint64_t pending() const { return pending_; }

  // Appends rows [0, n) in order, as many as fit under the size limit; returns n. Fewer
  // than rows.size() with usable() still true means the limit was reached.
  std::size_t append(const std::vector<SCallStatisticsRow>& rows);

  // Reads up to max_rows unread rows into rows (appended), in order; returns how many.
  // Lines that cannot be parsed (a row torn by a crash) are skipped and counted in
  // skipped. False on a read error.
  bool read(std::size_t max_rows, std::vector<SCallStatisticsRow>& rows, std::size_t& skipped);

  // The first count rows read back (and the skipped lines before them) are in the
  // database. The file is removed once everything in it is.
  bool done(std::size_t count);

  // Writes rows before everything in the file not yet in the database (they are older),
  // through a new file that replaces this one; rows read back and not done are read again. Returns
  // how many rows were written; 0 and !usable() on error.
  std::size_t prepend(const std::vector<SCallStatisticsRow>& rows);

 private:
  bool openExisting();
  bool create();
  bool fail(const std::string& what);
  bool writeHeader(std::uint64_t offset);
  void closeAndRemove();

  std::filesystem::path path_;
  std::uint64_t limit_bytes_;
  int fd_ = -1;
  bool usable_ = true;
  std::string error_;
  std::uint64_t size_ = 0;         // bytes in the file
  std::uint64_t done_offset_ = 0;  // where the rows not yet in the database begin
  std::uint64_t read_offset_ = 0;  // where the next read begins
  std::uint64_t unread_ = 0;
  std::uint64_t pending_ = 0;
  std::vector<std::uint64_t> read_ends_;  // end offset of every row read and not done
  std::string buffer_;
};

}  // namespace cv::routing
