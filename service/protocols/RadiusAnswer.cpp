/*
 * Builds Access-Accept, Access-Reject and Access-Request packets in a caller's fixed buffer and
 * checks the authenticators of received answers. PacketWriter fills the header with code,
 * identifier and Request Authenticator, then appends attributes at a running offset. finish()
 * writes the Length and then the signatures, and the returned view points into the caller's
 * buffer. Both answer checks first bound the answer by its Length with AnswerOctets. They then
 * recompute the digest with the request's authenticator in place of the received one and compare
 * it with CRYPTO_memcmp.
 */
#include "service/protocols/RadiusAnswer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>

#include "service/protocols/MD5Checksum.h"
#include "service/protocols/RadiusCrypto.h"
#include "service/protocols/RadiusPassword.h"
#include "service/protocols/RadiusVendor.h"

namespace cv::protocols {
namespace {

// The value octets only: the attribute length without its type and length octets.
constexpr std::size_t kMessageAuthenticatorValue = kMessageAuthenticatorLength - 2;
// Longest value of a plain attribute (the length octet counts type and length).
constexpr std::size_t kMaxAttributeValue = 253;
// RFC 2865 limits User-Password to 128 octets.
constexpr std::size_t kMaxPassword = 128;

// The largest Access-Accept: Message-Authenticator, Session-Timeout, seven AV-pairs and six
// Ostra values, all at their limits. It fits the buffer, so writes need no bounds checks.
static_assert(kRadiusHeaderLength + kMessageAuthenticatorLength + 6 +
                  7 * (8 + kMaxCiscoAvPairLength) + 6 * (8 + kMaxOstraValueLength) <=
              kRadiusMaxPacketLength);

// RADIUS numbers are big-endian: 20 is written as 0 then 20.
void PutUint16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

// memcpy with a null source is undefined even for zero octets, and an empty view may be null.
void CopyOctets(std::uint8_t* target, const void* source, std::size_t size) {
  if (size != 0) {
    std::memcpy(target, source, size);
  }
}

void PutUint32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  p[1] = static_cast<std::uint8_t>(value >> 16);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

// Appends attributes to a packet in a RadiusAnswerBuffer.
class PacketWriter {
 public:
  // Length is left for finish(), which writes it once the offset is final.
  PacketWriter(RadiusAnswerBuffer& buffer, std::uint8_t code, std::uint8_t identifier,
               RadiusAuthenticator request_authenticator)
      : buffer_(buffer) {
    buffer_[0] = code;
    buffer_[1] = identifier;
    std::memcpy(buffer_.data() + 4, request_authenticator.data(), kRadiusAuthenticatorLength);
  }

  // Reserves a zeroed Message-Authenticator; sign() fills it in.
  void putMessageAuthenticator() {
    // The value can never start before octet 22, so 0 in message_authenticator_ means none was
    // reserved.
    message_authenticator_ = offset_ + 2;
    std::uint8_t* p = start(kMessageAuthenticator, kMessageAuthenticatorValue);
    std::memset(p, 0, kMessageAuthenticatorValue);
  }

  void putUint32(std::uint8_t type, std::uint32_t value) { PutUint32(start(type, 4), value); }

  // A plain attribute; the caller keeps the value within kMaxAttributeValue octets.
  void putBytes(std::uint8_t type, std::span<const std::uint8_t> value) {
    // The value size goes into the length octet as size+2, so values above 253 octets would not
    // fit in it.
    CopyOctets(start(type, value.size()), value.data(), value.size());
  }

  // One Vendor-Specific attribute whose value is the given parts joined, cut to `limit`.
  void putVendorText(std::uint32_t vendor_id, std::uint8_t vendor_type,
                     std::initializer_list<std::string_view> parts, std::size_t limit) {
    // The value is copied first at octet 8 and the header is written after it, once the joined
    // length is known.
    std::uint8_t* attribute = buffer_.data() + offset_;
    std::size_t length = 0;
    for (const std::string_view part : parts) {
      // length never exceeds limit, so limit - length cannot wrap. With limit 10, the parts
      // "abcdef" and "ghijkl" give "abcdefghij".
      const std::size_t take = std::min(part.size(), limit - length);
      CopyOctets(attribute + 8 + length, part.data(), take);
      length += take;
    }
    attribute[0] = kVendorSpecific;
    // For example, "h323-return-code=51" is 19 octets, so the attribute length is 27 and the
    // vendor length is 21.
    attribute[1] = static_cast<std::uint8_t>(length + 8);
    PutUint32(attribute + 2, vendor_id);
    attribute[6] = vendor_type;
    attribute[7] = static_cast<std::uint8_t>(length + 2);
    offset_ += length + 8;
  }

