/*
 * Maps why a client thread lost its server to a reason code and to the text the main window shows.
 * Socket errors are offset by kImnpSocketErrorBase, and the fixed codes have fixed texts.
 */
#include "service/imnp/ImnpReason.h"

#include <cstdio>

namespace cv::imnp {

std::uint32_t ImnpSocketErrorReason(const std::error_code& error) {
  return kImnpSocketErrorBase + static_cast<std::uint32_t>(error.value());
}

std::string ImnpReasonText(std::uint32_t reason) {
  switch (reason) {
    case kImnpReasonNormal:
      return "Normal disconnect, no special reason";
    case kImnpReasonSocketInit:
      return "Socket init failed";
    case kImnpReasonNoPort:
      return "No port configured";
    case kImnpReasonNoAddress:
      return "No IP-Addr. configured";
    case kImnpReasonNoSocket:
      return "Not able to create socket";
    case kImnpReasonServerClosed:
      return "Active close from server, e.g iMNP has been closed.";
    default:
      break;
  }
  // Codes whose bits 8 to 15 are 0x27, as socket errors built on the base are, are shown in hex.
  // For example, an errno of 111 gives 10111, which is 0x277f and prints as "0x277f".
  if (((reason >> 8) & 0xFFu) == 0x27u) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", reason);
    return text;
  }
  return "Unknown reason";
}

}  // namespace cv::imnp
