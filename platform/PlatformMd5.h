#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cv {

using Md5Digest = std::array<std::uint8_t, 16>;

// MD5 (RFC 1321) on OpenSSL's EVP interface; the platform MD5 of RADIUS password hiding
// and the accounting authenticator. One object is reused for many digests (init() starts
// over) so the hot path allocates nothing.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void init();
  void update(const void* data, std::size_t size);
  void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Ends the digest; digest() holds it afterwards.
  const Md5Digest& final();
  const Md5Digest& digest() const { return digest_; }

  static Md5Digest Of(std::span<const std::uint8_t> data);
  static Md5Digest Of(std::string_view text);

 private:
  struct ContextFree {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, ContextFree> context_;
  Md5Digest digest_{};
};

// The three entry points of the system MD5 over a context that holds the digest after
// MD5Final, for code written against that interface.
struct MD5Context {
  Md5 md5;
  Md5Digest digest{};
};
void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, const void* data, std::size_t size);
void MD5Final(MD5Context& context);

// Lower-case hex text of a digest.
std::string Md5Hex(const Md5Digest& digest);

}  // namespace cv
