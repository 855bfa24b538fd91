#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/PlatformMd5.h"

namespace cv::protocols {

// The libcrypto digests that the RADIUS code uses besides CMD5Checksum: MD5 for password
// hiding (the platform MD5) and HMAC-MD5 for the Message-Authenticator. Both take the
// message in parts, so callers need not copy it together.
using Md5Digest = cv::Md5Digest;

Md5Digest PlatformMd5(std::initializer_list<std::span<const std::uint8_t>> parts);

Md5Digest HmacMd5(std::string_view key, std::initializer_list<std::span<const std::uint8_t>> parts);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace cv::protocols
