#pragma once

// Digest access authentication (RFC 2617, MD5, qop "auth") of SIP INVITEs.
//
// Both checks hash the fixed method "INVITE" and qop "auth" whatever the request says, take
// the realm from the request and compare the response case-sensitively with the expected
// 32 lower-case hex digits. Whether the nonce is one this server issued is a separate
// question (SipNonces), asked once a response matched.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "service/protocols/OsipParser.h"

namespace cv::protocols {

// The Authorization values the checks use, dequoted once. Absent = std::nullopt.
struct SDigestValues {
  std::optional<std::string> username, realm, nonce, uri, nc, cnonce, response;
};

SDigestValues ReadDigestValues(const OsipAuthorization& parsed);

// Result of one check: whether the response matched, and (gateway-system check) the
// customer id of the entry that matched (0 otherwise).
struct SDigestMatch {
  bool matched = false;
  std::uint32_t customer_id = 0;
};

// Gives the password (plain check) or the password list (gateway-system check) of a user;
// empty = unknown user.
using PasswordLookup = std::function<std::string(std::string_view user)>;

SDigestMatch CheckPlainDigest(const SDigestValues& values, const PasswordLookup& password,
                              const app::Logger& log);

// Tries the entries of the user's password list in order; the first one whose expected
// response matches gives the customer id.
SDigestMatch CheckGatewaySystemDigest(const SDigestValues& values,
                                      const PasswordLookup& password_list, const app::Logger& log);

// One entry of a gateway-system password list ("password@customer;password@customer...").
struct SGatewayPassword {
  std::string_view password;
  std::uint32_t customer_id = 0;
  bool operator==(const SGatewayPassword&) const = default;
};

// The entries of a list in order, up to (not including) the first empty one: an empty
// entry ends the list. The last "@" of an entry splits password from customer id, so a
// password may hold "@"; an entry without "@", or with "@" only in front, is all password
// with customer id 0. The customer id is read as strtoul reads it: the decimal digits after
// leading blanks up to the first other character, 0 when there are none, the largest value
// when too large. The views point into `list`.
std::vector<SGatewayPassword> SplitGatewayPasswordList(std::string_view list);

}  // namespace cv::protocols
