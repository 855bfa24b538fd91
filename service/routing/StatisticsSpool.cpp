/*
 * Keeps call-statistics rows in an append-only text file behind a fixed-size header that holds the
 * offset of the first row not yet in the database. openExisting recovers a file from an earlier
 * run; append adds escaped lines at the end under a byte limit; read parses lines from
 * read_offset_ and remembers each row's end in read_ends_; done moves done_offset_ forward and
 * rewrites the header, or removes the file once nothing is pending; prepend rebuilds the file
 * through a ".new" file and a rename. Every I/O error goes through fail, which leaves the object
 * unusable for good.
 */
#include "service/routing/StatisticsSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace cv::routing {

namespace {

// "#spool " and the offset of the first row not yet in the database, 16 hex digits.
constexpr std::string_view kHeaderTag = "#spool ";
// 7 tag bytes, 16 digits and a newline make 24 bytes, so the first row always starts at offset 24.
constexpr std::size_t kHeaderSize = kHeaderTag.size() + 16 + 1;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string Header(std::uint64_t offset) {
  char digits[17];
  // Fixed width keeps the header 24 bytes for any offset, so writeHeader can overwrite it in place
  // without moving rows; offset 24 gives "0000000000000018". The 17th byte holds only the
  // terminating NUL and is not appended.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(offset));
  std::string header(kHeaderTag);
  header.append(digits, 16);
  header.push_back('\n');
  return header;
}

std::string ErrnoText(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Escaping tab and newline keeps each row on one line with exactly four separators; escaping
// backslash keeps a literal backslash followed by "t" from reading back as a tab.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Values "a", "b", "c", "d" of a routed row give "R\ta\tb\tc\td\n".
void AppendLine(std::string& out, const SCallStatisticsRow& row) {
  out.push_back(row.rejected ? 'J' : 'R');
  for (std::size_t index = 0; index < 4; ++index) {
    out.push_back('\t');
    AppendEscaped(out, row.value(index));
  }
  out.push_back('\n');
}

// One line without its newline into a row; false when it is not one.
bool ParseLine(std::string_view line, SCallStatisticsRow& row) {
  // Five characters is the shortest row: the letter and four tabs with every value empty.
  if (line.size() < 5 || (line[0] != 'R' && line[0] != 'J') || line[1] != '\t') {
    return false;
  }
  row.rejected = line[0] == 'J';
  row.values.clear();
  std::size_t field = 0;
  for (std::size_t index = 2; index < line.size(); ++index) {
    const char c = line[index];
    if (c == '\t') {
      // A fourth separator after the first would mean a fifth value.
      if (field >= 3) {
        return false;
      }
      // ends holds offsets into the unescaped text, which is what SCallStatisticsRow::value
      // indexes.
      row.ends[field++] = static_cast<std::uint32_t>(row.values.size());
    } else if (c == '\\') {
      if (++index == line.size()) {
        return false;
      }
      switch (line[index]) {
        case '\\':
          row.values.push_back('\\');
          break;
        case 't':
          row.values.push_back('\t');
          break;
        case 'n':
          row.values.push_back('\n');
          break;
        default:
          return false;
      }
    } else {
      row.values.push_back(c);
    }
  }
  return field == 3;
}

bool WriteAll(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    // pwrite at an explicit offset leaves the file position unused; short writes continue from
    // where they stopped, and EINTR is retried.
    const ssize_t written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

// Reads up to size bytes at offset into out (resized to what was read); false on error.
bool ReadAt(int fd, std::string& out, std::size_t size, std::uint64_t offset) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // End of file: out ends up shorter than size, and the caller must check its length.
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

}  // namespace

StatisticsSpool::StatisticsSpool(std::filesystem::path path, std::uint64_t limit_bytes)
    : path_(std::move(path)), limit_bytes_(limit_bytes) {
  openExisting();
}

StatisticsSpool::~StatisticsSpool() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Returns false so callers can write "return fail(...)"; nothing sets usable_ back to true.
bool StatisticsSpool::fail(const std::string& what) {
  usable_ = false;
  error_ = what;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return false;
}

bool StatisticsSpool::openExisting() {
  // No O_CREAT: a missing file means nothing is left to recover, which is not an error.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT) {
      return true;
    }
    return fail(ErrnoText("cannot open", path_));
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    return fail(ErrnoText("cannot read", path_));
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  if (size_ == 0) {
    // Created but never written: the crash came before the first row.
    closeAndRemove();
    return true;
  }
  std::string header;
  if (!ReadAt(fd_, header, kHeaderSize, 0)) {
    return fail(ErrnoText("cannot read", path_));
  }
  unsigned long long offset = 0;
  // The offset must lie between the header's end and the file's end; offset 24 in a 24-byte file
  // means no rows are pending.
  if (header.size() != kHeaderSize || header.compare(0, kHeaderTag.size(), kHeaderTag) != 0 ||
      header.back() != '\n' ||
      std::sscanf(header.c_str() + kHeaderTag.size(), "%16llx", &offset) != 1 ||
      offset < kHeaderSize || offset > size_) {
    return fail("not a statistics spool file: " + path_.string());
  }
  done_offset_ = read_offset_ = offset;
  // A row torn by a crash: its own line, skipped when read back, so appends start clean.
  std::string last;
  if (!ReadAt(fd_, last, 1, size_ - 1)) {
    return fail(ErrnoText("cannot read", path_));
  }
  if (last != "\n") {
    // Completing a torn last row with a newline turns it into a whole line that read skips and
    // counts, and lets new rows start on a line of their own.
    if (!WriteAll(fd_, "\n", size_)) {
      return fail(ErrnoText("cannot write", path_));
    }
    ++size_;
  }
  // Every newline after the done offset counts as one pending row, torn lines included; read
  // subtracts those again when it skips them.
  for (std::uint64_t at = offset; at < size_; at += kReadChunk) {
    if (!ReadAt(fd_, buffer_,
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, size_ - at)), at)) {
      return fail(ErrnoText("cannot read", path_));
    }
    pending_ += static_cast<std::uint64_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
  }
  unread_ = pending_;
  if (pending_ == 0) {
    closeAndRemove();
  }
  return true;
}

