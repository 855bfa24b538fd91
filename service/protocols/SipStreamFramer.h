#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cv::protocols {

// What a frame cut from a SIP byte stream is.
enum class SipTcpFrame {
  kMessage,               // start line, headers and a body of Content-Length bytes
  kKeepAlive,             // a CRLF keep-alive between messages
  kMissingContentLength,  // a header block without a usable Content-Length
};

enum class SipStreamStatus {
  kFrame,     // a frame was taken
  kNeedMore,  // the next frame is not complete yet
  kTooLarge,  // the next message is larger than the limit; nothing more comes out
  kStopped,   // a message without Content-Length was delivered: what follows cannot be framed
};

struct SipStreamResult {
  SipStreamStatus status = SipStreamStatus::kNeedMore;
  SipTcpFrame kind = SipTcpFrame::kMessage;
  // The frame's bytes, in the framer's buffer: valid until the next prepare() or append().
  std::string_view bytes;
};

// Cuts a SIP stream (TCP) into messages by their Content-Length. The header block ends at
// the first line end followed by an empty line (CRLFCRLF, or bare LFs). CRLFs between
// messages are keep-alives taken two at a time, so "\r\n\r\n" is one keep-alive however it
// arrives: a lone "\r\n" at the end of what has arrived is reported at once, and a "\r\n"
// coming right after it is then taken as the rest of that keep-alive.
//
// A message (header block and body) may not be larger than max_message bytes; a header
// block not ended within that many bytes counts as too large too.
//
// Bytes go in either by prepare()/commit() (a socket reads straight into the buffer) or by
// append(); the buffer is kept and reused, so a steady stream costs no allocation.
class SipStreamFramer {
 public:
  explicit SipStreamFramer(std::size_t max_message);

  // Free space at the end of the buffer, at least min_free bytes. While frames are taken as
  // they complete, the buffer stays within the largest allowed message plus min_free.
  std::span<char> prepare(std::size_t min_free);
  // The first count bytes of the prepared space now hold received data.
  void commit(std::size_t count);
  // prepare() and commit() for bytes at hand; grows the buffer as needed.
  void append(std::string_view bytes);

  // Takes the next complete frame, if any.
  SipStreamResult next();

  // Bytes received but not yet taken as a frame.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  SipStreamResult take(SipTcpFrame kind, std::size_t size);

  std::size_t max_message_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // start of the next frame
  std::size_t end_ = 0;    // end of the received bytes
  // Where the search for the end of the current header block goes on (from begin_).
  std::size_t scanned_ = 0;
  // A lone "\r\n" was reported as a keep-alive at the end of the data.
  bool half_keep_alive_ = false;
  bool stopped_ = false;
  bool too_large_ = false;
};

// The value of the Content-Length header ("Content-Length" or compact "l") in a header block
// (start line first); nothing when absent or not a decimal number that fits. The first such
// header decides.
std::optional<std::size_t> SipContentLength(std::string_view header_block);

}  // namespace cv::protocols
