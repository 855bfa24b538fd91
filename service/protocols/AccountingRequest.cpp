/*
 * Reads an Accounting-Request datagram into views over its octets, checks its Request
 * Authenticator, turns it into a comma-joined call detail record and builds the matching
 * Accounting-Response. ReadAccountingRequest bounds the packet by its Length field and drops
 * short, foreign and oversized datagrams. It then looks up standard attributes in the attribute
 * area and Cisco and Ostra vendor attributes in the whole packet. The view borrows from the
 * datagram, so BuildCdrLine and the authenticator check must run while that buffer lives.
 * BuildAccountingRequest hashes the same octets the check hashes, so its output verifies with the
 * same secret.
 */
#include "service/protocols/AccountingRequest.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "service/protocols/RadiusCrypto.h"
#include "service/protocols/RadiusVendor.h"

namespace cv::protocols {
namespace {

// A present attribute with a value of any size but 4 octets counts as absent.
std::optional<std::uint32_t> Uint32Attribute(RadiusBytes area, std::uint8_t type) {
  const auto value = FindRadiusAttribute(area, type);
  if (!value || value->size() != 4) {
    return std::nullopt;
  }
  return ReadRadiusUint32(value->data());
}

// A missing attribute gives an empty view.
std::string_view TextAttribute(RadiusBytes area, std::uint8_t type) {
  const auto value = FindRadiusAttribute(area, type);
  return value ? RadiusText(*value) : std::string_view();
}

// Vendor texts end at a zero octet like the standard ones.
std::string_view Cut(std::optional<std::string_view> text) {
  return text ? text->substr(0, text->find('\0')) : std::string_view();
}

std::string_view CiscoText(RadiusBytes packet, std::uint8_t type, std::string_view prefix) {
  return Cut(FindVendorAttribute(packet, type, prefix, kCiscoVendorId));
}

// std::from_chars skips no blanks and takes no sign, so " 5" gives 0. "16abc" gives 16. An
// out-of-range value such as "4294967296" leaves the result untouched, so it also gives 0.
std::uint32_t LeadingDecimal(std::string_view text) {
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Ten digits hold the largest uint32, 4294967295, so to_chars cannot run out of room.
void AppendNumber(std::string& line, std::uint32_t value) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line.append(digits, end);
}

}  // namespace

std::expected<AccountingRequestView, AccountingDrop> ReadAccountingRequest(
    RadiusBytes datagram, std::size_t default_secret_length, std::uint32_t ostra_vendor_id) {
  // The Length field needs octets 2 and 3, so a datagram of fewer than 4 octets reads as its
  // received size. Otherwise the smaller of Length and the received count is used: 100 octets with
  // Length 60 read as 60, and with Length 200 they read as 100.
  const std::size_t length_field = datagram.size() < 4 ? 0 : ReadRadiusUint16(datagram.data() + 2);
  const std::size_t readable =
      datagram.size() < 4 ? datagram.size() : std::min(length_field, datagram.size());
  // A bare 20-octet header with no attributes is dropped as too short as well.
  if (readable <= kRadiusHeaderLength) {
    return std::unexpected(
        AccountingDrop{AccountingDropReason::kTooShort, static_cast<int>(readable)});
  }
  const RadiusBytes packet = datagram.first(readable);
  if (packet[0] != kAccountingRequest) {
    return std::unexpected(AccountingDrop{AccountingDropReason::kNotHandled, packet[0]});
  }
  // This test uses the claimed Length, not the octets read. For example, Length 4000 with a
  // 100-octet secret gives 4101 and is dropped even if fewer octets arrived.
  if (length_field + default_secret_length + 1 > kRadiusMaxPacketLength) {
    return std::unexpected(
        AccountingDrop{AccountingDropReason::kOversized, static_cast<int>(length_field)});
  }

  AccountingRequestView request;
  request.identifier = packet[1];
  request.packet = packet;
  // More than 20 octets were read, so octets 4 to 19 are present.
  std::memcpy(request.request_authenticator.data(), packet.data() + 4, kRadiusAuthenticatorLength);
  const RadiusBytes area = packet.subspan(kRadiusHeaderLength);
  request.status_type = Uint32Attribute(area, kAcctStatusType);
  request.session_time = Uint32Attribute(area, kAcctSessionTime).value_or(0);
  request.user_name = TextAttribute(area, kUserName);
  request.calling_station_id = TextAttribute(area, kCallingStationId);
  request.called_station_id = TextAttribute(area, kCalledStationId);
  // NAS-Identifier is also read when a NAS-IP-Address is present but not exactly 4 octets long.
  if (const auto nas = FindRadiusAttribute(area, kNasIpAddress); nas && nas->size() == 4) {
    request.nas_ip_address.emplace();
    std::copy(nas->begin(), nas->end(), request.nas_ip_address->begin());
  } else {
    request.nas_identifier = TextAttribute(area, kNasIdentifier);
  }
  // Vendor attributes are searched in the whole packet, not only in the attribute area. Each text
  // ends at its first zero octet.
  request.connect_time = CiscoText(packet, 28, "h323-connect-time=");
  request.disconnect_time = CiscoText(packet, 29, "h323-disconnect-time=");
  request.remote_address = CiscoText(packet, 23, "h323-remote-address=");
  request.disconnect_cause = LeadingDecimal(CiscoText(packet, 30, "h323-disconnect-cause="));
  request.imsi = Cut(FindVendorAttribute(packet, kOstraImsi, "IMSI=", ostra_vendor_id));
  // The session id is set whenever the attribute is found, even when empty, so an empty text still
  // differs from absence.
  if (const auto session = FindVendorAttribute(packet, kOstraSessionId, "", ostra_vendor_id)) {
    request.session_id = Cut(session);
  }
  return request;
}

std::uint32_t SessionIdNumber(std::string_view text) { return LeadingDecimal(text); }

// The hash covers the octets as read, with Length taken from the packet's own header, and is
// compared in time that does not depend on where the octets differ.
bool VerifyAccountingRequestAuthenticator(RadiusBytes packet, std::string_view secret) {
  if (packet.size() < kRadiusHeaderLength) {
    return false;
  }
  static constexpr std::uint8_t kZeros[kRadiusAuthenticatorLength] = {};
  const Md5Digest expected =
      PlatformMd5({packet.first(4), kZeros, packet.subspan(kRadiusHeaderLength), AsBytes(secret)});
  return CRYPTO_memcmp(expected.data(), packet.data() + 4, expected.size()) == 0;
}

std::string BuildCdrLine(const AccountingRequestView& request) {
  std::string line;
  line.reserve(160);
  const auto field = [&line](std::string_view text) {
    line.append(text);
    line.push_back(',');
  };
  field(request.connect_time);
  field(request.disconnect_time);
  // AppendNumber adds no separator, so the comma after the duration is pushed by hand.
  AppendNumber(line, request.session_time);
  line.push_back(',');
  field(request.calling_station_id);
  field(request.called_station_id);
  field(request.remote_address);
  field(request.user_name);
  if (request.nas_ip_address) {
    const auto& ip = *request.nas_ip_address;
    for (std::size_t i = 0; i < ip.size(); ++i) {
      AppendNumber(line, ip[i]);
      line.push_back(i + 1 < ip.size() ? '.' : ',');
    }
  } else {
    field(request.nas_identifier);
  }
  AppendNumber(line, request.disconnect_cause);
  line.push_back(',');
  // The IMSI closes the line, so no comma follows it.
  line.append(request.imsi);
  return line;
}

AccountingResponse BuildAccountingResponse(std::uint8_t identifier,
                                           RadiusAuthenticator request_authenticator,
                                           std::string_view secret) {
  // Value-initialised, so every octet not written below is zero.
  AccountingResponse response{};
  response[0] = kAccountingResponse;
  response[1] = identifier;
  response[2] = 0;
  response[3] = static_cast<std::uint8_t>(kRadiusHeaderLength);
  // The request's authenticator sits in octets 4 to 19 while the MD5 is taken, and the digest then
  // overwrites it.
  std::copy(request_authenticator.begin(), request_authenticator.end(), response.begin() + 4);
  const Md5Digest digest = PlatformMd5({response, AsBytes(secret)});
  std::copy(digest.begin(), digest.end(), response.begin() + 4);
  return response;
}

std::string BuildAccountingRequest(std::uint8_t identifier, std::string_view attributes,
                                   std::string_view secret) {
  std::string packet(kRadiusHeaderLength, '\0');
  packet[0] = static_cast<char>(kAccountingRequest);
  packet[1] = static_cast<char>(identifier);
  // Length is stored big-endian in octets 2 and 3: a 10-octet attribute area gives 30, written as
  // 0 and 30.
  const std::size_t length = kRadiusHeaderLength + attributes.size();
  packet[2] = static_cast<char>(length >> 8);
  packet[3] = static_cast<char>(length & 0xff);
  packet.append(attributes);
  const auto bytes = AsBytes(packet);
  static constexpr std::uint8_t kZeros[kRadiusAuthenticatorLength] = {};
  const Md5Digest digest =
      PlatformMd5({bytes.first(4), kZeros, bytes.subspan(kRadiusHeaderLength), AsBytes(secret)});
  std::copy(digest.begin(), digest.end(), packet.begin() + 4);
  return packet;
}

}  // namespace cv::protocols
