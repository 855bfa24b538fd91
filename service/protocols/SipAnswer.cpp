/*
 * Writes SIP responses into a string the caller owns; each one is BeginAnswer, an optional middle
 * part, then EndAnswer. BeginAnswer clears the string, writes the status line and echoes Via,
 * From, To, Call-ID, CSeq and Max-Forwards from the request, adding a To tag when the request's To
 * has none. EndAnswer closes with User-Agent, a zero Content-Length and the blank line that ends
 * the head. The public writers differ only in the middle: a Contact, a Digest challenge, a reject
 * label, or a redirect Contact with its extra headers.
 */
#include "service/protocols/SipAnswer.h"

#include <charconv>
#include <cstddef>

#include "platform/AsciiText.h"

namespace cv::protocols {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::size_t FindTagNoCase(std::string_view text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (AsciiLower(text[i]) == 't' && AsciiLower(text[i + 1]) == 'a' &&
        AsciiLower(text[i + 2]) == 'g') {
      return i;
    }
  }
  return std::string_view::npos;
}

void AppendNumber(std::string& out, long long value) {
  // 24 characters hold any long long: at most 19 digits and a sign.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void AppendOptionalHeader(std::string& out, std::string_view name,
                          const std::optional<std::string_view>& value) {
  if (value) {
    AppendHeader(out, name, *value);
  }
}

// Status line and the lines taken from the request, up to and including Allow.
void BeginAnswer(std::string& out, const SipAnswerSettings& settings, const SipHeaders& request,
                 int code) {
  out.clear();
  out.append("SIP/2.0 ");
  AppendNumber(out, code);
  // Without a phrase function, or when it gives null, the status line ends right after the code.
  const char* phrase = settings.reason_phrase ? settings.reason_phrase(code) : nullptr;
  if (phrase != nullptr) {
    out.append(" ").append(phrase);
  }
  out.append("\r\n");
  AppendOptionalHeader(out, "Via", request.via);
  for (std::string_view via : request.further_vias) {
    AppendHeader(out, "Via", via);
  }
  AppendOptionalHeader(out, "From", request.from);
  if (request.to) {
    out.append("To: ").append(*request.to);
    if (!HasToTag(*request.to)) {
      out.append(";tag=");
      // Three numbers from 0 to 32767 are joined without a separator, e.g. 123, 4 and 30000 give
      // "tag=123430000"; without a random function the tag is "000".
      for (int i = 0; i < 3; ++i) {
        AppendNumber(out, settings.random ? settings.random() % 32768 : 0);
      }
    }
    out.append("\r\n");
  }
  AppendOptionalHeader(out, "Call-ID", request.call_id);
  AppendOptionalHeader(out, "CSeq", request.cseq);
  AppendOptionalHeader(out, "Max-Forwards", request.max_forwards);
  out.append("Allow: REGISTER, INVITE, ACK, CANCEL\r\n");
}

void EndAnswer(std::string& out, const SipAnswerSettings& settings) {
  out.append("User-Agent: KARVO.Callvane ").append(settings.version).append("\r\n");
  out.append("Content-Length: 0\r\n\r\n");
}

}  // namespace

bool HasToTag(std::string_view to) {
  const std::size_t tag = FindTagNoCase(to);
  // A "tag" at offset 0 leaves no room for the semicolon that must come before it.
  if (tag == std::string_view::npos || tag == 0) {
    return false;
  }
  std::size_t before = tag;
  while (before > 0 && IsBlank(to[before - 1])) {
    --before;
  }
  if (before == 0 || to[before - 1] != ';') {
    return false;
  }
  std::size_t after = tag + 3;
  while (after < to.size() && IsBlank(to[after])) {
    ++after;
  }
  // Blanks may surround the name, so "<sip:a@b> ; TAG = x" counts as tagged, case ignored; only
  // the first "tag" in the text is tested.
  return after < to.size() && to[after] == '=';
}

void WriteSipAnswer(std::string& out, const SipAnswerSettings& settings, const SipHeaders& request,
                    int code) {
  BeginAnswer(out, settings, request, code);
  EndAnswer(out, settings);
}

void WriteSipOk(std::string& out, const SipAnswerSettings& settings, const SipHeaders& request,
                int code) {
  BeginAnswer(out, settings, request, code);
  AppendOptionalHeader(out, "Contact", request.contact);
  EndAnswer(out, settings);
}

void WriteSipChallenge(std::string& out, const SipAnswerSettings& settings,
                       const SipHeaders& request, int code, std::string_view nonce,
                       std::string_view own_address, bool stale) {
  BeginAnswer(out, settings, request, code);
  out.append("WWW-Authenticate: Digest realm=\"KARVO Cvn\",qop=\"auth\",nonce=\"")
      .append(nonce)
      .append("\",domain=\"")
      .append(own_address)
      .append("\",algorithm=MD5");
  if (stale) {
    out.append(",stale=true");
  }
  out.append("\r\n");
  EndAnswer(out, settings);
}

void WriteSipReject(std::string& out, const SipAnswerSettings& settings, const SipHeaders& request,
                    int code, std::string_view label) {
  BeginAnswer(out, settings, request, code);
  AppendHeader(out, "X-Reject-Label", label);
  EndAnswer(out, settings);
}

bool WriteSipRedirect(std::string& out, const SipAnswerSettings& settings,
                      const SipHeaders& request, int redirect_code, int loop_code,
                      std::string_view own_address, const SipRedirectFields& fields) {
  // A target equal to our own address is answered with `loop_code` and no Contact, and false tells
  // the caller that no redirect was written.
  if (fields.target_address == own_address) {
    WriteSipAnswer(out, settings, request, loop_code);
    return false;
  }
  BeginAnswer(out, settings, request, redirect_code);
  out.append("Contact: <sip:").append(fields.number);
  // An empty target gives the bare "<sip:number>" with no host part.
  if (!fields.target_address.empty()) {
    out.append("@").append(fields.target_address);
  }
  out.append(">\r\n");
  if (!fields.gateway_id.empty()) {
    AppendHeader(out, "X-SerialNumber", fields.gateway_id);
  }
  if (!fields.label.empty()) {
    AppendHeader(out, "X-Label", fields.label);
  }
  // The carrier text is sent only with emulator support, and never when it is empty.
  if (fields.emulator_support && !fields.carrier_text.empty()) {
    AppendHeader(out, "X-LAIN-SubID", fields.carrier_text);
  }
  // Extra lines are appended as given, each ended with CRLF.
  for (const std::string& line : fields.header_lines) {
    out.append(line).append("\r\n");
  }
  EndAnswer(out, settings);
  return true;
}

}  // namespace cv::protocols
