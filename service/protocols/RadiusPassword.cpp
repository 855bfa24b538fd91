/*
 * Checks a received User-Password by hiding the stored candidates the same way and comparing
 * hidden forms, and also builds hidden passwords for outgoing requests. PasswordHider yields one
 * 16-octet hidden block per next() call; each block's mask is the MD5 of the secret and the hidden
 * block before it, so blocks come strictly in order from the Request Authenticator. MatchesHidden
 * compares block by block and stops at the first mismatch, and VerifyOstraPassword splits a
 * password list into entries and runs MatchesHidden on each.
 */
#include "service/protocols/RadiusPassword.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "service/protocols/RadiusCrypto.h"

namespace cv::protocols {
namespace {

constexpr std::size_t kBlock = 16;

// Walks the hidden form of a password block by block without storing it.
class PasswordHider {
 public:
  PasswordHider(std::string_view password, RadiusAuthenticator request_authenticator,
                std::string_view secret)
      : password_(password), secret_(AsBytes(secret)) {
    // previous_ starts as the Request Authenticator, which plays the part of c(0).
    std::memcpy(previous_.data(), request_authenticator.data(), kBlock);
  }

  std::size_t length() const { return HiddenPasswordLength(password_.size()); }

  // The next hidden block; it chains the block after it.
  const std::array<std::uint8_t, kBlock>& next() {
    const Md5Digest mask = PlatformMd5({secret_, previous_});
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::size_t at = offset_ + i;
      // Octets past the end of the password are the zero padding.
      const auto plain = at < password_.size() ? static_cast<std::uint8_t>(password_[at]) : 0;
      // previous_ is overwritten in place, so the returned reference holds the new block only
      // until the next call.
      previous_[i] = plain ^ mask[i];
    }
    offset_ += kBlock;
    return previous_;
  }

 private:
  std::string_view password_;
  std::span<const std::uint8_t> secret_;
  std::array<std::uint8_t, kBlock> previous_;
  std::size_t offset_ = 0;
};

bool MatchesHidden(std::string_view password, RadiusBytes received,
                   RadiusAuthenticator request_authenticator, std::string_view secret) {
  PasswordHider hider(password, request_authenticator, secret);
  // An empty stored password never matches. Only the hidden length is compared: a 5-octet password
  // is compared over 16 octets, so a 32-octet received value may still match.
  if (hider.length() == 0 || received.size() < hider.length()) {
    return false;
  }
  for (std::size_t offset = 0; offset < hider.length(); offset += kBlock) {
    if (CRYPTO_memcmp(hider.next().data(), received.data() + offset, kBlock) != 0) {
      return false;
    }
  }
  return true;
}

std::string_view TrimSemicolons(std::string_view text) {
  const auto first = text.find_first_not_of(';');
  if (first == std::string_view::npos) {
    return {};
  }
  // Example: ";;a;b;;" gives "a;b"; a text of only semicolons gives an empty view.
  return text.substr(first, text.find_last_not_of(';') - first + 1);
}

std::uint32_t ParseCustomerId(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('@'), text.size()));
  std::uint32_t id = 0;
  // Empty or non-numeric text and values beyond 32 bits give 0; digits followed by other
  // characters, as in "12x", give 12.
  if (std::from_chars(text.data(), text.data() + text.size(), id).ec != std::errc{}) {
    return 0;
  }
  return id;
}

}  // namespace

std::size_t HideRadiusPasswordInto(std::span<std::uint8_t> out, std::string_view password,
                                   RadiusAuthenticator request_authenticator,
                                   std::string_view secret) {
  PasswordHider hider(password, request_authenticator, secret);
  // `out` must hold at least length() octets, or subspan reads past its end.
  for (std::size_t offset = 0; offset < hider.length(); offset += kBlock) {
    std::memcpy(out.subspan(offset, kBlock).data(), hider.next().data(), kBlock);
  }
  return hider.length();
}

std::vector<std::uint8_t> HideRadiusPassword(std::string_view password,
                                             RadiusAuthenticator request_authenticator,
                                             std::string_view secret) {
  // Sized to the hidden length so the writer's precondition holds; an empty password gives an
  // empty vector.
  std::vector<std::uint8_t> hidden(HiddenPasswordLength(password.size()));
  HideRadiusPasswordInto(hidden, password, request_authenticator, secret);
  return hidden;
}

bool VerifyRadiusPassword(std::string_view stored_password, RadiusBytes received,
                          RadiusAuthenticator request_authenticator, std::string_view secret) {
  return MatchesHidden(stored_password, received, request_authenticator, secret);
}

std::optional<std::uint32_t> VerifyOstraPassword(std::string_view password_list,
                                                 RadiusBytes received,
                                                 RadiusAuthenticator request_authenticator,
                                                 std::string_view secret) {
  std::string_view rest = password_list;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Trimming both parts skips runs of semicolons: "a@1;;b@2" gives the entry "a@1" and the rest
    // "b@2". A list that begins with ';' gives an empty first entry and fails at once.
    entry = TrimSemicolons(entry);
    rest = TrimSemicolons(rest);
    if (entry.empty()) {
      return std::nullopt;
    }
    std::string_view password = entry;
    std::uint32_t customer_id = 0;
    // Split at the last at sign unless it is the first character: "pw@42" gives "pw" and 42, while
    // "@42" is all password with id 0.
    if (const auto at = entry.rfind('@'); at != std::string_view::npos && at >= 1) {
      password = entry.substr(0, at);
      customer_id = ParseCustomerId(entry.substr(at + 1));
    }
    // The first match wins, and its id may be 0 when the text after the at sign does not parse.
    if (MatchesHidden(password, received, request_authenticator, secret)) {
      return customer_id;
    }
  }
  return std::nullopt;
}

}  // namespace cv::protocols
