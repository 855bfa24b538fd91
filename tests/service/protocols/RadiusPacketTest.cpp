/*
 * Tests the RADIUS parser: the plain attribute walk, vendor-specific lookup, reading an
 * Access-Request with its log texts, the reasons a datagram is dropped, and the request
 * Message-Authenticator check. Small builders (Text, Attribute, Vendor, Join, Packet) assemble raw
 * octets, so lengths can be made inconsistent on purpose. The Message-Authenticator is computed
 * here with libcrypto, independently of the code under test. Packet fixes identifier 42 and
 * authenticator octets 0xa0 to 0xaf, which the read-back tests expect.
 */
#include "service/protocols/RadiusPacket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <vector>

#include "service/protocols/RadiusVendor.h"

namespace cv::protocols {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as octets, with no terminating zero.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string AsString(std::optional<RadiusBytes> value) {
  return value ? std::string(value->begin(), value->end()) : std::string("<none>");
}

// Raw attribute octets: type, length, value.
Bytes Attribute(std::uint8_t type, const Bytes& value) {
  // The Length octet counts type and length too, so it is the value size plus 2.
  Bytes out{type, static_cast<std::uint8_t>(value.size() + 2)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Vendor(std::uint32_t vendor_id, std::uint8_t type, std::string_view text) {
  // The outer length is the text plus 8 octets: type, length, four big-endian vendor id octets,
  // vendor type and sub-length. The sub-length is the text plus 2.
  Bytes out{kVendorSpecific,
            static_cast<std::uint8_t>(text.size() + 8),
            static_cast<std::uint8_t>(vendor_id >> 24),
            static_cast<std::uint8_t>(vendor_id >> 16),
            static_cast<std::uint8_t>(vendor_id >> 8),
            static_cast<std::uint8_t>(vendor_id),
            type,
            static_cast<std::uint8_t>(text.size() + 2)};
  for (const char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A packet with the given attributes; the Length field is the real length unless given.
Bytes Packet(std::uint8_t code, const Bytes& attributes,
             std::optional<std::uint16_t> length = std::nullopt) {
  // Header: code, identifier 42, a placeholder for Length, then 16 authenticator octets running
  // from 0xa0 to 0xaf.
  Bytes out{code, 42, 0, 0};
  for (int i = 0; i < 16; ++i) {
    out.push_back(static_cast<std::uint8_t>(0xa0 + i));
  }
  out.insert(out.end(), attributes.begin(), attributes.end());
  // The Length field is the real size unless a test passes one, which lets it claim less or more
  // than was sent.
  const std::uint16_t field = length.value_or(static_cast<std::uint16_t>(out.size()));
  out[2] = static_cast<std::uint8_t>(field >> 8);
  out[3] = static_cast<std::uint8_t>(field);
  return out;
}

// Walk rules: the first match wins, a length below 2 or an attribute passing the end stops the
// search, and an empty value is still found.
TEST(RadiusPacketTest, FindRadiusAttributeWalk) {
  struct Case {
    const char* name;
    Bytes area;
    std::uint8_t type;
    const char* expected;
  };
  const Case cases[] = {
      {"first occurrence wins",
       Join({Attribute(1, Text("x")), Attribute(2, Text("first")), Attribute(2, Text("second"))}),
       2, "first"},
      {"empty value", Attribute(30, {}), 30, ""},
      {"length 1 ends the walk", Join({Bytes{5, 1}, Attribute(2, Text("behind"))}), 2, "<none>"},
      {"length 0 ends the walk", Join({Bytes{5, 0}, Attribute(2, Text("behind"))}), 2, "<none>"},
      {"attribute passing the end", Join({Attribute(1, Text("a")), Bytes{2, 9, 'p', 'w'}}), 2,
       "<none>"},
      {"lone type octet at the end", Join({Attribute(1, Text("a")), Bytes{2}}), 2, "<none>"},
      {"missing", Attribute(1, Text("a")), 2, "<none>"},
      {"empty area", {}, 1, "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsString(FindRadiusAttribute(c.area, c.type)), c.expected) << c.name;
  }
}

// The lookup matches vendor id, vendor type and a prefix of the value, and returns the value with
// the prefix removed.
TEST(RadiusPacketTest, FindVendorAttribute) {
  constexpr std::uint32_t kOstra = kDefaultOstraVendorId;
  // An IMSI entry under kOstra + 1 comes before the kOstra one, so the vendor id has to be checked
  // for every candidate.
  const Bytes packet =
      Packet(4, Join({Attribute(1, Text("user")), Vendor(kOstra, 103, "4711"),
                      Vendor(kCiscoVendorId, 25, "h323-setup-time=x"),
                      Vendor(kCiscoVendorId, 30, "h323-disconnect-cause=10"),
                      Vendor(kOstra + 1, 1, "IMSI=other vendor"), Vendor(kOstra, 1, "IMSI=2620")}));
  struct Case {
    std::uint8_t type;
    const char* prefix;
    std::uint32_t vendor;
    const char* expected;
  };
  const Case cases[] = {
      {30, "h323-disconnect-cause=", kCiscoVendorId, "10"},
      {30, "", kCiscoVendorId, "h323-disconnect-cause=10"},
      {30, "h323-disconnect-cause=1000", kCiscoVendorId, "<none>"},  // prefix longer than value
      {30, "h323-other=", kCiscoVendorId, "<none>"},
      {103, "", kOstra, "4711"},
      {1, "IMSI=", kOstra, "2620"},         // the wrong vendor's IMSI comes first and is skipped
      {103, "", kCiscoVendorId, "<none>"},  // wrong vendor id
      {30, "", kOstra, "<none>"},
  };
  for (const Case& c : cases) {
    const auto found = FindVendorAttribute(packet, c.type, c.prefix, c.vendor);
    EXPECT_EQ(found ? std::string(*found) : "<none>", c.expected)
        << int(c.type) << " " << c.prefix << " " << c.vendor;
  }
}

// The lookup must stay inside both the Length field and the received octets, whichever ends first.
TEST(RadiusPacketTest, FindVendorAttributeStaysInsideThePacket) {
  const Bytes vsa = Vendor(kCiscoVendorId, 30, "h323-disconnect-cause=10");
  // Length field ends the packet before the attribute.
  EXPECT_FALSE(FindVendorAttribute(Packet(4, vsa, 20), 30, "", kCiscoVendorId));
  // Length field claims more than was received: the attribute is cut by the datagram's end.
  Bytes cut = Packet(4, vsa, 200);
  // Length claims 200, but the datagram now ends one octet before the attribute does.
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(FindVendorAttribute(cut, 30, "", kCiscoVendorId));
  // Length below 20 and a runt datagram.
  EXPECT_FALSE(FindVendorAttribute(Packet(4, vsa, 19), 30, "", kCiscoVendorId));
  EXPECT_FALSE(FindVendorAttribute(Bytes{4, 1, 0}, 30, "", kCiscoVendorId));
  // A vendor attribute of length 7 (no room for a sub-attribute) is passed over.
  const Bytes short_vsa{kVendorSpecific, 7, 0, 0, 0, 9, 30};
  // Passing over the short attribute moves by its own length of 7, so the following vendor
  // attribute is still found.
  EXPECT_EQ(FindVendorAttribute(Packet(4, Join({short_vsa, vsa})), 30, "", kCiscoVendorId),
            "h323-disconnect-cause=10");
}

// Five attributes of a complete request: User-Name, a 16-octet hidden password, Service-Type 1 as
// four octets, then Called-Station-Id and Calling-Station-Id.
const Bytes kFullRequestAttributes =
    Join({Attribute(kUserName, Text("gw-user")), Attribute(kUserPassword, Bytes(16, 0x55)),
          Attribute(kServiceType, {0, 0, 0, 1}), Attribute(kCalledStationId, Text("4915112345")),
          Attribute(kCallingStationId, Text("4930999"))});

// Secret length 5 keeps this packet far below the limit of Length + secret length + 1 <= 4096
// exercised in DropsWhatIsNotAServableRequest.
TEST(RadiusPacketTest, ReadsAnAccessRequest) {
  const Bytes datagram = Packet(kAccessRequest, kFullRequestAttributes);
  const auto request = ReadAccessRequest(datagram, 5);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->identifier, 42);
  EXPECT_EQ(request->length, datagram.size());
  EXPECT_EQ(request->request_authenticator[0], 0xa0);
  EXPECT_EQ(request->request_authenticator[15], 0xaf);
  EXPECT_EQ(request->user_name, "gw-user");
  ASSERT_TRUE(request->user_password.has_value());
  EXPECT_EQ(request->user_password->size(), 16u);
  EXPECT_EQ(request->service_type, 1u);
  EXPECT_EQ(request->called_station_id, "4915112345");
  EXPECT_EQ(request->calling_station_id, "4930999");
  // The log prints servicetype, then callid from Calling-Station-Id and calledid from
  // Called-Station-Id.
  EXPECT_EQ(AccessRequestLogText(*request, "10.1.2.3"),
            "[DBG] AccessRequest (id: 42) received from: 10.1.2.3, user: gw-user, servicetype: 1, "
            "callid: 4930999, calledid: 4915112345");
  EXPECT_EQ(MessageReceivedLogText("10.1.2.3", 1645),
            "CRadiusSrvThread: Message received from [10.1.2.3:1645]");
}

// A zero octet ends a text value, and a Service-Type that is not four octets is left unset; the
// log then prints servicetype 0.
TEST(RadiusPacketTest, ReadsTextsUpToAZeroAndIgnoresMalformedServiceType) {
  const Bytes attributes = Join({Attribute(kUserName, Text(std::string_view("ab\0cd", 5))),
                                 Attribute(kServiceType, {0, 0, 1})});
  const Bytes datagram = Packet(kAccessRequest, attributes);
  const auto request = ReadAccessRequest(datagram, 5);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->user_name, "ab");
  EXPECT_FALSE(request->service_type.has_value());
  EXPECT_FALSE(request->user_password.has_value());
  EXPECT_EQ(request->called_station_id, "");
  EXPECT_NE(AccessRequestLogText(*request, "1.2.3.4").find("servicetype: 0,"), std::string::npos);
}

// Each drop carries a reason and a value: the length for the too-short cases and the code for an
// unhandled one. RadiusDropLogText renders it, and the oversized drop has no log text.
TEST(RadiusPacketTest, DropsWhatIsNotAServableRequest) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::size_t secret_length;
    RadiusDropReason reason;
    int value;
    const char* log;
  };
  // A 12-octet runt, cut inside the authenticator.
  Bytes runt = Packet(kAccessRequest, kFullRequestAttributes);
  runt.resize(12);
  // Each big attribute is 252 octets, so sixteen of them give 4032 octets.
  const Bytes big_attribute = Attribute(kCalledStationId, Bytes(250, '1'));
  Bytes near_limit;
  for (int i = 0; i < 16; ++i) {
    near_limit = Join({near_limit, big_attribute});
  }
  // Resizing to 4070 attribute octets makes the Length field 20 + 4070 = 4090. With secret length
  // 6, 4090 + 6 + 1 = 4097 exceeds 4096 and the datagram is dropped; with 5 it reaches exactly
  // 4096 and is taken.
  near_limit.resize(4096 - 20 - 6);  // Length 4090
  // A Length of exactly 20, a header with no attributes, already counts as too short; a Length
  // field of 18 is what gets reported, even though more octets arrived.
  const Case cases[] = {
      {"length 20", Packet(kAccessRequest, {}), 5, RadiusDropReason::kTooShort, 20,
       "[ERR] CRadiusSrvThread: Message too short [20]"},
      {"length field below the datagram", Packet(kAccessRequest, kFullRequestAttributes, 18), 5,
       RadiusDropReason::kTooShort, 18, "[ERR] CRadiusSrvThread: Message too short [18]"},
      {"datagram shorter than a header", runt, 5, RadiusDropReason::kTooShort, 12,
       "[ERR] CRadiusSrvThread: Message too short [12]"},
      {"empty datagram",
       {},
       5,
       RadiusDropReason::kTooShort,
       0,
       "[ERR] CRadiusSrvThread: Message too short [0]"},
      {"accounting request", Packet(4, kFullRequestAttributes), 5, RadiusDropReason::kNotHandled, 4,
       "[DBG] CRadiusSrvThread: Message [4] not handled"},
      {"length + secret + 1 over 4096", Packet(kAccessRequest, near_limit), 6,
       RadiusDropReason::kOversized, 4090, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ReadAccessRequest(c.datagram, c.secret_length);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_EQ(result.error().value, c.value);
    EXPECT_EQ(RadiusDropLogText(result.error()), c.log);
  }
  // Exactly at the limit is taken.
  EXPECT_TRUE(ReadAccessRequest(Packet(kAccessRequest, near_limit), 5).has_value());
}

// request->length keeps the Length field as received, while request->packet holds only the octets
// that arrived; the walk stops at whichever is shorter.
TEST(RadiusPacketTest, LengthLargerThanTheDatagramIsReadAsFarAsReceived) {
  // The Length field claims 300 octets; the Calling-Station-Id is cut by the datagram's end.
  Bytes datagram = Packet(kAccessRequest, kFullRequestAttributes, 300);
  // Cutting 2 octets leaves the last attribute, Calling-Station-Id, running past the datagram's
  // end.
  datagram.resize(datagram.size() - 2);
  const auto request = ReadAccessRequest(datagram, 5);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->length, 300);
  EXPECT_EQ(request->packet.size(), datagram.size());
  EXPECT_EQ(request->called_station_id, "4915112345");
  EXPECT_EQ(request->calling_station_id, "");  // passes the received octets: not found
}

// Message-Authenticator of a request, computed here with libcrypto over a zeroed copy.
Bytes WithMessageAuthenticator(std::string_view secret, bool corrupt) {
  // The Message-Authenticator is the first attribute, so its value sits at offset 22 and is still
  // zero while the HMAC runs over the whole packet; the result is then written into that place.
  Bytes packet =
      Packet(kAccessRequest,
             Join({Attribute(kMessageAuthenticator, Bytes(16, 0)), kFullRequestAttributes}));
  unsigned length = 0;
  HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), packet.data(), packet.size(),
       packet.data() + 22, &length);
  // Corrupting after the HMAC flips an octet of the Calling-Station-Id, so the stored value no
  // longer matches.
  if (corrupt) {
    packet.back() ^= 1;
  }
  return packet;
}

