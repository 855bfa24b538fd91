/*
 * Checks the RADIUS accounting side: reading an Accounting-Request datagram into its CDR fields,
 * status type and session id, the reasons for dropping a datagram, the request authenticator check
 * and the Accounting-Response. Local helpers assemble attribute octets, BuildAccountingRequest
 * wraps them into a packet and ReadAccountingRequest reads it back. Verifying the authenticator is
 * a separate call on the packet the reader keeps, so a read can succeed while verification fails.
 */
#include "service/protocols/AccountingRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "service/protocols/RadiusAnswer.h"
#include "service/protocols/RadiusCrypto.h"
#include "service/protocols/RadiusVendor.h"

namespace cv::protocols {
namespace {

// Builds one attribute in RADIUS form: a type octet, a length octet that also counts the two
// header octets, then the value; "gw" gives type, 4, 'g', 'w'.
std::string Attribute(std::uint8_t type, std::string_view value) {
  return std::string{static_cast<char>(type), static_cast<char>(value.size() + 2)} +
         std::string(value);
}

// Writes the number as four octets, most significant first, so an integer attribute is six octets
// long.
std::string Number(std::uint8_t type, std::uint32_t value) {
  return Attribute(type, std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                                     static_cast<char>(value >> 8), static_cast<char>(value)});
}

// Wraps a sub-attribute in a Vendor-Specific attribute: the vendor id as four big-endian octets,
// then the sub-attribute in the same type-length-value form.
std::string Vendor(std::uint32_t vendor_id, std::uint8_t type, std::string_view text) {
  const std::string id{static_cast<char>(vendor_id >> 24), static_cast<char>(vendor_id >> 16),
                       static_cast<char>(vendor_id >> 8), static_cast<char>(vendor_id)};
  return Attribute(kVendorSpecific, id + Attribute(type, text));
}

std::string Cisco(std::uint8_t type, std::string_view text) {
  return Vendor(kCiscoVendorId, type, text);
}

RadiusBytes Bytes(const std::string& packet) { return AsBytes(packet); }

// Every case starts with a Stop status type, which the tests read back.
const std::string kStop = Number(kAcctStatusType, kAcctStop);

TEST(AccountingRequest, ReadsTheCdrFields) {
  struct Case {
    const char* name;
    std::string attributes;
    std::string cdr_line;
  };
  // Cisco texts count only with their "name=" prefix and the IMSI only with "IMSI=" under the
  // configured vendor, as the sixth case shows.
  const Case cases[] = {
      {"every field; NAS-IP-Address wins over NAS-Identifier",
       kStop + Cisco(28, "h323-connect-time=10:00:01") +
           Cisco(29, "h323-disconnect-time=10:01:06") + Number(kAcctSessionTime, 65) +
           Attribute(kCallingStationId, "4969777") + Attribute(kCalledStationId, "4930123") +
           Cisco(23, "h323-remote-address=192.0.2.7") + Attribute(kUserName, "gw-user") +
           Attribute(kNasIdentifier, "nas-a") +
           Attribute(kNasIpAddress, std::string("\x0a\x00\x00\x01", 4)) +
           Cisco(30, "h323-disconnect-cause=16") +
           Vendor(kDefaultOstraVendorId, kOstraImsi, "IMSI=262011234567890"),
       "10:00:01,10:01:06,65,4969777,4930123,192.0.2.7,gw-user,10.0.0.1,16,262011234567890"},
      {"nothing but the status type", kStop, ",,0,,,,,,0,"},
      {"NAS-Identifier without NAS-IP-Address", kStop + Attribute(kNasIdentifier, "nas-b"),
       ",,0,,,,,nas-b,0,"},
      {"a NAS-IP-Address of 3 octets counts as missing",
       kStop + Attribute(kNasIpAddress, std::string("\x0a\x00\x01", 3)) +
           Attribute(kNasIdentifier, "nas-c"),
       ",,0,,,,,nas-c,0,"},
      {"cause read as decimal, up to the first other character",
       kStop + Cisco(30, "h323-disconnect-cause=10a"), ",,0,,,,,,10,"},
      {"Cisco texts without their name and other vendors' IMSI are missing",
       kStop + Cisco(28, "10:00:01") + Vendor(4711, kOstraImsi, "IMSI=1") +
           Vendor(kDefaultOstraVendorId, kOstraImsi, "262"),
       ",,0,,,,,,0,"},
      {"texts end at a zero octet", kStop + Attribute(kUserName, std::string("ab\0cd", 5)),
       ",,0,,,,ab,,0,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string packet = BuildAccountingRequest(7, c.attributes, "mivok");
    // 5 is the length of "mivok"; the reader takes only the secret's length, and the vendor id
    // picks whose IMSI and session id are read.
    const auto read = ReadAccountingRequest(Bytes(packet), 5, kDefaultOstraVendorId);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status_type, kAcctStop);
    EXPECT_EQ(read->identifier, 7);
    // Field order is connect time, disconnect time, session time, calling and called number,
    // remote address, user name, NAS, cause and IMSI; missing texts stay empty while session time
    // and cause print 0.
    EXPECT_EQ(BuildCdrLine(*read), c.cdr_line);
  }
}

TEST(AccountingRequest, ReadsStatusAndSessionId) {
  struct Case {
    std::string attributes;
    std::optional<std::uint32_t> status;
    std::optional<std::string> session;
    std::uint32_t session_number;
  };
  // Sub-attribute 103 of the configured vendor holds the session id; SessionIdNumber reads its
  // leading decimal digits, so "42x" gives 42 and "x" gives 0, and a one-octet status type is not
  // read.
  const Case cases[] = {
      {Number(kAcctStatusType, kAcctStart) + Vendor(kDefaultOstraVendorId, 103, "123"), kAcctStart,
       "123", 123},
      {kStop + Vendor(kDefaultOstraVendorId, 103, "42x"), kAcctStop, "42x", 42},
      {kStop + Vendor(kDefaultOstraVendorId, 103, "x"), kAcctStop, "x", 0},
      {kStop + Vendor(4711, 103, "42"), kAcctStop, std::nullopt, 0},
      {Attribute(kAcctStatusType, "\x02"), std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.size());
    const std::string packet = BuildAccountingRequest(1, c.attributes, "mivok");
    const auto read = ReadAccountingRequest(Bytes(packet), 5, kDefaultOstraVendorId);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status_type, c.status);
    ASSERT_EQ(read->session_id.has_value(), c.session.has_value());
    if (c.session) {
      EXPECT_EQ(*read->session_id, *c.session);
      EXPECT_EQ(SessionIdNumber(*read->session_id), c.session_number);
    }
  }
}

