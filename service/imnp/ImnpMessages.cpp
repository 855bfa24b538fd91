/*
 * Builds the outgoing iMNP lines, both queries and call states, as comma-separated text closed by
 * the check value and a line feed, and refuses any that would exceed the message limit.
 * ImnpLineBuffer splits received bytes into lines: it passes each complete line that carries text
 * to a sink and keeps an unfinished tail for the next chunk, up to a limit.
 */
#include "service/imnp/ImnpMessages.h"

#include <charconv>

#include "service/imnp/ImnpCheckValue.h"

namespace cv::imnp {

namespace {

constexpr std::size_t kCheckDigits = 8;
constexpr std::size_t kLineTail = kCheckDigits + 1;  // check value and line feed
constexpr std::string_view kSender = "Cvn,";

void AppendNumber(std::string& out, std::uint32_t value) {
  // Ten characters hold the largest 32-bit value, so the conversion cannot run out of room.
  char digits[10];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// Closes the line with its check value and line feed, or refuses it when too long.
std::optional<std::string> Finish(std::string text) {
  // The limit counts the nine-byte tail, so the text alone may be at most kImnpMaxMessage minus 9
  // bytes.
  if (text.size() + kLineTail > kImnpMaxMessage) {
    return std::nullopt;
  }
  text.reserve(text.size() + kLineTail);  // the view below stays valid while appending
  AppendImnpCheck(text, std::string_view(text));
  text.push_back('\n');
  return text;
}

std::string_view KindTag(routing::ImnpCallState kind) {
  switch (kind) {
    case routing::ImnpCallState::Connected:
      return "conn:";
    case routing::ImnpCallState::Failed:
      return "reje:";
    case routing::ImnpCallState::RejectedByRouting:
      return "reji:";
  }
  // Reached only by a value outside the listed enumerators.
  return "reje:";
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A line of nothing but blanks and its line end carries nothing the routing thread could
// read.
bool CarriesText(std::string_view line) {
  for (const char c : line) {
    if (!IsBlank(c)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> BuildImnpQuery(std::string_view called_number,
                                          std::string_view calling_number,
                                          std::uint32_t request_number) {
  std::string text;
  text.reserve(called_number.size() + calling_number.size() + 2 + kSender.size() + 10 + kLineTail);
  text.append(called_number).append(1, ',').append(calling_number).append(1, ',');
  text.append(kSender);
  // Example: called 123, calling 456 and request 7 give 123,456,Cvn,7, followed by the check
  // digits and the line feed.
  AppendNumber(text, request_number);
  return Finish(std::move(text));
}

std::optional<std::string> BuildImnpCallState(const SImnpCallState& state) {
  const std::size_t ignored_digits =
      state.ignore_digits_length > 0 ? static_cast<std::size_t>(state.ignore_digits_length) : 0;
  if (ignored_digits > kImnpMaxMessage) {
    return std::nullopt;  // refused before a setting's size is allocated
  }
  const bool with_extra = state.pelta_protocol_version == kPeltaVersionWithExtra;
  const bool with_duration = state.kind == routing::ImnpCallState::Connected;
  std::string text;
  text.reserve(5 + ignored_digits + state.called_number.size() + state.calling_number.size() +
               state.extra.size() + 4 + kSender.size() + 22 + kLineTail);
  // With an ignore setting of 2 and the Connected kind, the line starts conn:xx before the called
  // number.
  text.append(KindTag(state.kind)).append(ignored_digits, 'x');
  text.append(state.called_number).append(1, ',').append(state.calling_number).append(1, ',');
  text.append(kSender);
  if (with_extra) {
    text.append(state.extra).append(1, ',');
  }
  AppendNumber(text, state.request_number);
  if (with_duration) {
    text.push_back('/');
    AppendNumber(text, state.duration);
  }
  return Finish(std::move(text));
}

bool ImnpLineBuffer::append(std::string_view bytes, const LineSink& on_line) {
  std::size_t start = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string_view::npos;
       end = bytes.find('\n', start)) {
    const std::string_view piece = bytes.substr(start, end + 1 - start);
    start = end + 1;
    // After an overlong tail was dropped, everything up to this line feed belongs to it and is
    // skipped.
    if (discarding_) {
      discarding_ = false;  // the dropped line ends here
      continue;
    }
    if (pending_.empty()) {
      if (CarriesText(piece)) {
        on_line(piece);
      }
      continue;
    }
    // The unfinished tail of earlier chunks is completed by this piece and delivered as one line.
    pending_.append(piece);
    if (CarriesText(pending_)) {
      on_line(pending_);
    }
    pending_.clear();
  }
  if (discarding_) {
    return true;
  }
  pending_.append(bytes.substr(start));
  // Trailing blanks of the unfinished tail are removed before its length is checked.
  while (!pending_.empty() && IsBlank(pending_.back())) {
    pending_.pop_back();
  }
  if (pending_.size() > kMaxRemainder) {
    pending_.clear();
    pending_.shrink_to_fit();
    // Returns false once; the next chunks are skipped until a line feed ends the dropped line.
    discarding_ = true;
    return false;
  }
  return true;
}

}  // namespace cv::imnp
