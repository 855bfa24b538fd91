/*
 * Cuts a TCP byte stream into SIP messages and CRLF keep-alives. Bytes sit in buffer_ between
 * begin_ and end_, written either by prepare then commit (reading straight into free space) or by
 * append. next inspects the unread part and returns either a frame that views the buffer or
 * nothing until more bytes arrive. A message is the header block through its empty line plus
 * Content-Length body bytes. Without a usable Content-Length the header block goes out as
 * kMissingContentLength and the framer stops, and anything beyond max_message_ latches kTooLarge.
 * Frame views stay valid only until the next prepare or append, which may move or resize the
 * buffer.
 */
#include "service/protocols/SipStreamFramer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/AsciiText.h"

namespace cv::protocols {

namespace {

constexpr std::size_t kInitialBuffer = 4096;

// A result without a frame.
SipStreamResult Only(SipStreamStatus status) { return {status, SipTcpFrame::kMessage, {}}; }

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The length of the header block (with its empty last line) when data holds its end,
// searching from `from`; else 0. `from` tells where to search again either way, so bytes
// arriving one by one are not scanned over and over.
std::size_t HeaderBlockEnd(std::string_view data, std::size_t& from) {
  for (std::size_t i = from; i < data.size(); ++i) {
    i = data.find('\n', i);
    if (i == std::string_view::npos) {
      break;
    }
    // Example: for "A\r\n\r\nB" the first "\n" is at 2 and "\r\n" follows, so the block is 5 bytes
    // long.
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      from = i;
      return i + 2;
    }
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      from = i;
      return i + 3;
    }
    // A line end at the very end, or followed only by "\r", cannot be judged yet; the next call
    // resumes at this "\n".
    if (i + 1 == data.size() || (i + 2 == data.size() && data[i + 1] == '\r')) {
      from = i;  // what follows this line end has not arrived yet
      return 0;
    }
  }
  from = data.size();
  return 0;
}

}  // namespace

std::optional<std::size_t> SipContentLength(std::string_view header_block) {
  // `pos` sits on a "\n"; the loop steps past it to the next line's start and ends at the last
  // line.
  std::size_t pos = header_block.find('\n');  // the start line is no header
  while (pos != std::string_view::npos && ++pos < header_block.size()) {
    const std::size_t end = header_block.find('\n', pos);
    std::string_view line = header_block.substr(pos, end - pos);
    pos = end;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    std::size_t name = 0;
    if (StartsWithNoCase(line, "Content-Length")) {
      name = 14;
    } else if (!line.empty() && AsciiLower(line.front()) == 'l') {
      name = 1;
    } else {
      continue;
    }
    line.remove_prefix(name);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with(':')) {
      continue;  // another header that begins alike
    }
    const std::string_view value = TrimBlanks(line.substr(1));
    std::size_t length = 0;
    const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The first Content-Length decides. An empty value, a sign, trailing text or overflow gives
    // nullopt; later headers are not tried.
    if (value.empty() || error != std::errc() || last != value.data() + value.size()) {
      return std::nullopt;
    }
    return length;
  }
  return std::nullopt;
}

SipStreamFramer::SipStreamFramer(std::size_t max_message) : max_message_(max_message) {}

std::span<char> SipStreamFramer::prepare(std::size_t min_free) {
  // An emptied buffer restarts at offset 0, so space is reused without moving bytes.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  }
  if (buffer_.size() - end_ < min_free && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < min_free) {
    const std::size_t wanted = end_ + min_free;
    const std::size_t doubled = std::max(buffer_.size() * 2, kInitialBuffer);
    // With an empty buffer, min_free 1500 and max_message_ 65536: doubled = 4096, capped at 67036,
    // then at least 1500, so the size becomes 4096.
    buffer_.resize(std::max(wanted, std::min(doubled, max_message_ + min_free)));
  }
  return std::span<char>(buffer_.data() + end_, buffer_.size() - end_);
}

// Clamped, so a count larger than the free space cannot move end_ past the buffer.
void SipStreamFramer::commit(std::size_t count) { end_ += std::min(count, buffer_.size() - end_); }

void SipStreamFramer::append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  const auto space = prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

SipStreamResult SipStreamFramer::take(SipTcpFrame kind, std::size_t size) {
  const std::string_view bytes(buffer_.data() + begin_, size);
  begin_ += size;
  // scanned_ is relative to begin_, so it must restart for the next message.
  scanned_ = 0;
  return {SipStreamStatus::kFrame, kind, bytes};
}

SipStreamResult SipStreamFramer::next() {
  if (stopped_) {
    return Only(SipStreamStatus::kStopped);
  }
  if (too_large_) {
    return Only(SipStreamStatus::kTooLarge);
  }
  std::string_view data(buffer_.data() + begin_, end_ - begin_);
  // A lone "\r\n" was handed out before. If another "\r\n" follows, the two together make
  // "\r\n\r\n", and the second pair is skipped rather than reported as another keep-alive.
  if (half_keep_alive_) {
    if (data.empty() || data == "\r") {
      return {};
    }
    half_keep_alive_ = false;
    if (data.starts_with("\r\n")) {
      begin_ += 2;
      data.remove_prefix(2);
    }
  }
  if (data.starts_with("\r\n\r\n")) {
    return take(SipTcpFrame::kKeepAlive, 4);
  }
  // "\r" and "\r\n\r" may still become a keep-alive, so wait.
  if (data == "\r" || data == "\r\n\r") {
    return {};
  }
  if (data.starts_with("\r\n")) {
    // A "\r\n" that ends the data may be the first half of "\r\n\r\n"; remember it for the next
    // call.
    half_keep_alive_ = data.size() == 2;
    return take(SipTcpFrame::kKeepAlive, 2);
  }
  if (data.empty()) {
    return {};
  }

  const std::size_t header_size = HeaderBlockEnd(data, scanned_);
  if (header_size == 0) {
    // The header block is not complete yet, but it is already too long, so give up.
    if (data.size() > max_message_) {
      too_large_ = true;
      return Only(SipStreamStatus::kTooLarge);
    }
    return {};
  }
  if (header_size > max_message_) {
    too_large_ = true;
    return Only(SipStreamStatus::kTooLarge);
  }
  const auto body = SipContentLength(data.substr(0, header_size));
  if (!body) {
    stopped_ = true;
    // Without a length the body's end cannot be found, so only the header block goes out and no
    // further frames follow.
    return take(SipTcpFrame::kMissingContentLength, header_size);
  }
  // header_size <= max_message_ was checked just above, so the subtraction cannot wrap; comparing
  // this way avoids overflow in header_size + *body.
  if (*body > max_message_ - header_size) {
    too_large_ = true;
    return Only(SipStreamStatus::kTooLarge);
  }
  if (data.size() < header_size + *body) {
    return {};
  }
  return take(SipTcpFrame::kMessage, header_size + *body);
}

}  // namespace cv::protocols
