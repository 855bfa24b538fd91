#include "service/protocols/SipMessage.h"

#include <array>
#include <cstddef>

#include "platform/AsciiText.h"

namespace cv::protocols {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

enum class Field { kVia, kTo, kFrom, kCallId, kCSeq, kContact, kAuthorization, kMaxForwards };

struct HeaderName {
  std::string_view name;
  Field field;
};

// Tried in this order; the first name that matches decides. "m" stays unknown on purpose.
constexpr std::array<HeaderName, 12> kHeaderNames = {{
    {"Via", Field::kVia},
    {"To", Field::kTo},
    {"From", Field::kFrom},
    {"Call-ID", Field::kCallId},
    {"CSeq", Field::kCSeq},
    {"Contact", Field::kContact},
    {"Authorization", Field::kAuthorization},
    {"Max-Forwards", Field::kMaxForwards},
    {"v", Field::kVia},
    {"t", Field::kTo},
    {"f", Field::kFrom},
    {"i", Field::kCallId},
}};

// The value of `line` when it is a header called `name`: the name, optional blanks, ":",
// optional blanks, then the value up to the line end.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view name) {
  if (!StartsWithNoCase(line, name)) {
    return std::nullopt;
  }
  std::size_t i = name.size();
  while (i < line.size() && IsBlank(line[i])) {
    ++i;
  }
  if (i >= line.size() || line[i] != ':') {
    return std::nullopt;
  }
  ++i;
  while (i < line.size() && IsBlank(line[i])) {
    ++i;
  }
  return line.substr(i);
}

// The line that starts at `pos` (of `size` bytes in `text`, with a NUL at `text[size]`).
// Line ends are CR, LF or CRLF; a following line that starts with a blank continues this
// one, its line break turned into blanks. The line end is overwritten with a NUL and `pos`
// moves past it.
std::string_view NextLine(char* text, std::size_t size, std::size_t& pos) {
  const std::size_t start = pos;
  std::size_t i = pos;
  for (;;) {
    while (i < size && !IsLineEnd(text[i])) {
      ++i;
    }
    if (i >= size) {
      pos = size;
      return {text + start, size - start};
    }
    const std::size_t next =
        (text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') ? i + 2 : i + 1;
    if (next < size && IsBlank(text[next])) {
      for (std::size_t k = i; k < next; ++k) {
        text[k] = ' ';
      }
      i = next;
      continue;
    }
    text[i] = '\0';
    pos = next;
    return {text + start, i - start};
  }
}

}  // namespace

bool IsSipKeepAlive(std::string_view message) { return message == "\r\n" || message == "\r\n\r\n"; }

SipMethod ClassifySipMethod(std::string_view message) {
  if (StartsWithNoCase(message, "INVITE")) {
    return SipMethod::kInvite;
  }
  if (StartsWithNoCase(message, "REGISTER")) {
    return SipMethod::kRegister;
  }
  if (StartsWithNoCase(message, "ACK")) {
    return SipMethod::kAck;
  }
  if (StartsWithNoCase(message, "CANCEL")) {
    return SipMethod::kCancel;
  }
  return SipMethod::kOther;
}

SipMessage::SipMessage(std::string_view bytes) {
  text_.reserve(bytes.size() + 1);
  text_.assign(bytes);
  text_.push_back('\0');
  keep_alive_ = IsSipKeepAlive(bytes);
  if (keep_alive_) {
    return;
  }
  method_ = ClassifySipMethod(bytes);
  scan();
}

void SipMessage::scan() {
  char* text = text_.data();
  const std::size_t size = text_.size() - 1;
  std::size_t pos = 0;
  if (size > 0) {
    NextLine(text, size, pos);  // the start line
  }
  while (pos < size) {
    const std::string_view line = NextLine(text, size, pos);
    for (const HeaderName& header : kHeaderNames) {
      const std::optional<std::string_view> value = ValueOf(line, header.name);
      if (!value) {
        continue;
      }
      switch (header.field) {
        case Field::kVia:
          if (headers_.via) {
            headers_.further_vias.push_back(*value);
          } else {
            headers_.via = value;
          }
          break;
        case Field::kTo:
          headers_.to = value;
          break;
        case Field::kFrom:
          headers_.from = value;
          break;
        case Field::kCallId:
          headers_.call_id = value;
          break;
        case Field::kCSeq:
          headers_.cseq = value;
          break;
        case Field::kContact:
          headers_.contact = value;
          break;
        case Field::kAuthorization:
          headers_.authorization = value;
          break;
        case Field::kMaxForwards:
          headers_.max_forwards = value;
          break;
      }
      break;
    }
  }
}

}  // namespace cv::protocols
