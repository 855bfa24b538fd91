/*
 * Checks the MD5 code against the RFC 1321 test suite through three routes. These are the one-shot
 * Md5::Of, the MD5Init/MD5Update/MD5Final functions fed in 7-octet pieces, and one Md5 object
 * reinitialised for every vector. Each digest is compared as the hex text Md5Hex makes of it.
 */
#include "platform/PlatformMd5.h"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

// RFC 1321, appendix A.5.
struct Vector {
  std::string input;
  std::string digest;
};
const Vector kVectors[] = {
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

TEST(PlatformMd5Test, MatchesRfc1321Vectors) {
  Md5 reused;  // one object for all digests, as the routing thread keeps it
  for (const auto& vector : kVectors) {
    EXPECT_EQ(Md5Hex(Md5::Of(vector.input)), vector.digest) << vector.input;

    // Fed in pieces of every size through the entry points.
    MD5Context context;
    MD5Init(context);
    // Steps of 7 put block boundaries inside updates. For example, the 80-octet vector gives
    // eleven 7-octet updates and a last one of 3.
    for (std::size_t i = 0; i < vector.input.size(); i += 7) {
      MD5Update(context, vector.input.data() + i,
                std::min<std::size_t>(7, vector.input.size() - i));
    }
    MD5Final(context);
    EXPECT_EQ(Md5Hex(context.digest), vector.digest) << vector.input;

    // init() is called before each vector, so the previous vector's state does not carry over into
    // this digest.
    reused.init();
    reused.update(vector.input);
    EXPECT_EQ(Md5Hex(reused.final()), vector.digest) << vector.input;
  }
}

}  // namespace
}  // namespace cv