bool StatisticsSpool::create() {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    return fail(ErrnoText("cannot create", path_));
  }
  // The header is written before any row, so a crash later always leaves a readable header.
  done_offset_ = read_offset_ = size_ = kHeaderSize;
  return writeHeader(kHeaderSize);
}

bool StatisticsSpool::writeHeader(std::uint64_t offset) {
  if (!WriteAll(fd_, Header(offset), 0)) {
    return fail(ErrnoText("cannot write", path_));
  }
  return true;
}

void StatisticsSpool::closeAndRemove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  // Clearing the offsets makes the next append create a fresh file; usable_ is left as it is.
  size_ = done_offset_ = read_offset_ = 0;
  unread_ = pending_ = 0;
  read_ends_.clear();
}

std::size_t StatisticsSpool::append(const std::vector<SCallStatisticsRow>& rows) {
  if (!usable_ || rows.empty()) {
    return 0;
  }
  if (fd_ < 0 && !create()) {
    return 0;
  }
  buffer_.clear();
  std::size_t count = 0;
  for (const SCallStatisticsRow& row : rows) {
    const std::size_t before = buffer_.size();
    AppendLine(buffer_, row);
    // The limit covers the bytes already in the file. With a limit of 100, a size of 90 and a
    // 12-byte line, that row and all later ones are left out, so rows never get out of order.
    if (size_ + buffer_.size() > limit_bytes_) {
      buffer_.resize(before);
      break;
    }
    ++count;
  }
  if (count == 0) {
    return 0;
  }
  if (!WriteAll(fd_, buffer_, size_)) {
    // A short write leaves a partial line: cut it off so the file stays readable.
    const int saved = errno;
    // Truncating to size_ drops the partial line. errno is saved because ftruncate may change it,
    // and ErrnoText reads it.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      // Nothing more to do: the torn line is skipped when read back.
    }
    errno = saved;
    fail(ErrnoText("cannot write", path_));
    return 0;
  }
  size_ += buffer_.size();
  unread_ += count;
  pending_ += count;
  return count;
}

