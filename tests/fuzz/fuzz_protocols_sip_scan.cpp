// Scans arbitrary bytes as a SIP message and answers it: every value must lie in the copy,
// end at a NUL there and hold no line break, so every answer built from the values is made
// of CRLF-ended lines only and ends with the empty body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/protocols/SipAnswer.h"
#include "service/protocols/SipMessage.h"

namespace {

using namespace cv::protocols;

// A present value must be followed in memory by a NUL and hold no CR or LF. Reading data()[size()]
// one past the view depends on the scanned copy holding that terminator.
void CheckValue(const std::optional<std::string_view>& value) {
  if (value && (value->data()[value->size()] != '\0' ||
                value->find_first_of("\r\n") != std::string_view::npos)) {
    std::abort();
  }
}

// Accepts an answer only if it starts with the SIP/2.0 prefix and ends with a zero Content-Length
// and the blank line. Every CR in it must be followed by LF, and every LF preceded by CR.
void CheckAnswer(std::string_view answer) {
  constexpr std::string_view kEnd = "Content-Length: 0\r\n\r\n";
  if (!answer.starts_with("SIP/2.0 ") || !answer.ends_with(kEnd)) {
    std::abort();
  }
  for (std::size_t i = 0; i < answer.size(); ++i) {
    // i + 1 and i == 0 are tested before the neighbour is read, so a CR at the end or an LF at the
    // start aborts without reading out of range.
    if ((answer[i] == '\r' && (i + 1 >= answer.size() || answer[i + 1] != '\n')) ||
        (answer[i] == '\n' && (i == 0 || answer[i - 1] != '\r'))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SipMessage message(bytes);
  const SipHeaders& headers = message.headers();
  // The keep-alive flag must match IsSipKeepAlive on the same bytes. A keep-alive must report
  // kOther; any other message must report what ClassifySipMethod gives.
  if (message.keepAlive() != IsSipKeepAlive(bytes) ||
      message.method() != (message.keepAlive() ? SipMethod::kOther : ClassifySipMethod(bytes))) {
    std::abort();
  }
  for (const auto* value :
       {&headers.to, &headers.from, &headers.via, &headers.call_id, &headers.cseq, &headers.contact,
        &headers.authorization, &headers.max_forwards}) {
    CheckValue(*value);
  }
  // Further Via values may only exist when a first Via was found.
  if (!headers.via && !headers.further_vias.empty()) {
    std::abort();
  }
  for (std::string_view via : headers.further_vias) {
    CheckValue(via);
  }

  // Fixed settings make every answer repeatable: only code 302 has a reason phrase, and the random
  // source always gives 40000.
  const SipAnswerSettings settings{
      .reason_phrase = [](int code) -> const char* { return code == 302 ? "Moved" : nullptr; },
      .random = [] { return 40000u; },
      .version = "1.0.0.1"};
  std::string answer;
  WriteSipOk(answer, settings, headers, 200);
  CheckAnswer(answer);
  WriteSipReject(answer, settings, headers, 499, "");
  CheckAnswer(answer);
  WriteSipChallenge(answer, settings, headers, 401, "00ff", "10.0.0.1");
  CheckAnswer(answer);
  // The scanned values once more as the redirect's fields.
  const SipRedirectFields fields{.target_address = headers.cseq.value_or(""),
                                 .number = headers.to.value_or(""),
                                 .gateway_id = headers.from.value_or(""),
                                 .label = headers.call_id.value_or(""),
                                 .carrier_text = headers.contact.value_or(""),
                                 .emulator_support = true};
  const bool redirected = WriteSipRedirect(answer, settings, headers, 302, 482,
                                           headers.max_forwards.value_or(""), fields);
  // The redirect must be written exactly when the target address (the scanned CSeq) differs from
  // the Max-Forwards value passed in.
  if (redirected == (fields.target_address == headers.max_forwards.value_or(""))) {
    std::abort();
  }
  // The answer is checked whether or not the redirect was written.
  CheckAnswer(answer);
  return 0;
}
