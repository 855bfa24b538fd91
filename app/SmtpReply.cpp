/*
 * Collects a server's bytes in one buffer and cuts one reply off its front at a time. feed appends
 * and runs Scan, which walks the complete lines from scanned_ and stops at the first line without
 * '-' after its code, then stores the reply's size and code. Once the state is Complete or
 * TooLong, feed only appends, so next must be called to drop the reply and re-feed what followed
 * it.
 */
#include "app/SmtpReply.h"

#include <algorithm>
#include <cctype>

namespace cv::app {

SmtpReplyReader::State SmtpReplyReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) {
    // The caller reads a further reply only after next().
    buffer_.append(bytes);
    return state_;
  }
  if (buffer_.empty()) {
    // Leading CR, LF and blanks are dropped only at a reply's start; a chunk holding nothing else
    // is dropped whole.
    const auto first = bytes.find_first_not_of("\r\n ");
    bytes.remove_prefix(first == std::string_view::npos ? bytes.size() : first);
  }
  buffer_.append(bytes);
  return state_ = Scan();
}

SmtpReplyReader::State SmtpReplyReader::Scan() {
  while (true) {
    const auto end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
      return buffer_.size() > kMaxReplySize ? State::TooLong : State::NeedMore;
    }
    const std::size_t line = scanned_;
    scanned_ = end + 1;
    if (scanned_ > kMaxReplySize) {
      return State::TooLong;
    }
    // A '-' right after the code continues the reply, as in "250-SIZE"; a line of three characters
    // or fewer before its LF ends it.
    const bool more = end - line > 3 && buffer_[line + 3] == '-';
    if (!more) {
      reply_size_ = scanned_;
      code_ = 0;
      // Parsing stops at the first non-digit, so "25x" gives 25 and a reply starting with a letter
      // gives 0.
      for (std::size_t i = 0; i < 3 && i < reply_size_; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(buffer_[i]))) {
          break;
        }
        code_ = code_ * 10 + (buffer_[i] - '0');
      }
      return State::Complete;
    }
  }
}

bool SmtpReplyReader::offers(std::string_view keyword) const {
  std::string_view rest = reply();
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() < 4) {
      continue;
    }
    line.remove_prefix(4);
    const auto word_end = line.find_first_of(" \r");
    const std::string_view word = line.substr(0, word_end);
    if (std::equal(word.begin(), word.end(), keyword.begin(), keyword.end(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

void SmtpReplyReader::next() {
  std::string rest = buffer_.substr(reply_size_);
  buffer_.clear();
  scanned_ = 0;
  reply_size_ = 0;
  code_ = 0;
  state_ = State::NeedMore;
  feed(rest);
}

std::string ReplyForLog(std::string_view reply) {
  constexpr std::size_t kMax = 200;
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
    reply.remove_suffix(1);
  }
  std::string out;
  for (std::size_t i = 0; i < reply.size() && out.size() < kMax; ++i) {
    const auto c = static_cast<unsigned char>(reply[i]);
    if (c == '\r') {
      continue;
    }
    if (c == '\n') {
      out += " | ";
    } else {
      out += std::iscntrl(c) ? ' ' : static_cast<char>(c);
    }
  }
  return out.substr(0, kMax);
}

}  // namespace cv::app
