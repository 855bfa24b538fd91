#pragma once

// The lines of the iMNP protocol: what the client sends (queries and call states) and how
// the bytes it receives are cut into answer lines. One message per line, each line closed
// by its check value (eight upper-case hex digits) and a line feed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/routing/RoutingInterfaces.h"

namespace cv::imnp {

// A message record holds 260 bytes of text, the last one a NUL: a line with its check
// value and line feed may have at most 259 bytes.
inline constexpr std::size_t kImnpMaxMessage = 259;

// The protocol version whose call states carry the extra text (the IMSI).
inline constexpr int kPeltaVersionWithExtra = 3;

// One queued outgoing message: a query (whose loss the routing thread must hear of) or a
// call state (request number 0).
struct SMessage {
  std::string data;
  std::uint32_t request_number = 0;
  bool is_query = false;
};

// "called,calling,Cvn,request" + check + "\n". Nothing when the line would be longer than
// kImnpMaxMessage: a line cut short would carry another number.
std::optional<std::string> BuildImnpQuery(std::string_view called_number,
                                          std::string_view calling_number,
                                          std::uint32_t request_number);

struct SImnpCallState {
  routing::ImnpCallState kind = routing::ImnpCallState::Connected;
  std::string_view called_number{};
  std::string_view calling_number{};
  std::uint32_t request_number = 0;
  std::uint32_t duration = 0;    // seconds; sent for Connected only
  std::string_view extra{};      // the IMSI; sent with kPeltaVersionWithExtra only
  int ignore_digits_length = 0;  // "x" characters after the kind's tag
  int pelta_protocol_version = kPeltaVersionWithExtra;
};

// tag ("conn:", "reje:", "reji:") + "x" * ignore_digits_length + body [+ "/duration"] +
// check + "\n". Nothing when longer than kImnpMaxMessage.
std::optional<std::string> BuildImnpCallState(const SImnpCallState& state);

// Cuts the received byte stream into lines. Each complete line that carries text is handed
// out with its line feed; what follows the last line feed waits, with trailing blanks, CR
// and LF removed, for the rest of its line. A peer that never ends its line cannot make the
// remainder grow without bound: past kMaxRemainder bytes it is dropped, and so is the rest
// of that line when it comes.
class ImnpLineBuffer {
 public:
  static constexpr std::size_t kMaxRemainder = 4096;

  // Called for each complete line; the view is valid for the call only.
  using LineSink = std::function<void(std::string_view line)>;

  // False when the remainder was dropped for its size during this call.
  bool append(std::string_view bytes, const LineSink& on_line);

  const std::string& remainder() const { return pending_; }

 private:
  std::string pending_;
  bool discarding_ = false;  // inside a line whose start was dropped
};

}  // namespace cv::imnp
