#include "service/protocols/RadiusCrypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "platform/PlatformMd5.h"

namespace cv::protocols {
namespace {

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetched once; libcrypto's algorithm objects may be shared between threads.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return algorithm;
}

// Out of memory or a libcrypto without MD5: nothing sensible is left to do.
[[noreturn]] void CryptoFailure(const char* what) { throw std::runtime_error(what); }

}  // namespace

Md5Digest PlatformMd5(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // One context per thread, reused: no allocation per digest.
  thread_local Md5 md5;
  md5.init();
  for (const auto part : parts) {
    md5.update(part);
  }
  return md5.final();
}

Md5Digest HmacMd5(std::string_view key,
                  std::initializer_list<std::span<const std::uint8_t>> parts) {
  const std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(
      HmacAlgorithm() ? EVP_MAC_CTX_new(HmacAlgorithm()) : nullptr);
  char digest_name[] = "MD5";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const auto* key_bytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (!context || EVP_MAC_init(context.get(), key_bytes, key.size(), params) != 1) {
    CryptoFailure("HMAC-MD5 unavailable");
  }
  for (const auto part : parts) {
    EVP_MAC_update(context.get(), part.data(), part.size());
  }
  Md5Digest digest;
  std::size_t length = 0;
  if (EVP_MAC_final(context.get(), digest.data(), &length, digest.size()) != 1 ||
      length != digest.size()) {
    CryptoFailure("HMAC-MD5 failed");
  }
  return digest;
}

}  // namespace cv::protocols
