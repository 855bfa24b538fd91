#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "service/protocols/SipMessage.h"

namespace cv::protocols {

// The reason phrase of a status code, or null when the code has none (the signature of the
// SIP parser library's lookup, so it plugs in as it is).
using SipReasonLookup = const char* (*)(int code);

// What every answer of one server shares.
struct SipAnswerSettings {
  SipReasonLookup reason_phrase = nullptr;  // null: no phrase for any code
  std::function<unsigned()> random{};       // for new To tags; taken modulo 32768
  std::string_view version{};               // program version, "%d.%d.%d.%d"
};

// True when a To value already carries a tag parameter: the first "tag" (any case) must
// not open the value, must follow a ";" (blanks between allowed) and be followed by "="
// (blanks between allowed). Only the first "tag" is looked at.
bool HasToTag(std::string_view to);

// Every answer is written into `out` (cleared first), whole, ready to send in one piece:
// status line, the request's Via, From, To (with a new tag when it had none), Call-ID, CSeq
// and Max-Forwards, Allow, the answer's own header lines, User-Agent and an empty body.

// An answer without own header lines (405, 403, the 400-type answers, loop).
void WriteSipAnswer(std::string& out, const SipAnswerSettings& settings, const SipHeaders& request,
                    int code);

// The 200 to REGISTER and CANCEL: echoes the request's Contact when it had one.
void WriteSipOk(std::string& out, const SipAnswerSettings& settings, const SipHeaders& request,
                int code);

// The Digest challenge; `own_address` is the domain. `stale` tells the client that its
// credentials were right but its nonce too old, so it may retry with the new nonce without
// asking the user again.
void WriteSipChallenge(std::string& out, const SipAnswerSettings& settings,
                       const SipHeaders& request, int code, std::string_view nonce,
                       std::string_view own_address, bool stale = false);

// A routing reject: always carries X-Reject-Label, also when the label is empty.
void WriteSipReject(std::string& out, const SipAnswerSettings& settings, const SipHeaders& request,
                    int code, std::string_view label);

struct SipRedirectFields {
  std::string_view target_address{};
  std::string_view number{};      // number to dial
  std::string_view gateway_id{};  // X-SerialNumber when not empty
  std::string_view label{};       // X-Label when not empty
  std::string_view carrier_text{};
  std::span<const std::string> header_lines{};  // complete lines without line end
  bool emulator_support = false;                // X-LAIN-SubID with the carrier text
};

// The redirect to the chosen gateway. A target that is this server itself would send the
// call back here, so that gets the loop answer (`loop_code`, no Contact, no X- lines) and
// the result is false.
bool WriteSipRedirect(std::string& out, const SipAnswerSettings& settings,
                      const SipHeaders& request, int redirect_code, int loop_code,
                      std::string_view own_address, const SipRedirectFields& fields);

}  // namespace cv::protocols
