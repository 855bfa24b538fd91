/*
 * Tests that built RADIUS Access-Accept, Access-Reject and Access-Request packets read back as
 * expected and carry authenticators a client accepts. Attributes walks a built packet into
 * comparable strings, Ostra and Cisco format the expected vendor entries, and
 * ExpectAuthenticatorsValid recomputes both authenticators with libcrypto before also asking the
 * library's own verifiers. Each test keeps one RadiusAnswerBuffer that the builders write into,
 * and kHeader supplies the identifier, Request Authenticator and secret shared by all answers.
 */
#include "service/protocols/RadiusAnswer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "service/protocols/RadiusPassword.h"
#include "service/protocols/RadiusVendor.h"

namespace cv::protocols {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Request Authenticator given to every builder through kHeader; ExpectAuthenticatorsValid puts it
// back into a copy of each answer, whose octets 4 to 19 hold the Response Authenticator instead.
constexpr std::array<std::uint8_t, 16> kAuthenticator = {1, 2,  3,  4,  5,  6,  7,  8,
                                                         9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kSecret = "mivok";
constexpr std::uint32_t kOstra = kDefaultOstraVendorId;

// One attribute as read back: "type:value", vendor attributes as "vendor/type:value", the
// Session-Timeout as a number.
std::vector<std::string> Attributes(RadiusBytes packet) {
  std::vector<std::string> out;
  std::size_t offset = kRadiusHeaderLength;
  // The walk starts after the 20-octet header and steps by each attribute's own Length octet; the
  // two expectations flag a Length octet too small to hold type and length, or one that runs past
  // the packet.
  while (offset < packet.size()) {
    const std::uint8_t type = packet[offset];
    const std::size_t length = packet[offset + 1];
    EXPECT_GE(length, 2u);
    EXPECT_LE(offset + length, packet.size());
    const auto* value = packet.data() + offset + 2;
    if (type == kVendorSpecific) {
      // The vendor id is the first four value octets in big-endian order; value[4] is the vendor
      // type and value[5] the sub-length, which counts its own two octets, so it must equal the
      // attribute length minus the six octets of type, length and vendor id.
      const std::uint32_t vendor = (value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3];
      EXPECT_EQ(value[5], length - 6) << "vendor length";
      // The vendor text runs from after the sub-header to the attribute's end, which is value +
      // length - 2.
      out.push_back(std::to_string(vendor) + "/" + std::to_string(value[4]) + ":" +
                    std::string(value + 6, value + length - 2));
    } else if (type == kSessionTimeout) {
      // Session-Timeout is decoded as a 32-bit big-endian number, so its attribute must be exactly
      // 6 octets.
      EXPECT_EQ(length, 6u);
      out.push_back(
          "27:" + std::to_string((value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3]));
    } else {
      // Any other attribute is compared by size only, because its content differs per packet; the
      // Message-Authenticator shows up as "80:16 octets".
      out.push_back(std::to_string(type) + ":" + std::to_string(length - 2) + " octets");
    }
    offset += length;
  }
  return out;
}

// Expected form of an attribute under kOstra, matching the "vendor/type:value" output of
// Attributes.
std::string Ostra(int type, const std::string& value) {
  return std::to_string(kOstra) + "/" + std::to_string(type) + ":" + value;
}

// The same form under vendor id 9, which every Cisco entry carries.
std::string Cisco(int type, const std::string& value) {
  return "9/" + std::to_string(type) + ":" + value;
}

// The client's checks, computed here with libcrypto alone: the Message-Authenticator is
// HMAC-MD5 over the packet with the Request Authenticator in place and its own value zeroed;
// the Response Authenticator is MD5 over the packet with the Request Authenticator in place
// followed by the secret.
void ExpectAuthenticatorsValid(RadiusBytes answer, std::string_view secret) {
  // 38 octets are the 20-octet header plus the 18-octet Message-Authenticator, which must be the
  // first attribute, at offset 20.
  ASSERT_GE(answer.size(), 38u);
  // The Length field in octets 2 and 3 must equal the answer's real size.
  EXPECT_EQ((answer[2] << 8) | answer[3], static_cast<int>(answer.size()));
  ASSERT_EQ(answer[20], kMessageAuthenticator);
  ASSERT_EQ(answer[21], 18);

  // The working copy is sized to the largest packet so that any answer fits; only its first
  // answer.size() octets are hashed.
  std::array<std::uint8_t, kRadiusMaxPacketLength> copy;
  std::memcpy(copy.data(), answer.data(), answer.size());
  // The request's authenticator replaces the Response Authenticator, and the Message-Authenticator
  // value at octets 22 to 37 is zeroed before the HMAC.
  std::memcpy(copy.data() + 4, kAuthenticator.data(), 16);
  std::memset(copy.data() + 22, 0, 16);
  std::uint8_t mac[16];
  unsigned mac_length = 0;
  HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), copy.data(), answer.size(), mac,
       &mac_length);
  EXPECT_EQ(std::memcmp(mac, answer.data() + 22, 16), 0) << "Message-Authenticator";

