#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::imnp {

// The check value that protects every line of the iMNP protocol: the sum of the text's
// bytes (as signed 8-bit values, 32-bit wrapping), stirred 13 times by a linear
// congruential step, shifted right by 16 with sign extension and with bit 31 cleared.
std::uint32_t ImnpCheckValue(std::string_view text);

// The check value as the line carries it: eight upper-case hexadecimal digits.
std::string ImnpCheckText(std::string_view text);

// Appends the eight digits to `out` (no allocation beyond the string's growth).
void AppendImnpCheck(std::string& out, std::string_view text);

}  // namespace cv::imnp
