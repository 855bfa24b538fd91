#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "service/protocols/RadiusPacket.h"

namespace cv::protocols {

// Access-Accept and Access-Reject, built into a buffer the caller owns and reuses (no
// allocation per answer). Every answer starts with a Message-Authenticator (RFC 3579,
// section 3.2) so that a forged answer cannot pass a client's check; the routing attributes
// follow in their fixed order, and the Response Authenticator (RFC 2865, section 3) is
// computed last over the finished packet.

using RadiusAnswerBuffer = std::array<std::uint8_t, kRadiusMaxPacketLength>;

// Longest Cisco AV-pair text ("name=value") and longest vendor-Ostra value; longer texts are
// cut to these lengths.
inline constexpr std::size_t kMaxCiscoAvPairLength = 63;
inline constexpr std::size_t kMaxOstraValueLength = 247;

// Fixed values of every Access-Accept.
inline constexpr std::uint32_t kAcceptSessionTimeout = 9999999;
inline constexpr int kAcceptReturnCode = 51;

// What an answer echoes from its request.
struct RadiusAnswerHeader {
  std::uint8_t identifier = 0;
  RadiusAuthenticator request_authenticator;
  std::string_view secret{};
};

struct RadiusAcceptFields {
  std::string_view target_address{};
  std::string_view number{};  // number to dial; attributes left out when empty
  std::string_view gateway_id{};
  std::string_view label{};
  std::string_view carrier_text{};  // "LAIN;SubId", sent only with emulator support
  std::uint32_t session_id = 0;
  bool add_gateway_id = false;    // AddGwIdToRadiusResponse
  bool emulator_support = false;  // EmulatorSupport
  std::uint32_t ostra_vendor_id = 0;
};

// Build the answer into `buffer` and return the packet (a view into `buffer`).
RadiusBytes BuildAccessAccept(RadiusAnswerBuffer& buffer, const RadiusAnswerHeader& header,
                              const RadiusAcceptFields& fields);
RadiusBytes BuildAccessReject(RadiusAnswerBuffer& buffer, const RadiusAnswerHeader& header,
                              std::string_view label, std::uint32_t ostra_vendor_id);

// Client side of an answer (the load generator and tests): the Response Authenticator,
// and the Message-Authenticator computed with the request's authenticator in place.
bool VerifyResponseAuthenticator(RadiusBytes answer, RadiusAuthenticator request_authenticator,
                                 std::string_view secret);
MessageAuthenticatorCheck CheckAnswerMessageAuthenticator(RadiusBytes answer,
                                                          RadiusAuthenticator request_authenticator,
                                                          std::string_view secret);

// An Access-Request as a gateway sends it (load generator, tests and fuzz seeds): User-Name,
// the hidden User-Password, Service-Type Login, Called- and Calling-Station-Id, and with
// `message_authenticator` a Message-Authenticator as the first attribute.
struct AccessRequestFields {
  std::uint8_t identifier = 0;
  RadiusAuthenticator request_authenticator;
  std::string_view secret{};
  std::string_view user_name{};
  std::string_view password{};
  std::string_view called_station_id{};
  std::string_view calling_station_id{};
  bool message_authenticator = false;
};

RadiusBytes BuildAccessRequest(RadiusAnswerBuffer& buffer, const AccessRequestFields& fields);

}  // namespace cv::protocols
