#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "service/protocols/RadiusPacket.h"

namespace cv::protocols {

// User-Password checks (RFC 2865, section 5.2). The received password is never decrypted:
// the stored password is hidden with the request's secret and Request Authenticator and the
// hidden forms are compared. The database lookups stay with the caller.

// Octets of a hidden password: its length rounded up to a multiple of 16 (0 stays 0).
constexpr std::size_t HiddenPasswordLength(std::size_t password_length) {
  return (password_length + 15) / 16 * 16;
}

// Hides `password`, zero-padded to a multiple of 16 octets: c(i) = p(i) XOR MD5(secret ||
// c(i-1)), c(0) = the Request Authenticator.
// Writes the hidden form into `out`, which holds at least HiddenPasswordLength octets; gives
// the number of octets written.
std::size_t HideRadiusPasswordInto(std::span<std::uint8_t> out, std::string_view password,
                                   RadiusAuthenticator request_authenticator,
                                   std::string_view secret);
std::vector<std::uint8_t> HideRadiusPassword(std::string_view password,
                                             RadiusAuthenticator request_authenticator,
                                             std::string_view secret);

// True when `stored_password` is not empty and the received User-Password begins with its
// hidden form (the received value may be longer; shorter fails).
bool VerifyRadiusPassword(std::string_view stored_password, RadiusBytes received,
                          RadiusAuthenticator request_authenticator, std::string_view secret);

// Checks the received User-Password against a list "password@customer;password@customer"
// as the gateway system's database gives it. Entries are tried in order; an empty entry
// ends the check with failure. An entry is split at its last at sign (the customer id is
// the unsigned decimal after it); an entry without one, or whose only at sign is its first
// character, is all password with customer id 0. Gives the customer id of the first
// matching entry.
std::optional<std::uint32_t> VerifyOstraPassword(std::string_view password_list,
                                                 RadiusBytes received,
                                                 RadiusAuthenticator request_authenticator,
                                                 std::string_view secret);

}  // namespace cv::protocols