bool StatisticsSpool::read(std::size_t max_rows, std::vector<SCallStatisticsRow>& rows,
                           std::size_t& skipped) {
  skipped = 0;
  if (!usable_ || fd_ < 0) {
    return usable_;
  }
  std::size_t taken = 0;
  // Starts at 64 KiB and doubles while a single line does not fit in the chunk.
  std::size_t chunk = kReadChunk;
  while (taken < max_rows && read_offset_ < size_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size_ - read_offset_));
    if (!ReadAt(fd_, buffer_, want, read_offset_)) {
      return fail(ErrnoText("cannot read", path_));
    }
    if (buffer_.empty()) {
      return fail("unexpected end of " + path_.string());
    }
    std::string_view data(buffer_);
    std::size_t consumed = 0;
    while (taken < max_rows) {
      const std::size_t end = data.find('\n', consumed);
      if (end == std::string_view::npos) {
        break;
      }
      const std::string_view line = data.substr(consumed, end - consumed);
      consumed = end + 1;
      // unread_ drops for skipped lines too, since they are no longer waiting to be read.
      --unread_;
      SCallStatisticsRow row;
      if (!ParseLine(line, row)) {
        ++skipped;
        --pending_;
        // A skipped line with no read row still waiting before it counts as done at once, so
        // done_offset_ moves past it.
        if (read_ends_.empty()) {
          done_offset_ = read_offset_ + consumed;
        }
        continue;
      }
      rows.push_back(std::move(row));
      read_ends_.push_back(read_offset_ + consumed);
      ++taken;
    }
    // If the chunk already reaches the end of the file, no newline can follow; otherwise the chunk
    // grows and the same offset is read again.
    if (consumed == 0) {
      if (want == size_ - read_offset_) {
        return fail("torn row at the end of " + path_.string());
      }
      // A line longer than the chunk.
      chunk *= 2;
      continue;
    }
    // Only whole lines are consumed; a partial line at the chunk's end is read again from its
    // start.
    read_offset_ += consumed;
  }
  return true;
}

bool StatisticsSpool::done(std::size_t count) {
  // done(0), as takeSpoolBatch calls after a read that found only unreadable lines, still removes
  // the file when nothing is pending.
  if (!usable_ || count == 0 || fd_ < 0) {
    if (usable_ && fd_ >= 0 && pending_ == 0) {
      closeAndRemove();
    }
    return usable_;
  }
  count = std::min(count, read_ends_.size());
  done_offset_ = read_ends_[count - 1];
  read_ends_.erase(read_ends_.begin(), read_ends_.begin() + static_cast<std::ptrdiff_t>(count));
  pending_ -= count;
  if (pending_ == 0) {
    closeAndRemove();
    return true;
  }
  // Rows read ending at 60 and 90: done(1) writes offset 60, so a restart resumes with the second
  // row.
  return writeHeader(done_offset_);
}

std::size_t StatisticsSpool::prepend(const std::vector<SCallStatisticsRow>& rows) {
  if (!usable_ || rows.empty()) {
    return 0;
  }
  // Rows are written to ".new" first, and the rename replaces the old file in one step, so a crash
  // while copying leaves the old file untouched.
  const std::filesystem::path fresh = path_.string() + ".new";
  const int out = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0) {
    fail(ErrnoText("cannot create", fresh));
    return 0;
  }
  // The new header points just past itself: every new row and every copied row is pending.
  buffer_ = Header(kHeaderSize);
  for (const SCallStatisticsRow& row : rows) {
    AppendLine(buffer_, row);
  }
  std::uint64_t at = 0;
  bool ok = WriteAll(out, buffer_, at);
  at += buffer_.size();
  // Rows read back but not yet in the database are copied too: they are read again.
  std::uint64_t tail_lines = 0;
  // Copying starts at done_offset_, not at read_offset_, so rows read back but not done are read
  // again. With no open file, only the new rows are written.
  for (std::uint64_t from = done_offset_; ok && fd_ >= 0 && from < size_; from += kReadChunk) {
    ok =
        ReadAt(fd_, buffer_,
               static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, size_ - from)), from) &&
        WriteAll(out, buffer_, at);
    at += buffer_.size();
    tail_lines += static_cast<std::uint64_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
  }
  if (!ok || ::rename(fresh.c_str(), path_.c_str()) != 0) {
    const int saved = errno;
    ::close(out);
    ::unlink(fresh.c_str());
    errno = saved;
    fail(ErrnoText("cannot write", fresh));
    return 0;
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = out;
  size_ = at;
  done_offset_ = read_offset_ = kHeaderSize;
  // read_ends_ held offsets into the old file, so it is cleared; every row in the new file is
  // unread.
  unread_ = pending_ = rows.size() + tail_lines;
  read_ends_.clear();
  return rows.size();
}

}  // namespace cv::routing
