/*
 * Reads RADIUS Access-Requests from received datagrams, checks their Message-Authenticator and
 * renders the log lines about them. ReadableOctets clips every read to the smaller of the Length
 * field and the received count. ReadAccessRequest, FindVendorAttribute and
 * CheckRequestMessageAuthenticator all walk attributes through that clipped view with
 * FindRadiusAttribute, so a search does not run past the datagram. The log helpers format through
 * Printf and copy each view into a std::string first, because views into a datagram carry no
 * terminating zero. No state is kept between calls.
 */
#include "service/protocols/RadiusPacket.h"

#include "app/Log.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "service/protocols/RadiusCrypto.h"

namespace cv::protocols {
namespace {

// The octets of a packet that may be read: up to its Length field, but never past the
// octets received. Empty when not even the header is there.
RadiusBytes ReadableOctets(RadiusBytes packet) {
  // Fewer than 4 octets leave no Length field to read, so nothing is readable.
  if (packet.size() < 4) {
    return {};
  }
  // Example: a 30-octet datagram whose Length says 100 gives 30 octets; one whose Length says 24
  // gives 24, leaving out the 6 trailing octets.
  return packet.first(std::min<std::size_t>(ReadRadiusUint16(packet.data() + 2), packet.size()));
}

template <class... Args>
std::string Printf(const char* format, const Args&... args) {
  // The first call with a null buffer only measures; a negative result (an encoding error) or an
  // empty text gives an empty string.
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) {
    return {};
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  // The extra octet is the slot std::string keeps after its characters; snprintf writes its
  // terminating zero there, which leaves the string as it was.
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

// printf's %s needs terminated texts; the views point into datagrams.
std::string Terminated(std::string_view text) { return std::string(text); }

}  // namespace

std::optional<RadiusBytes> FindRadiusAttribute(RadiusBytes area, std::uint8_t type) {
  std::size_t offset = 0;
  while (offset < area.size()) {
    // Fewer than two octets left means no length octet can be read.
    if (offset + 1 >= area.size()) {
      break;  // no length octet left
    }
    const std::size_t length = area[offset + 1];
    // A length of 0 would never move the offset and the walk would loop forever; 1 cannot even
    // hold the type and length octets.
    if (length < 2) {
      break;
    }
    // A matching attribute that passes the end is skipped, and adding its length moves the offset
    // past the end, which ends the loop. Example: a 10-octet area with an attribute at 6 of length
    // 8 gives 14 > 10.
    if (area[offset] == type && offset + length <= area.size()) {
      return area.subspan(offset + 2, length - 2);
    }
    offset += length;
  }
  return std::nullopt;
}

std::optional<std::string_view> FindVendorAttribute(RadiusBytes packet, std::uint8_t vendor_type,
                                                    std::string_view prefix,
                                                    std::uint32_t vendor_id) {
  const RadiusBytes readable = ReadableOctets(packet);
  if (readable.size() < kRadiusHeaderLength) {
    return std::nullopt;
  }
  const RadiusBytes area = readable.subspan(kRadiusHeaderLength);
  std::size_t offset = 0;
  while (offset + 1 < area.size()) {
    const std::size_t length = area[offset + 1];
    // Unlike FindRadiusAttribute, an attribute passing the area ends this walk at once.
    if (length < 2 || offset + length > area.size()) {
      break;
    }
    // More than 7 octets means room for type, length, the 4-octet big-endian vendor id and at
    // least one sub-attribute header.
    if (area[offset] == kVendorSpecific && length > 7 &&
        ReadRadiusUint32(area.data() + offset + 2) == vendor_id) {
      // Sub-attributes start after type, length and vendor id; only the first one of `vendor_type`
      // in each Vendor-Specific is tried, and a prefix mismatch moves on to the next
      // Vendor-Specific.
      if (const auto value =
              FindRadiusAttribute(area.subspan(offset + 6, length - 6), vendor_type)) {
        const std::string_view text(reinterpret_cast<const char*>(value->data()), value->size());
        if (text.starts_with(prefix)) {
          return text.substr(prefix.size());
        }
      }
    }
    offset += length;
  }
  return std::nullopt;
}

std::string_view RadiusText(RadiusBytes value) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  return text.substr(0, text.find('\0'));
}

std::expected<AccessRequestView, RadiusDrop> ReadAccessRequest(RadiusBytes datagram,
                                                               std::size_t default_secret_length) {
  // Below 20 octets the packet is made empty even when a Length field could be read, so such a
  // datagram is always too short.
  const RadiusBytes packet =
      datagram.size() < kRadiusHeaderLength ? datagram.first(0) : ReadableOctets(datagram);
  // A header with no attributes also counts as too short: at least 21 octets are needed.
  if (packet.size() <= kRadiusHeaderLength) {
    // Example: an 8-octet datagram whose Length says 300 is reported as 8.
    const std::size_t shown =
        datagram.size() < 4
            ? datagram.size()
            : std::min<std::size_t>(ReadRadiusUint16(datagram.data() + 2), datagram.size());
    return std::unexpected(RadiusDrop{RadiusDropReason::kTooShort, static_cast<int>(shown)});
  }
  const std::uint16_t length = ReadRadiusUint16(packet.data() + 2);
  if (packet[0] != kAccessRequest) {
    return std::unexpected(RadiusDrop{RadiusDropReason::kNotHandled, packet[0]});
  }
  // Uses the Length as sent, not the octets read. Example: with a 16-octet default secret, Length
  // 4080 gives 4080 + 16 + 1 = 4097, which is dropped.
  if (length + default_secret_length + 1 > kRadiusMaxPacketLength) {
    return std::unexpected(RadiusDrop{RadiusDropReason::kOversized, length});
  }

  AccessRequestView request;
  request.code = packet[0];
  request.identifier = packet[1];
  request.length = length;
  request.packet = packet;
  std::memcpy(request.request_authenticator.data(), packet.data() + 4, kRadiusAuthenticatorLength);
  const RadiusBytes area = packet.subspan(kRadiusHeaderLength);
  if (const auto value = FindRadiusAttribute(area, kUserName)) {
    request.user_name = RadiusText(*value);
  }
  // Kept raw and unchecked in size; VerifyRadiusPassword compares it in its hidden form.
  request.user_password = FindRadiusAttribute(area, kUserPassword);
  // A Service-Type of any size other than 4 is treated as missing.
  if (const auto value = FindRadiusAttribute(area, kServiceType); value && value->size() == 4) {
    request.service_type = ReadRadiusUint32(value->data());
  }
  if (const auto value = FindRadiusAttribute(area, kCalledStationId)) {
    request.called_station_id = RadiusText(*value);
  }
  if (const auto value = FindRadiusAttribute(area, kCallingStationId)) {
    request.calling_station_id = RadiusText(*value);
  }
  return request;
}

std::string RadiusDropLogText(const RadiusDrop& drop) {
  switch (drop.reason) {
    case RadiusDropReason::kTooShort:
      return Printf("[ERR] CRadiusSrvThread: Message too short [%d]", drop.value);
    case RadiusDropReason::kNotHandled:
      return Printf("[DBG] CRadiusSrvThread: Message [%d] not handled", drop.value);
    // Gives an empty text, so the caller writes no log line for an oversized request.
    case RadiusDropReason::kOversized:
      break;
  }
  return {};
}

std::string MessageReceivedLogText(std::string_view source_ip, unsigned source_port) {
  return Printf("CRadiusSrvThread: Message received from [%s:%u]", Terminated(source_ip).c_str(),
                source_port);
}

std::string AccessRequestLogText(const AccessRequestView& request, std::string_view source_ip) {
  // A missing Service-Type shows as 0.
  return Printf(
      "[DBG] AccessRequest (id: %d) received from: %s, user: %s, servicetype: %d, callid: %s, "
      "calledid: %s",
      static_cast<int>(request.identifier), Terminated(source_ip).c_str(),
      app::LogSafe(request.user_name).c_str(), static_cast<int>(request.service_type.value_or(0)),
      app::LogSafe(request.calling_station_id).c_str(),
      app::LogSafe(request.called_station_id).c_str());
}

std::string BadMessageAuthenticatorLogText(std::string_view source_ip, unsigned source_port) {
  return Printf("[ERR] CRadiusSrvThread: Invalid Message-Authenticator from [%s:%u], dropped",
                Terminated(source_ip).c_str(), source_port);
}

std::string MissingMessageAuthenticatorLogText(std::string_view source_ip, unsigned source_port) {
  return Printf("[ERR] CRadiusSrvThread: Message-Authenticator missing from [%s:%u], dropped",
                Terminated(source_ip).c_str(), source_port);
}

MessageAuthenticatorCheck CheckRequestMessageAuthenticator(RadiusBytes packet,
                                                           std::string_view secret) {
  const RadiusBytes readable = ReadableOctets(packet);
  if (readable.size() <= kRadiusHeaderLength) {
    return MessageAuthenticatorCheck::kAbsent;
  }
  const auto value =
      FindRadiusAttribute(readable.subspan(kRadiusHeaderLength), kMessageAuthenticator);
  if (!value) {
    return MessageAuthenticatorCheck::kAbsent;
  }
  // The value must be exactly 16 octets; any other size fails as invalid rather than absent.
  if (value->size() != kMessageAuthenticatorLength - 2) {
    return MessageAuthenticatorCheck::kInvalid;
  }
  // HMAC over the packet with the received value taken as zeros.
  static constexpr std::uint8_t kZeros[kMessageAuthenticatorLength - 2] = {};
  // The value is a subspan of `readable`, so this is its offset in the packet, just past its type
  // and length octets.
  const std::size_t value_offset = static_cast<std::size_t>(value->data() - readable.data());
  // The HMAC runs over three parts, the octets before the value, 16 zeros and the rest, so the
  // packet is never copied to blank the value.
  const Md5Digest mac = HmacMd5(secret, {readable.first(value_offset), kZeros,
                                         readable.subspan(value_offset + sizeof kZeros)});
  // CRYPTO_memcmp takes the same time wherever the octets differ.
  return CRYPTO_memcmp(mac.data(), value->data(), mac.size()) == 0
             ? MessageAuthenticatorCheck::kValid
             : MessageAuthenticatorCheck::kInvalid;
}

}  // namespace cv::protocols
