/*
 * Base64-encodes a byte text with OpenSSL's EVP_EncodeBlock.
 */
#include "app/CBase64.h"

#include <openssl/evp.h>

namespace cv::app {

std::string CBase64::Encode(std::string_view data) const {
  // Reserves 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes; 5
  // bytes give 9, which is resized to the returned 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace cv::app
