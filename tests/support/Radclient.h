#pragma once

// What the tests that use radclient (FreeRADIUS's client, the real gateway side) share.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace cv::test {

inline bool HaveRadclient() { return std::system("which radclient > /dev/null 2>&1") == 0; }

// A text as radclient prints (and takes) the values of unknown vendor attributes: in hex.
inline std::string RadclientHex(std::string_view text) {
  std::string hex = "0x";
  char digits[3];
  for (const unsigned char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

}  // namespace cv::test
