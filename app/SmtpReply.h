#pragma once

// Reads one SMTP reply from the bytes a server sends. Leading CR, LF and blanks are
// dropped (a lone "\r\n" is no reply); the reply ends with its first line whose fourth
// character is not "-" (the last line of a multi-line reply such as EHLO's). The reply
// code is the first three characters read as a decimal number.

#include <cstddef>
#include <string>
#include <string_view>

namespace cv::app {

class SmtpReplyReader {
 public:
  // Bytes asked of the socket per receive.
  static constexpr std::size_t kReceiveSize = 1000;
  // A reply longer than this is refused (a server cannot make us hold more).
  static constexpr std::size_t kMaxReplySize = 64 * 1024;

  enum class State { NeedMore, Complete, TooLong };

  // Adds received bytes. Bytes after a complete reply are kept for the next one.
  State feed(std::string_view bytes);
  State state() const { return state_; }

  // The complete reply (its lines with their CR LF, leading blanks and line ends dropped).
  std::string_view reply() const { return std::string_view(buffer_).substr(0, reply_size_); }
  int code() const { return code_; }
  // True when a line of the reply names the keyword after its code (EHLO extensions,
  // case-insensitive), e.g. "250-STARTTLS".
  bool offers(std::string_view keyword) const;

  // Forgets the complete reply and goes on with the bytes that came after it.
  void next();

 private:
  State Scan();

  std::string buffer_;
  std::size_t scanned_ = 0;     // complete lines of the current reply end here
  std::size_t reply_size_ = 0;  // the current reply's size once complete
  int code_ = 0;
  State state_ = State::NeedMore;
};

// A reply for a log line: line ends as " | ", control characters as blanks, at most
// 200 characters.
std::string ReplyForLog(std::string_view reply);

}  // namespace cv::app
