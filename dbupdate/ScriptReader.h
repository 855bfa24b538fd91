#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace cv::dbupdate {

// A read error of the script file (the C library's errno in cause()).
class ScriptFileError : public std::runtime_error {
 public:
  ScriptFileError(const std::string& file, int cause) : std::runtime_error(file), cause_(cause) {}
  int cause() const { return cause_; }

 private:
  int cause_;
};

// Reads the usable lines of an update script from an open file, one at a time, through
// its own buffer: the script is never held in memory as a whole. A usable line is trimmed,
// has "#" comments and "/* ... */" parts removed, and has "IF NOT EXISTS" taken out
// once, so a CREATE TABLE of an existing table fails and can be turned into an upgrade.
// Text inside '...' or "..." literals (which may span lines) is left as it is.
class ScriptReader {
 public:
  // Longest line (and longest collected statement) accepted; longer ones are a file error.
  static constexpr std::size_t kMaxLineLength = 8u << 20;

  // The file stays owned by the caller; name is only used in messages.
  ScriptReader(std::FILE* file, std::string name);

  // The next usable line into line; false at the end of the file.
  // Throws ScriptFileError on a read error or an over-long line.
  bool readLine(std::string& line);

  const std::string& name() const { return name_; }

 private:
  bool readRawLine(std::string& line);
  bool fill();
  // Removes comments outside literals and the phrase; true when a comment was removed.
  bool removeComments(std::string& line);

  std::FILE* file_;
  std::string name_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  char quote_ = '\0';  // the quote of a literal still open at the end of the last line
};

// Removes white space (C locale) at both ends.
void TrimWhiteSpace(std::string& text);

}  // namespace cv::dbupdate
