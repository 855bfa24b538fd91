#include "dbupdate/ScriptReader.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace cv::dbupdate {

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr std::string_view kIfNotExists = "IF NOT EXISTS";
constexpr std::string_view kIfNotExistsLower = "if not exists";
}  // namespace

void TrimWhiteSpace(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && IsWhiteSpace(text[end - 1])) {
    --end;
  }
  std::size_t begin = 0;
  while (begin < end && IsWhiteSpace(text[begin])) {
    ++begin;
  }
  text.erase(end);
  text.erase(0, begin);
}

ScriptReader::ScriptReader(std::FILE* file, std::string name)
    : file_(file), name_(std::move(name)), buffer_(kBufferSize) {}

bool ScriptReader::fill() {
  if (eof_) {
    return false;
  }
  begin_ = 0;
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  if (end_ == 0) {
    if (std::ferror(file_)) {
      throw ScriptFileError(name_, errno != 0 ? errno : EIO);
    }
    eof_ = true;
    return false;
  }
  return true;
}

bool ScriptReader::readRawLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      return any;
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t take =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : available;
    if (line.size() + take > kMaxLineLength) {
      throw ScriptFileError(name_, EFBIG);
    }
    line.append(start, take);
    begin_ += take;
    if (newline) {
      ++begin_;
      return true;
    }
  }
}

bool ScriptReader::readLine(std::string& line) {
  while (readRawLine(line)) {
    TrimWhiteSpace(line);
    const bool continues_literal = quote_ != '\0';
    if (!continues_literal && (line.empty() || line.front() == '#')) {
      continue;
    }
    if (removeComments(line) && line.empty() && !continues_literal) {
      continue;  // a line that held only a comment is no statement text
    }
    return true;
  }
  return false;
}

bool ScriptReader::removeComments(std::string& line) {
  // Quoted text is data: a "#", "/*" or "IF NOT EXISTS" in it stays. A literal may go on
  // over several lines, so the open quote is carried to the next line.
  std::size_t upper_phrase = std::string::npos;
  std::size_t lower_phrase = std::string::npos;
  bool removed = false;
  std::size_t index = 0;
  while (index < line.size()) {
    const char c = line[index];
    if (quote_ != '\0') {
      if (c == '\\') {
        index += 2;
        continue;
      }
      if (c == quote_) {
        quote_ = '\0';
      }
      ++index;
      continue;
    }
    const std::string_view rest = std::string_view(line).substr(index);
    if (c == '\'' || c == '"') {
      quote_ = c;
    } else if (c == '#') {
      line.erase(index);
      removed = true;
      break;
    } else if (rest.starts_with("--") && (rest.size() == 2 || IsWhiteSpace(rest[2]))) {
      break;  // the rest is a comment the server skips: nothing in it opens a quote
    } else if (rest.starts_with("/*")) {
      const std::size_t close = line.find("*/", index + 2);
      line.erase(index, close == std::string::npos ? std::string::npos : close + 2 - index);
      removed = true;
      continue;
    } else if (upper_phrase == std::string::npos && rest.starts_with(kIfNotExists)) {
      upper_phrase = index;
    } else if (lower_phrase == std::string::npos && rest.starts_with(kIfNotExistsLower)) {
      lower_phrase = index;
    }
    ++index;
  }
  // Once per line, the upper-case form first, so that a CREATE TABLE of an existing
  // table fails and can be turned into an upgrade.
  const std::size_t phrase = upper_phrase != std::string::npos ? upper_phrase : lower_phrase;
  if (phrase != std::string::npos) {
    line.erase(phrase, kIfNotExists.size());
  }
  if (removed) {
    TrimWhiteSpace(line);
  }
  return removed;
}

}  // namespace cv::dbupdate
