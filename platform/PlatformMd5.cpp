/*
 * Wraps one OpenSSL digest context per Md5 object. The constructor allocates the context and calls
 * init, update feeds bytes, and final writes the 16 bytes into the object's own digest_ and
 * returns a reference to it. Of runs a whole digest on a temporary object. The MD5Init, MD5Update
 * and MD5Final functions forward to the Md5 inside an MD5Context, and MD5Final copies the result
 * into its digest field.
 */
#include "platform/PlatformMd5.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace cv {

namespace {
// Fetched once: an implicit fetch on every init would cost a lookup per digest.
const EVP_MD* Md5Algorithm() {
  // Runs once, on first use; if the fetch throws, the static stays uninitialised and the next call
  // tries again.
  static EVP_MD* const algorithm = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md == nullptr) {
      throw std::runtime_error("OpenSSL has no MD5");
    }
    return md;
  }();
  return algorithm;
}

EVP_MD_CTX* Context(void* context) { return static_cast<EVP_MD_CTX*>(context); }
}  // namespace

void Md5::ContextFree::operator()(void* context) const { EVP_MD_CTX_free(Context(context)); }

Md5::Md5() : context_(EVP_MD_CTX_new()) {
  if (!context_) {
    throw std::bad_alloc();
  }
  init();
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::init() {
  if (EVP_DigestInit_ex2(Context(context_.get()), Md5Algorithm(), nullptr) != 1) {
    throw std::runtime_error("MD5 init failed");
  }
}

void Md5::update(const void* data, std::size_t size) {
  if (size > 0) {
    EVP_DigestUpdate(Context(context_.get()), data, size);
  }
}

const Md5Digest& Md5::final() {
  unsigned int length = 0;
  EVP_DigestFinal_ex(Context(context_.get()), digest_.data(), &length);
  return digest_;
}

Md5Digest Md5::Of(std::span<const std::uint8_t> data) {
  Md5 md5;
  md5.update(data);
  return md5.final();
}

Md5Digest Md5::Of(std::string_view text) {
  Md5 md5;
  md5.update(text);
  return md5.final();
}

void MD5Init(MD5Context& context) { context.md5.init(); }

void MD5Update(MD5Context& context, const void* data, std::size_t size) {
  context.md5.update(data, size);
}

void MD5Final(MD5Context& context) { context.digest = context.md5.final(); }

std::string Md5Hex(const Md5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const auto byte : digest) {
    // High nibble first, so the byte 0x3c becomes "3c".
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text;
}

}  // namespace cv
