#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv::protocols {

// RADIUS (RFC 2865) as the routing service reads it: codes, attribute types, the attribute
// walkers and the Access-Request reader. Pure functions over bytes; no sockets, no state.

using RadiusBytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kRadiusHeaderLength = 20;
inline constexpr std::size_t kRadiusAuthenticatorLength = 16;
// Largest packet read or built; answers are built in buffers of this size.
inline constexpr std::size_t kRadiusMaxPacketLength = 4096;

using RadiusAuthenticator = std::span<const std::uint8_t, kRadiusAuthenticatorLength>;

enum RadiusCode : std::uint8_t {
  kAccessRequest = 1,
  kAccessAccept = 2,
  kAccessReject = 3,
};

enum RadiusAttributeType : std::uint8_t {
  kUserName = 1,
  kUserPassword = 2,
  kServiceType = 6,
  kVendorSpecific = 26,
  kSessionTimeout = 27,
  kCalledStationId = 30,
  kCallingStationId = 31,
  kMessageAuthenticator = 80,
};

// Service-Type value that the routing service serves.
inline constexpr std::uint32_t kServiceTypeLogin = 1;
// Length of a Message-Authenticator attribute (type, length, 16-octet HMAC-MD5).
inline constexpr std::size_t kMessageAuthenticatorLength = 18;

// The big-endian 16- and 32-bit fields of RADIUS packets and attributes.
inline std::uint16_t ReadRadiusUint16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t ReadRadiusUint32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Searches an attribute area (a packet from offset 20, or a vendor attribute's sub-attribute
// area) for the first attribute of `type`. The walk ends at a length octet below 2; an
// attribute that passes the end of the area is not returned. Gives the value octets.
std::optional<RadiusBytes> FindRadiusAttribute(RadiusBytes area, std::uint8_t type);

// Searches a packet's Vendor-Specific attributes of `vendor_id` for the first sub-attribute
// of `vendor_type`. With a non-empty `prefix` the value must begin with it and the text
// after the prefix is returned. The packet's Length field bounds the walk, and so do the
// octets given (a Length below 20 gives no result).
std::optional<std::string_view> FindVendorAttribute(RadiusBytes packet, std::uint8_t vendor_type,
                                                    std::string_view prefix,
                                                    std::uint32_t vendor_id);

// A RADIUS text value as the routing service reads it: the value octets, ending early at a
// zero octet.
std::string_view RadiusText(RadiusBytes value);

// An Access-Request as read from a datagram. Views into the datagram, valid while it lives.
struct AccessRequestView {
  std::uint8_t code = 0;
  std::uint8_t identifier = 0;
  // The Length field as sent.
  std::uint16_t length = 0;
  // The octets that were read: the packet up to Length, or up to the end of the datagram
  // when Length claims more than was received.
  RadiusBytes packet;
  std::array<std::uint8_t, kRadiusAuthenticatorLength> request_authenticator{};
  std::string_view user_name;
  // Raw User-Password octets; absent when the attribute is missing.
  std::optional<RadiusBytes> user_password;
  // Absent when missing or not 4 octets long.
  std::optional<std::uint32_t> service_type;
  std::string_view called_station_id;
  std::string_view calling_station_id;
};

enum class RadiusDropReason {
  // Fewer than 21 octets to read: `value` is the Length field, or the received count when
  // that is smaller.
  kTooShort,
  // Code other than Access-Request: `value` is the code.
  kNotHandled,
  // Length + default secret length + 1 exceeds 4096: dropped without a log line.
  kOversized,
};

struct RadiusDrop {
  RadiusDropReason reason;
  int value = 0;
};

// Reads an Access-Request from the received octets. `default_secret_length` is the length
// of the setting DefaultSecret, which bounds the accepted Length. Attribute searches never
// pass the received octets.
std::expected<AccessRequestView, RadiusDrop> ReadAccessRequest(RadiusBytes datagram,
                                                               std::size_t default_secret_length);

// Log texts of the reader. A drop that is not logged gives an empty text. The caller logs
// MessageReceivedLogText for every datagram that is not too short, before the other checks.
std::string RadiusDropLogText(const RadiusDrop& drop);
std::string MessageReceivedLogText(std::string_view source_ip, unsigned source_port);
std::string AccessRequestLogText(const AccessRequestView& request, std::string_view source_ip);
std::string BadMessageAuthenticatorLogText(std::string_view source_ip, unsigned source_port);
std::string MissingMessageAuthenticatorLogText(std::string_view source_ip, unsigned source_port);

enum class MessageAuthenticatorCheck { kAbsent, kValid, kInvalid };

// Checks the Message-Authenticator of a request (RFC 3579, section 3.2): HMAC-MD5 keyed with
// the shared secret over the packet as read, the attribute's value taken as zeros. A
// Message-Authenticator of a length other than 18 is invalid.
MessageAuthenticatorCheck CheckRequestMessageAuthenticator(RadiusBytes packet,
                                                           std::string_view secret);

}  // namespace cv::protocols