  void putCisco(std::uint8_t vendor_type, std::initializer_list<std::string_view> parts) {
    putVendorText(kCiscoVendorId, vendor_type, parts, kMaxCiscoAvPairLength);
  }

  // Writes the Length, then the Message-Authenticator (over the packet with the Request
  // Authenticator in place), and for answers the Response Authenticator over the finished
  // packet and the secret.
  RadiusBytes finish(std::string_view secret, bool response_authenticator) {
    // packet views the buffer itself, so the authenticator writes below change the octets it
    // shows.
    PutUint16(buffer_.data() + 2, static_cast<std::uint16_t>(offset_));
    const RadiusBytes packet(buffer_.data(), offset_);
    // The HMAC runs first: it must see the zeroed Message-Authenticator and the Request
    // Authenticator, which the MD5 below then covers and overwrites.
    if (message_authenticator_ != 0) {
      const Md5Digest mac = HmacMd5(secret, {packet});
      std::memcpy(buffer_.data() + message_authenticator_, mac.data(), mac.size());
    }
    // The MD5 covers the finished packet, including the filled-in Message-Authenticator and the
    // Request Authenticator still in octets 4 to 19, and the digest is written over those octets.
    if (response_authenticator) {
      CMD5Checksum md5;
      md5.update(packet);
      md5.update(secret);
      md5.final(std::span<std::uint8_t, CMD5Checksum::kDigestLength>(buffer_.data() + 4,
                                                                     CMD5Checksum::kDigestLength));
    }
    return packet;
  }

 private:
  // Writes the type and length octets, moves the offset past the value and returns where the value
  // goes; the caller fills it.
  std::uint8_t* start(std::uint8_t type, std::size_t value_length) {
    std::uint8_t* attribute = buffer_.data() + offset_;
    attribute[0] = type;
    attribute[1] = static_cast<std::uint8_t>(value_length + 2);
    offset_ += value_length + 2;
    return attribute + 2;
  }

