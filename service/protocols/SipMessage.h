#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::protocols {

enum class SipMethod { kInvite, kRegister, kAck, kCancel, kOther };

// The header values the server uses. Each view points into the message's private copy and
// ends at a NUL there (so a value can go to a C parser as it is); a header that was not seen
// has no value.
struct SipHeaders {
  std::optional<std::string_view> to;
  std::optional<std::string_view> from;
  std::optional<std::string_view> via;         // the first Via line
  std::vector<std::string_view> further_vias;  // the later Via lines, in order
  std::optional<std::string_view> call_id;
  std::optional<std::string_view> cseq;
  std::optional<std::string_view> contact;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> max_forwards;
};

// True when the whole message is a CRLF keep-alive ("\r\n" or "\r\n\r\n").
bool IsSipKeepAlive(std::string_view message);

// The method of the start line, by case-insensitive prefix; the Request-URI is not used.
SipMethod ClassifySipMethod(std::string_view message);

// A received SIP message: a private copy of its bytes and the header values found in it.
// The scan works in place on the copy (line ends become NULs, folded lines are joined with
// blanks), so no header costs an allocation of its own. The views point into the copy, which
// is why the object neither copies nor moves.
class SipMessage {
 public:
  explicit SipMessage(std::string_view bytes);
  SipMessage(const SipMessage&) = delete;
  SipMessage& operator=(const SipMessage&) = delete;

  bool keepAlive() const { return keep_alive_; }
  SipMethod method() const { return method_; }
  const SipHeaders& headers() const { return headers_; }

 private:
  void scan();

  std::string text_;  // the bytes and one terminator
  bool keep_alive_ = false;
  SipMethod method_ = SipMethod::kOther;
  SipHeaders headers_;
};

}  // namespace cv::protocols
