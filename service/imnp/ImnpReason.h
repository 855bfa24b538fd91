#pragma once

// Why a client thread reports its server disconnected, and the texts the main window shows.

#include <cstdint>
#include <string>
#include <system_error>

namespace cv::imnp {

inline constexpr std::uint32_t kImnpReasonNormal = 0;         // stop or disconnect
inline constexpr std::uint32_t kImnpReasonSocketInit = 1;     // sockets could not start
inline constexpr std::uint32_t kImnpReasonNoPort = 2;         // not retried
inline constexpr std::uint32_t kImnpReasonNoAddress = 3;      // not retried
inline constexpr std::uint32_t kImnpReasonNoSocket = 4;       // no socket object
inline constexpr std::uint32_t kImnpReasonServerClosed = 98;  // the server closed
// A socket error is reported as this base plus its errno: the plain errno would collide
// with the codes above (98 is EADDRINUSE on Linux), and the base keeps every errno inside
// the 0x27xx block that the texts show as a number.
inline constexpr std::uint32_t kImnpSocketErrorBase = 10000;

std::uint32_t ImnpSocketErrorReason(const std::error_code& error);

// The text for a reason code: the fixed texts, "0x%04x" for socket errors (bits 8 to 15
// are 0x27), else "Unknown reason".
std::string ImnpReasonText(std::uint32_t reason);

}  // namespace cv::imnp
