#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/protocols/RadiusPacket.h"

namespace cv::protocols {

// RADIUS accounting (RFC 2866) as the accounting server reads it: the Accounting-Request's
// fields for a call detail record, the Request Authenticator check and the
// Accounting-Response. Pure functions over bytes; no sockets, no state.

inline constexpr std::uint8_t kAccountingRequest = 4;
inline constexpr std::uint8_t kAccountingResponse = 5;

enum AccountingAttributeType : std::uint8_t {
  kNasIpAddress = 4,
  kNasIdentifier = 32,
  kAcctStatusType = 40,
  kAcctSessionTime = 46,
};

enum AcctStatusType : std::uint32_t {
  kAcctStart = 1,
  kAcctStop = 2,
};

// Ostra vendor attributes of an accounting request.
inline constexpr std::uint8_t kOstraImsi = 1;
inline constexpr std::uint8_t kOstraSessionId = 103;

// An Accounting-Request as read from a datagram. Views into the datagram, valid while it
// lives. Missing attributes give empty texts and 0.
struct AccountingRequestView {
  std::uint8_t identifier = 0;
  // The octets that were read: the packet up to Length, or up to the end of the datagram
  // when Length claims more than was received.
  RadiusBytes packet;
  std::array<std::uint8_t, kRadiusAuthenticatorLength> request_authenticator{};
  // Absent when missing or not 4 octets long.
  std::optional<std::uint32_t> status_type;
  std::uint32_t session_time = 0;
  std::string_view user_name;
  std::string_view calling_station_id;
  std::string_view called_station_id;
  // NAS-IP-Address (4 octets) wins over NAS-Identifier, which is only read without it.
  std::optional<std::array<std::uint8_t, 4>> nas_ip_address;
  std::string_view nas_identifier;
  std::string_view connect_time;     // Cisco h323-connect-time
  std::string_view disconnect_time;  // Cisco h323-disconnect-time
  std::string_view remote_address;   // Cisco h323-remote-address
  std::uint32_t disconnect_cause = 0;
  std::string_view imsi;
  // The session id the routing answer gave the gateway; absent when not sent.
  std::optional<std::string_view> session_id;
};

enum class AccountingDropReason {
  // 20 octets or fewer to read: `value` is the Length field, or the received count when
  // that is smaller.
  kTooShort,
  // Code other than Accounting-Request: `value` is the code.
  kNotHandled,
  // Length + default secret length + 1 exceeds 4096: dropped without a log line.
  kOversized,
};

struct AccountingDrop {
  AccountingDropReason reason;
  int value = 0;
};

std::expected<AccountingRequestView, AccountingDrop> ReadAccountingRequest(
    RadiusBytes datagram, std::size_t default_secret_length, std::uint32_t ostra_vendor_id);

// The session id text as a number: its leading decimal digits (0 without any).
std::uint32_t SessionIdNumber(std::string_view text);

// RFC 2866, section 3: the Request Authenticator is MD5 over Code, Identifier, Length,
// sixteen zero octets, the attributes and the secret. `packet` is the packet as read.
bool VerifyAccountingRequestAuthenticator(RadiusBytes packet, std::string_view secret);

// The call detail record line: connect time, disconnect time, duration, calling number,
// called number, remote address, user name, NAS, disconnect cause, IMSI, joined by ",".
std::string BuildCdrLine(const AccountingRequestView& request);

// The 20-octet Accounting-Response: Code 5, the request's Identifier, Length 20 and
// MD5(header with the request's authenticator, secret).
using AccountingResponse = std::array<std::uint8_t, kRadiusHeaderLength>;
AccountingResponse BuildAccountingResponse(std::uint8_t identifier,
                                           RadiusAuthenticator request_authenticator,
                                           std::string_view secret);

// An Accounting-Request with a correct Request Authenticator (tests and fuzz seeds):
// `attributes` is the attribute area as sent.
std::string BuildAccountingRequest(std::uint8_t identifier, std::string_view attributes,
                                   std::string_view secret);

}  // namespace cv::protocols