TEST(AccountingRequest, DropsShortForeignAndOversizedPackets) {
  // A packet of only the 20 header octets is still too short; the error's value gives the octet
  // count judged.
  const std::string with_attribute = BuildAccountingRequest(1, kStop, "mivok");
  std::string header_only = BuildAccountingRequest(1, "", "mivok");
  std::string long_claim = with_attribute.substr(0, 20);  // Length 26, 20 octets received
  std::string access = with_attribute;
  // Code 1 is Access-Request, which this reader does not handle; the error's value reports the
  // code.
  access[0] = 1;
  std::string oversized = with_attribute;
  // Octets 2 and 3 hold the Length, most significant first.
  oversized[2] = static_cast<char>(4090 >> 8);
  oversized[3] = static_cast<char>(4090 & 0xff);
  struct Case {
    std::string datagram;
    std::size_t secret_length;
    AccountingDropReason reason;
    int value;
  };
  // The oversized case fails only with a 6-octet secret: 4090 + 6 reaches 4096 while 4090 + 5
  // stays below, so the limit weighs Length plus secret length.
  const Case cases[] = {
      {header_only, 5, AccountingDropReason::kTooShort, 20},
      {long_claim, 5, AccountingDropReason::kTooShort, 20},
      {"\x04\x01", 5, AccountingDropReason::kTooShort, 2},
      {access, 5, AccountingDropReason::kNotHandled, 1},
      {oversized, 6, AccountingDropReason::kOversized, 4090},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    const auto read = ReadAccountingRequest(Bytes(c.datagram), c.secret_length, 34567);
    ASSERT_FALSE(read.has_value());
    // A failed read carries the drop reason together with the number that triggered it.
    EXPECT_EQ(read.error().reason, c.reason);
    EXPECT_EQ(read.error().value, c.value);
  }
  // One octet less of secret and the same packet passes (its Length is then cut to the
  // octets received).
  EXPECT_TRUE(ReadAccountingRequest(Bytes(oversized), 5, 34567).has_value());
}

TEST(AccountingRequest, ChecksTheRequestAuthenticator) {
  const std::string good = BuildAccountingRequest(9, kStop + Attribute(kUserName, "gw"), "mivok");
  std::string forged = good;
  // The last octet belongs to the User-Name value, so the authenticator no longer matches the
  // changed packet.
  forged.back() = 'x';
  std::string zeroed = good;
  // Octets 4 to 19 hold the authenticator; zeroing them must fail verification.
  std::fill(zeroed.begin() + 4, zeroed.begin() + 20, '\0');
  struct Case {
    const char* name;
    const std::string& packet;
    std::string_view secret;
    bool valid;
  };
  const Case cases[] = {
      {"good", good, "mivok", true},
      {"attribute changed", forged, "mivok", false},
      {"zero authenticator (Access-Request style)", zeroed, "mivok", false},
      {"wrong secret", good, "mivoK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadAccountingRequest(Bytes(c.packet), 5, kDefaultOstraVendorId);
    ASSERT_TRUE(read.has_value());
    // Every read succeeds; only the separate verification depends on the secret and the octets.
    EXPECT_EQ(VerifyAccountingRequestAuthenticator(read->packet, c.secret), c.valid);
  }
  // A packet whose Length claims more than arrived cannot be verified.
  const std::string cut = good.substr(0, good.size() - 1);
  const auto read = ReadAccountingRequest(Bytes(cut), 5, kDefaultOstraVendorId);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(VerifyAccountingRequestAuthenticator(read->packet, "mivok"));
}

TEST(AccountingRequest, ResponseCarriesTheClientsAuthenticator) {
  // Only the first nine octets are set; the other seven are zero.
  const std::array<std::uint8_t, 16> request_authenticator{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const AccountingResponse response = BuildAccountingResponse(77, request_authenticator, "nas-key");
  EXPECT_EQ(response[0], kAccountingResponse);
  EXPECT_EQ(response[1], 77);
  EXPECT_EQ(response[2], 0);
  // A Length of 20 means the response is a bare header without attributes.
  EXPECT_EQ(response[3], 20);
  // The response authenticator depends on the request authenticator and the secret, so the same
  // octets fail under another secret.
  EXPECT_TRUE(VerifyResponseAuthenticator(response, request_authenticator, "nas-key"));
  EXPECT_FALSE(VerifyResponseAuthenticator(response, request_authenticator, "mivok"));
}

}  // namespace
}  // namespace cv::protocols