  // The Response Authenticator covers the finished Message-Authenticator, so the real value goes
  // back into the copy before the MD5 over packet and secret.
  std::memcpy(copy.data() + 22, answer.data() + 22, 16);
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  EVP_DigestUpdate(md5, copy.data(), answer.size());
  EVP_DigestUpdate(md5, secret.data(), secret.size());
  std::uint8_t digest[16];
  EVP_DigestFinal_ex(md5, digest, nullptr);
  EVP_MD_CTX_free(md5);
  EXPECT_EQ(std::memcmp(digest, answer.data() + 4, 16), 0) << "Response Authenticator";

  // The library's verifiers must agree with the independent computation.
  EXPECT_TRUE(VerifyResponseAuthenticator(answer, kAuthenticator, secret));
  EXPECT_EQ(CheckAnswerMessageAuthenticator(answer, kAuthenticator, secret),
            MessageAuthenticatorCheck::kValid);
}

// Header shared by every answer here; identifier 77 reappears as octet 1 of the minimal accept.
const RadiusAnswerHeader kHeader{
    .identifier = 77, .request_authenticator = kAuthenticator, .secret = kSecret};

// With only the target, session id and vendor id set, the accept holds exactly nine attributes.
// The Message-Authenticator comes first and Session-Timeout follows at offset 38, then the fixed
// Cisco credit and return-code pairs, the redirect address in Cisco and Ostra form, the session id
// as decimal text, and the subscriber pair last. 4294967295 checks that the largest 32-bit session
// id prints in full.
TEST(RadiusAnswerTest, MinimalAcceptCarriesTheAlwaysAttributesInOrder) {
  RadiusAnswerBuffer buffer;
  const RadiusBytes answer = BuildAccessAccept(
      buffer, kHeader,
      {.target_address = "10.0.0.7", .session_id = 4294967295u, .ostra_vendor_id = kOstra});
  EXPECT_EQ(answer[0], kAccessAccept);
  EXPECT_EQ(answer[1], 77);
  EXPECT_EQ(answer[38], kSessionTimeout);
  EXPECT_EQ(Attributes(answer),
            (std::vector<std::string>{
                "80:16 octets", "27:9999999", Cisco(101, "h323-credit-amount=99999.99"),
                Cisco(102, "h323-credit-time=9999999"), Cisco(103, "h323-return-code=51"),
                Cisco(108, "h323-redirect-ip-address=10.0.0.7"), Ostra(101, "10.0.0.7"),
                Ostra(103, "4294967295"), Cisco(1, "subscriber=Coin")}));
  ExpectAuthenticatorsValid(answer, kSecret);
}

// Every field is set, to show the order of the optional attributes and the length limits on them.
TEST(RadiusAnswerTest, FullAcceptAndItsLimits) {
  RadiusAnswerBuffer buffer;
  const std::string long_number(80, '5');
  const std::string long_label(300, 'L');
  const RadiusBytes answer = BuildAccessAccept(buffer, kHeader,
                                               {.target_address = "192.168.1.20",
                                                .number = long_number,
                                                .gateway_id = "QSN0042",
                                                .label = long_label,
                                                .carrier_text = "26201;3",
                                                .session_id = 12,
                                                .add_gateway_id = true,
                                                .emulator_support = true,
                                                .ostra_vendor_id = 40000});
  // The Cisco redirect-number pair is expected cut to 63 characters, while the Ostra number
  // attribute (type 102) keeps all 80 digits.
  const std::string cut_number_pair = ("h323-redirect-number=" + long_number).substr(0, 63);
  // Local formatter, because this accept uses vendor id 40000 instead of kOstra.
  const auto ostra = [](int type, const std::string& value) {
    return "40000/" + std::to_string(type) + ":" + value;
  };
  // The 300-character label comes back as 247 characters: type and length take 2 octets, the
  // vendor id 4 and the sub-header 2, which leaves 247 of the 255 an attribute can hold.
  // add_gateway_id adds the Cisco h323-gw-id pair right after the Ostra gateway attribute.
  EXPECT_EQ(
      Attributes(answer),
      (std::vector<std::string>{
          "80:16 octets", "27:9999999", Cisco(101, "h323-credit-amount=99999.99"),
          Cisco(102, "h323-credit-time=9999999"), Cisco(103, "h323-return-code=51"),
          Cisco(108, "h323-redirect-ip-address=192.168.1.20"), ostra(101, "192.168.1.20"),
          Cisco(106, cut_number_pair), ostra(102, long_number), ostra(103, "12"),
          ostra(104, std::string(247, 'L')), ostra(105, "QSN0042"), Cisco(33, "h323-gw-id=QSN0042"),
          ostra(106, "26201;3"), Cisco(1, "subscriber=Coin")}));
  ExpectAuthenticatorsValid(answer, kSecret);

  // Gateway id without AddGwIdToRadiusResponse: only the Ostra attribute.
  const auto without = Attributes(BuildAccessAccept(
      buffer, kHeader, {.target_address = "a", .gateway_id = "QSN1", .ostra_vendor_id = kOstra}));
  // Without add_gateway_id, the gateway id appears once, as Ostra type 105, and the Cisco pair is
  // absent.
  EXPECT_EQ(std::count(without.begin(), without.end(), Ostra(105, "QSN1")), 1);
  EXPECT_EQ(std::count(without.begin(), without.end(), Cisco(33, "h323-gw-id=QSN1")), 0);
}

