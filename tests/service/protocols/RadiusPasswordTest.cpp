#include "service/protocols/RadiusPassword.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace cv::protocols {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 16> kAuthenticator = {
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
constexpr std::string_view kSecret = "mivok";

// What a RADIUS server that decrypts would do (RFC 2865, section 5.2): p(i) = c(i) XOR
// MD5(secret || c(i-1)). Independent of the code under test, which only hides.
std::string Reveal(const Bytes& hidden, std::string_view secret) {
  std::string plain;
  const std::uint8_t* previous = kAuthenticator.data();
  for (std::size_t offset = 0; offset < hidden.size(); offset += 16) {
    std::uint8_t mask[16];
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestUpdate(md5, secret.data(), secret.size());
    EVP_DigestUpdate(md5, previous, 16);
    EVP_DigestFinal_ex(md5, mask, nullptr);
    EVP_MD_CTX_free(md5);
    for (int i = 0; i < 16; ++i) {
      plain.push_back(static_cast<char>(hidden[offset + i] ^ mask[i]));
    }
    previous = hidden.data() + offset;
  }
  return plain;
}

TEST(RadiusPasswordTest, HidesInChainedBlocksOfSixteen) {
  struct Case {
    std::string password;
    std::size_t hidden_length;
  };
  const Case cases[] = {{"", 0},
                        {"a", 16},
                        {"0123456789abcdef", 16},
                        {"0123456789abcdefg", 32},
                        {std::string(40, 'x'), 48}};
  for (const Case& c : cases) {
    const Bytes hidden = HideRadiusPassword(c.password, kAuthenticator, kSecret);
    ASSERT_EQ(hidden.size(), c.hidden_length) << c.password;
    std::string padded = c.password;
    padded.resize(c.hidden_length, '\0');
    EXPECT_EQ(Reveal(hidden, kSecret), padded);
  }
}

TEST(RadiusPasswordTest, VerifyRadiusPassword) {
  const std::string stored = "0123456789abcdefg";  // 17 characters: two blocks
  const Bytes hidden = HideRadiusPassword(stored, kAuthenticator, kSecret);
  Bytes longer = hidden;
  longer.insert(longer.end(), 16, 0x00);
  Bytes second_block_changed = hidden;
  second_block_changed[20] ^= 0x01;
  const Bytes sixteen = HideRadiusPassword("0123456789abcdef", kAuthenticator, kSecret);

  EXPECT_TRUE(VerifyRadiusPassword(stored, hidden, kAuthenticator, kSecret));
  EXPECT_TRUE(VerifyRadiusPassword(stored, longer, kAuthenticator, kSecret));
  EXPECT_TRUE(VerifyRadiusPassword("0123456789abcdef", sixteen, kAuthenticator, kSecret));
  EXPECT_FALSE(VerifyRadiusPassword(stored, RadiusBytes(hidden).first(16), kAuthenticator,
                                    kSecret));  // shorter than the hidden stored password
  EXPECT_FALSE(VerifyRadiusPassword(stored, second_block_changed, kAuthenticator, kSecret));
  EXPECT_FALSE(VerifyRadiusPassword(stored, hidden, kAuthenticator, "other"));
  EXPECT_FALSE(VerifyRadiusPassword("0123456789abcdefh", hidden, kAuthenticator, kSecret));
  EXPECT_FALSE(VerifyRadiusPassword("", hidden, kAuthenticator, kSecret));
  EXPECT_FALSE(VerifyRadiusPassword("", {}, kAuthenticator, kSecret));
}

TEST(RadiusPasswordTest, VerifyOstraPasswordList) {
  struct Case {
    const char* list;
    const char* sent;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"alpha@7", "alpha", 7},
      {"alpha@7;beta@12;gamma@3", "beta", 12},
      {"alpha@7;beta@12;gamma@3", "gamma", 3},
      {"alpha@7;beta@12", "delta", std::nullopt},
      {"pass@word@19", "pass@word", 19},  // split at the last at sign
      {"nocustomer", "nocustomer", 0},    // no at sign: all password
      {"@5", "@5", 0},                    // at sign at position 0: all password
      {"alpha@@8", "alpha@", 8},          // last at sign splits; nothing left to trim
      {"alpha@x", "alpha", 0},            // customer id that is not a number
      {"alpha@7;;beta@12", "beta", 12},   // semicolons around the rest are trimmed
      {"alpha@7;beta@12;", "beta", 12},
      {";alpha@7", "alpha", std::nullopt},  // an empty entry ends the check
      {"", "alpha", std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes hidden = HideRadiusPassword(c.sent, kAuthenticator, kSecret);
    EXPECT_EQ(VerifyOstraPassword(c.list, hidden, kAuthenticator, kSecret), c.expected)
        << c.list << " / " << c.sent;
  }
}

}  // namespace
}  // namespace cv::protocols
