/*
 * Computes the line check value from the byte sum of the text and writes it as eight upper-case
 * hex digits, appended in place, so a line under construction needs no second string.
 */
#include "service/imnp/ImnpCheckValue.h"

namespace cv::imnp {

std::uint32_t ImnpCheckValue(std::string_view text) {
  std::uint32_t sum = 0;
  for (const char c : text) {
    // Bytes from 0x80 up count as negative through signed char.
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  }
  for (int i = 0; i < 13; ++i) {
    sum = sum * 1103515245u + 12345u;
  }
  const auto shifted = static_cast<std::int32_t>(sum) >> 16;
  return static_cast<std::uint32_t>(shifted) & 0x7FFFFFFFu;
}

void AppendImnpCheck(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::uint32_t value = ImnpCheckValue(text);
  for (int shift = 28; shift >= 0; shift -= 4) {
    out.push_back(kDigits[(value >> shift) & 0xF]);
  }
}

std::string ImnpCheckText(std::string_view text) {
  std::string out;
  AppendImnpCheck(out, text);
  return out;
}

}  // namespace cv::imnp