// An empty label adds no attribute, which leaves 38 octets: header plus Message-Authenticator. A
// non-empty label becomes the only other attribute, Ostra type 104.
TEST(RadiusAnswerTest, Reject) {
  RadiusAnswerBuffer buffer;
  const RadiusBytes empty = BuildAccessReject(buffer, kHeader, "", kOstra);
  EXPECT_EQ(empty.size(), 38u);
  EXPECT_EQ(empty[0], kAccessReject);
  ExpectAuthenticatorsValid(empty, kSecret);

  const RadiusBytes labelled = BuildAccessReject(buffer, kHeader, "CvnRej", kOstra);
  EXPECT_EQ(Attributes(labelled), (std::vector<std::string>{"80:16 octets", Ostra(104, "CvnRej")}));
  ExpectAuthenticatorsValid(labelled, kSecret);
}

// Any change to the answer's octets, the secret or the Request Authenticator must make the client
// checks fail.
TEST(RadiusAnswerTest, ClientChecksRejectForgedOrForeignAnswers) {
  RadiusAnswerBuffer buffer;
  const RadiusBytes answer = BuildAccessReject(buffer, kHeader, "CvnRej", kOstra);
  Bytes forged(answer.begin(), answer.end());
  // Flipping a bit in the last octet, inside the label text, breaks both authenticators.
  forged.back() ^= 0x20;
  EXPECT_FALSE(VerifyResponseAuthenticator(forged, kAuthenticator, kSecret));
  EXPECT_EQ(CheckAnswerMessageAuthenticator(forged, kAuthenticator, kSecret),
            MessageAuthenticatorCheck::kInvalid);
  EXPECT_FALSE(VerifyResponseAuthenticator(answer, kAuthenticator, "other"));
  std::array<std::uint8_t, 16> other_request = kAuthenticator;
  other_request[0] ^= 1;
  EXPECT_FALSE(VerifyResponseAuthenticator(answer, other_request, kSecret));
  // A 30-octet prefix is shorter than the header plus the Message-Authenticator and must not
  // verify.
  EXPECT_FALSE(VerifyResponseAuthenticator(answer.first(30), kAuthenticator, kSecret));
}

// Round trip of the request builder through the parser, once without a Message-Authenticator and
// once with one.
TEST(RadiusAnswerTest, BuiltRequestReadsBack) {
  RadiusAnswerBuffer buffer;
  for (const bool message_authenticator : {false, true}) {
    const RadiusBytes packet =
        BuildAccessRequest(buffer, {.identifier = 9,
                                    .request_authenticator = kAuthenticator,
                                    .secret = kSecret,
                                    .user_name = "gw1",
                                    .password = "seventeen-chars!!",
                                    .called_station_id = "4915112345",
                                    .calling_station_id = "4930999",
                                    .message_authenticator = message_authenticator});
    // The second argument is the secret's length, not the secret itself.
    const auto request = ReadAccessRequest(packet, kSecret.size());
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->identifier, 9);
    EXPECT_EQ(request->user_name, "gw1");
    EXPECT_EQ(request->service_type, kServiceTypeLogin);
    EXPECT_EQ(request->called_station_id, "4915112345");
    EXPECT_EQ(request->calling_station_id, "4930999");
    ASSERT_TRUE(request->user_password.has_value());
    // The 17-character password is hidden in two 16-octet blocks, 32 octets in all.
    EXPECT_EQ(request->user_password->size(), 32u);
    EXPECT_TRUE(VerifyRadiusPassword("seventeen-chars!!", *request->user_password,
                                     request->request_authenticator, kSecret));
    // Without the attribute the check reports kAbsent rather than kInvalid.
    EXPECT_EQ(CheckRequestMessageAuthenticator(packet, kSecret),
              message_authenticator ? MessageAuthenticatorCheck::kValid
                                    : MessageAuthenticatorCheck::kAbsent);
  }
}

}  // namespace
}  // namespace cv::protocols
