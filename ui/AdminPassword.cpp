/*
 * Hashes the web administration password with PBKDF2-HMAC-SHA256 from OpenSSL, checks a password
 * against a stored hash, and stores a new hash read from standard input. HashAdminPassword writes
 * one string of scheme, iteration count, hex salt and hex hash, and VerifyAdminPassword parses
 * that same layout back, so the two must change together. The hash is kept under kAdminPasswordKey
 * in the settings section that AdminPasswordIsSet also reads.
 */
#include "ui/AdminPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <istream>
#include <ostream>
#include <vector>

#include "app/Settings.h"
#include "platform/SettingsStore.h"

namespace cv::ui {

namespace {

// A 16-byte salt and a 32-byte hash, the output size of SHA-256; each byte becomes two hex digits
// in the stored text.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, lower-case digits: the byte 0xA7 becomes "a7".
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

// Odd lengths are refused; each two-character pair must be consumed whole by from_chars, so "a7"
// gives 0xA7 while "g7" fails. On false, out may hold the bytes decoded before the bad pair.
bool Unhex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto result = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (result.ec != std::errc() || result.ptr != text.data() + i + 2) {
      return false;
    }
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// True only when OpenSSL reports success; the sizes are narrowed to int for the OpenSSL call.
bool Derive(std::string_view password, const unsigned char* salt, std::size_t salt_size,
            int iterations, unsigned char* out, std::size_t out_size) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(salt_size), iterations, EVP_sha256(),
                           static_cast<int>(out_size), out) == 1;
}

}  // namespace

std::string HashAdminPassword(std::string_view password, int iterations) {
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      !Derive(password, salt, sizeof salt, iterations, hash, sizeof hash)) {
    // An empty string means no random salt or no derivation; SetAdminPasswordFromInput treats it
    // as not stored.
    return {};
  }
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + Hex(salt, sizeof salt) + "$" +
         Hex(hash, sizeof hash);
}

bool VerifyAdminPassword(std::string_view password, std::string_view stored) {
  constexpr std::string_view kScheme = "pbkdf2-sha256$";
  // A value without the scheme prefix, an empty one included, never matches.
  if (!stored.starts_with(kScheme)) {
    return false;
  }
  stored.remove_prefix(kScheme.size());
  const std::size_t first = stored.find('$');
  // second stays npos when the first '$' is missing, so one check covers both gaps.
  const std::size_t second = first == std::string_view::npos ? first : stored.find('$', first + 1);
  if (second == std::string_view::npos) {
    return false;
  }
  int iterations = 0;
  const auto parsed = std::from_chars(stored.data(), stored.data() + first, iterations);
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  // Example: "pbkdf2-sha256$500$..." is refused because fewer than 1000 iterations are not
  // accepted; the salt may have any even number of hex digits, but the hash must decode to exactly
  // 32 bytes.
  if (parsed.ec != std::errc() || parsed.ptr != stored.data() + first || iterations < 1000 ||
      !Unhex(stored.substr(first + 1, second - first - 1), salt) ||
      !Unhex(stored.substr(second + 1), expected) || expected.size() != kHashBytes) {
    return false;
  }
  unsigned char actual[kHashBytes];
  if (!Derive(password, salt.data(), salt.size(), iterations, actual, sizeof actual)) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the bytes first differ.
  return CRYPTO_memcmp(actual, expected.data(), kHashBytes) == 0;
}

bool AdminPasswordIsSet(const SettingsStore& store) {
  const auto stored = store.getString(app::kSettingsSection, kAdminPasswordKey);
  return stored && !stored->empty();
}

int SetAdminPasswordFromInput(std::istream& input, SettingsStore& store, std::ostream& out) {
  std::string password;
  std::getline(input, password);
  // Drops the carriage return of a CRLF line, so "secret\r\n" is hashed as "secret".
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  if (password.empty()) {
    out << "No password given on standard input; nothing was changed.\n";
    return 1;
  }
  const std::string hash = HashAdminPassword(password);
  // The plain password is wiped from memory once hashed, before any outcome is reported.
  OPENSSL_cleanse(password.data(), password.size());
  // The value is set in the store and then flushed to its file; failure at any of the three steps
  // returns 1.
  if (hash.empty() || !store.setString(app::kSettingsSection, kAdminPasswordKey, hash) ||
      !store.flush()) {
    out << "The password could not be stored in " << store.file().string() << ".\n";
    return 1;
  }
  out << "The web administration password is set.\n";
  return 0;
}

}  // namespace cv::ui
