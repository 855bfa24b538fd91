/*
 * Sets up libosip2's process-wide parser tables once and offers two helpers: one looks up a reason
 * phrase after that setup, the other strips quotes on a copy so the caller's text is not altered.
 */
#include "service/protocols/OsipParser.h"

#include <cstring>
#include <mutex>

namespace cv::protocols {

void initOsipParser() {
  static std::once_flag once;
  std::call_once(once, [] { parser_init(); });
}

std::string_view sipReasonPhrase(int code) {
  initOsipParser();
  const char* phrase = osip_message_get_reason(code);
  return phrase == nullptr ? std::string_view() : std::string_view(phrase);
}

std::string osipDequoted(const char* value) {
  if (value == nullptr) {
    return {};
  }
  std::string copy(value);
  osip_dequote(copy.data());
  // osip_dequote can shorten the text in place by ending it with an earlier NUL, so the string is
  // cut back to that NUL.
  copy.resize(std::strlen(copy.c_str()));
  return copy;
}

}  // namespace cv::protocols
