#include "dbupdate/ScriptReader.h"

#include <cerrno>
#include <cstring>

namespace cv::dbupdate {

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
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
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (const auto hash = line.find('#'); hash != std::string::npos) {
      line.erase(hash);
      TrimWhiteSpace(line);
    }
    if (const auto open = line.find("/*"); open != std::string::npos) {
      const auto close = line.find("*/", open + 2);
      line.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
      // A line that held only a comment is no statement text.
      TrimWhiteSpace(line);
      if (line.empty()) {
        continue;
      }
    }
    auto phrase = line.find("IF NOT EXISTS");
    if (phrase == std::string::npos) {
      phrase = line.find("if not exists");
    }
    if (phrase != std::string::npos) {
      line.erase(phrase, 13);
    }
    return true;
  }
  return false;
}

}  // namespace cv::dbupdate
