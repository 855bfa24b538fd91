/*
 * Checks CMD5Checksum against the RFC 1321 test vectors, both in one call and fed one octet at a
 * time, and against libcrypto's MD5 for every length from 0 to 300 fed in random pieces; update
 * may be called any number of times before final or finalHex.
 */
#include "service/protocols/MD5Checksum.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace cv::protocols {
namespace {

struct Vector {
  const char* input;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Vector kRfc1321Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5ChecksumTest, Rfc1321VectorsOneShotAndOctetByOctet) {
  for (const Vector& vector : kRfc1321Vectors) {
    SCOPED_TRACE(vector.input);
    EXPECT_EQ(CMD5Checksum::hexDigest(std::string_view(vector.input)), vector.digest);
    CMD5Checksum md5;
    for (const char c : std::string_view(vector.input)) {
      // One octet per update makes the internal block buffer fill and flush at every position.
      md5.update(std::string_view(&c, 1));
    }
    EXPECT_EQ(md5.finalHex(), vector.digest);
  }
}

// Lengths around the padding boundaries (55, 56, 63, 64 octets and their multiples), fed in
// uneven pieces, against libcrypto's MD5.
TEST(MD5ChecksumTest, AgreesWithLibcryptoOnAllLengthsAndSplits) {
  // The fixed seed keeps data and piece sizes the same on every run.
  std::mt19937 random(7);
  // Lengths of 56 to 63 modulo 64 need an extra padding block, since the 0x80 octet and the eight
  // length octets no longer fit; 0 to 300 crosses that range four times.
  for (std::size_t length = 0; length <= 300; ++length) {
    std::vector<std::uint8_t> data(length);
    for (auto& octet : data) {
      octet = static_cast<std::uint8_t>(random());
    }
    std::uint8_t expected[16];
    EVP_Digest(data.data(), data.size(), expected, nullptr, EVP_md5(), nullptr);

    CMD5Checksum md5;
    std::size_t offset = 0;
    while (offset < length) {
      // Pieces run from 0 to 69 octets and never pass the end, so empty updates are fed too.
      const std::size_t piece = std::min<std::size_t>(random() % 70, length - offset);
      md5.update(std::span(data).subspan(offset, piece));
      offset += piece;
    }
    const CMD5Checksum::Digest digest = md5.final();
    // ASSERT stops at the first length whose digest differs.
    ASSERT_TRUE(std::equal(digest.begin(), digest.end(), expected)) << "length " << length;
  }
}

}  // namespace
}  // namespace cv::protocols