  RadiusAnswerBuffer& buffer_;
  std::size_t offset_ = kRadiusHeaderLength;
  std::size_t message_authenticator_ = 0;
};

// Keeps at most `limit` octets: a 300-octet user name keeps its first 253.
std::string_view Cut(std::string_view text, std::size_t limit) {
  return text.substr(0, std::min(text.size(), limit));
}

// The octets of an answer up to its Length; empty when the Length is not plausible.
RadiusBytes AnswerOctets(RadiusBytes answer) {
  if (answer.size() < kRadiusHeaderLength) {
    return {};
  }
  const std::size_t length = (static_cast<std::size_t>(answer[2]) << 8) | answer[3];
  // Octets received beyond Length are ignored, and a Length larger than what arrived rejects the
  // answer.
  if (length < kRadiusHeaderLength || length > answer.size()) {
    return {};
  }
  return answer.first(length);
}

}  // namespace

RadiusBytes BuildAccessAccept(RadiusAnswerBuffer& buffer, const RadiusAnswerHeader& header,
                              const RadiusAcceptFields& fields) {
  const std::uint32_t ostra = fields.ostra_vendor_id;
  // The static_assert above bounds this packet, so none of these writes can pass the buffer's end.
  PacketWriter writer(buffer, kAccessAccept, header.identifier, header.request_authenticator);
  writer.putMessageAuthenticator();
  writer.putUint32(kSessionTimeout, kAcceptSessionTimeout);
  writer.putCisco(101, {"h323-credit-amount=99999.99"});
  writer.putCisco(102, {"h323-credit-time=9999999"});
  writer.putCisco(103, {"h323-return-code=51"});
  // Ties the literal "51" in the text above to kAcceptReturnCode.
  static_assert(kAcceptReturnCode == 51);
  writer.putCisco(108, {"h323-redirect-ip-address=", fields.target_address});
  writer.putVendorText(ostra, 101, {fields.target_address}, kMaxOstraValueLength);
  // The number, label and gateway attributes are written only when their texts are non-empty.
  if (!fields.number.empty()) {
    writer.putCisco(106, {"h323-redirect-number=", fields.number});
    writer.putVendorText(ostra, 102, {fields.number}, kMaxOstraValueLength);
  }
  char session[16];
  const auto session_end = std::to_chars(session, session + sizeof session, fields.session_id).ptr;
  writer.putVendorText(ostra, 103, {std::string_view(session, session_end)}, kMaxOstraValueLength);
  if (!fields.label.empty()) {
    writer.putVendorText(ostra, 104, {fields.label}, kMaxOstraValueLength);
  }
  if (!fields.gateway_id.empty()) {
    writer.putVendorText(ostra, 105, {fields.gateway_id}, kMaxOstraValueLength);
    // h323-gw-id is written only together with a non-empty gateway id.
    if (fields.add_gateway_id) {
      writer.putCisco(33, {"h323-gw-id=", fields.gateway_id});
    }
  }
  if (fields.emulator_support) {
    writer.putVendorText(ostra, 106, {fields.carrier_text}, kMaxOstraValueLength);
  }
  writer.putCisco(1, {"subscriber=Coin"});
  // An answer, so finish() adds the Response Authenticator.
  return writer.finish(header.secret, true);
}

RadiusBytes BuildAccessReject(RadiusAnswerBuffer& buffer, const RadiusAnswerHeader& header,
                              std::string_view label, std::uint32_t ostra_vendor_id) {
  PacketWriter writer(buffer, kAccessReject, header.identifier, header.request_authenticator);
  writer.putMessageAuthenticator();
  // Apart from the Message-Authenticator, a reject carries only the optional label.
  if (!label.empty()) {
    writer.putVendorText(ostra_vendor_id, 104, {label}, kMaxOstraValueLength);
  }
  return writer.finish(header.secret, true);
}

bool VerifyResponseAuthenticator(RadiusBytes answer, RadiusAuthenticator request_authenticator,
                                 std::string_view secret) {
  const RadiusBytes packet = AnswerOctets(answer);
  if (packet.empty()) {
    return false;
  }
  CMD5Checksum md5;
  // The request's authenticator takes the place of octets 4 to 19 of the answer, which hold the
  // value being checked.
  md5.update(packet.first(4));
  md5.update(request_authenticator);
  md5.update(packet.subspan(kRadiusHeaderLength));
  md5.update(secret);
  const CMD5Checksum::Digest digest = md5.final();
  return CRYPTO_memcmp(digest.data(), packet.data() + 4, digest.size()) == 0;
}

MessageAuthenticatorCheck CheckAnswerMessageAuthenticator(RadiusBytes answer,
                                                          RadiusAuthenticator request_authenticator,
                                                          std::string_view secret) {
  const RadiusBytes packet = AnswerOctets(answer);
  if (packet.empty()) {
    return MessageAuthenticatorCheck::kInvalid;
  }
  const auto value =
      FindRadiusAttribute(packet.subspan(kRadiusHeaderLength), kMessageAuthenticator);
  // A missing attribute is reported apart from a wrong one, so the caller can decide whether
  // absence is allowed.
  if (!value) {
    return MessageAuthenticatorCheck::kAbsent;
  }
  if (value->size() != kMessageAuthenticatorValue) {
    return MessageAuthenticatorCheck::kInvalid;
  }
  static constexpr std::uint8_t kZeros[kMessageAuthenticatorValue] = {};
  // This is the offset of the value within the packet. When the Message-Authenticator is the first
  // attribute, it is 22, and the middle piece is just its type and length octets.
  const std::size_t value_offset = static_cast<std::size_t>(value->data() - packet.data());
  // The HMAC is taken over the answer with the request's authenticator in octets 4 to 19 and the
  // Message-Authenticator value replaced by zeros, as it was when signed.
  const Md5Digest mac =
      HmacMd5(secret, {packet.first(4), request_authenticator,
                       packet.subspan(kRadiusHeaderLength, value_offset - kRadiusHeaderLength),
                       kZeros, packet.subspan(value_offset + kMessageAuthenticatorValue)});
  return CRYPTO_memcmp(mac.data(), value->data(), mac.size()) == 0
             ? MessageAuthenticatorCheck::kValid
             : MessageAuthenticatorCheck::kInvalid;
}

RadiusBytes BuildAccessRequest(RadiusAnswerBuffer& buffer, const AccessRequestFields& fields) {
  PacketWriter writer(buffer, kAccessRequest, fields.identifier, fields.request_authenticator);
  if (fields.message_authenticator) {
    writer.putMessageAuthenticator();
  }
  writer.putBytes(kUserName, AsBytes(Cut(fields.user_name, kMaxAttributeValue)));
  // Only the first hidden_length octets are written and sent; the rest stay unused.
  std::array<std::uint8_t, kMaxPassword> hidden;
  // The password is cut to 128 octets before hiding, so the hidden value stays within the array
  // and the attribute limit.
  const std::size_t hidden_length = HideRadiusPasswordInto(
      hidden, Cut(fields.password, kMaxPassword), fields.request_authenticator, fields.secret);
  writer.putBytes(kUserPassword, std::span(hidden.data(), hidden_length));
  writer.putUint32(kServiceType, kServiceTypeLogin);
  writer.putBytes(kCalledStationId, AsBytes(Cut(fields.called_station_id, kMaxAttributeValue)));
  writer.putBytes(kCallingStationId, AsBytes(Cut(fields.calling_station_id, kMaxAttributeValue)));
  // No Response Authenticator: a request keeps its own Request Authenticator in the header.
  return writer.finish(fields.secret, false);
}

}  // namespace cv::protocols