// kValid needs the same secret and unchanged octets; a packet without the attribute is kAbsent.
TEST(RadiusPacketTest, ChecksTheMessageAuthenticatorOfARequest) {
  EXPECT_EQ(CheckRequestMessageAuthenticator(WithMessageAuthenticator("mivok", false), "mivok"),
            MessageAuthenticatorCheck::kValid);
  EXPECT_EQ(CheckRequestMessageAuthenticator(WithMessageAuthenticator("mivok", false), "other"),
            MessageAuthenticatorCheck::kInvalid);
  EXPECT_EQ(CheckRequestMessageAuthenticator(WithMessageAuthenticator("mivok", true), "mivok"),
            MessageAuthenticatorCheck::kInvalid);
  EXPECT_EQ(
      CheckRequestMessageAuthenticator(Packet(kAccessRequest, kFullRequestAttributes), "mivok"),
      MessageAuthenticatorCheck::kAbsent);
  // A Message-Authenticator with a 15-octet value counts as present but invalid, not as absent.
  const Bytes wrong_length =
      Packet(kAccessRequest,
             Join({Attribute(kMessageAuthenticator, Bytes(15, 0)), kFullRequestAttributes}));
  EXPECT_EQ(CheckRequestMessageAuthenticator(wrong_length, "mivok"),
            MessageAuthenticatorCheck::kInvalid);
  // The drop log names the sender's address and port as passed in.
  EXPECT_EQ(BadMessageAuthenticatorLogText("10.0.0.1", 1812),
            "[ERR] CRadiusSrvThread: Invalid Message-Authenticator from [10.0.0.1:1812], dropped");
}

}  // namespace
}  // namespace cv::protocols
