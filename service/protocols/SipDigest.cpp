/*
 * Checks the Digest response of a SIP INVITE. ReadDigestValues dequotes the parsed Authorization
 * fields once. CheckPlainDigest or CheckGatewaySystemDigest then looks up the user's secret,
 * builds HA1 from username, realm and password, and lets ResponseMatches derive the expected
 * response and compare it. Both checks need username and realm before any lookup, and treat an
 * empty lookup result as an unknown user, which is logged. The gateway-system check splits the
 * looked-up list into password@customer entries and tries them in order, so the first matching
 * entry supplies the customer id.
 */
#include "service/protocols/SipDigest.h"

#include <openssl/crypto.h>

#include <limits>

#include "service/protocols/MD5Checksum.h"

namespace cv::protocols {
namespace {

std::optional<std::string> Dequoted(const char* value) {
  // A null getter result means the parameter was absent; it becomes nullopt so that Present can
  // log it by name.
  if (value == nullptr) {
    return std::nullopt;
  }
  return osipDequoted(value);
}

// Logs the message of a missing value; true when it is there.
bool Present(const std::optional<std::string>& value, std::string_view name,
             const app::Logger& log) {
  if (value) {
    return true;
  }
  log.logf("[ERR] SIP parse error of authentication header: %.*s not specified",
           static_cast<int>(name.size()), name.data());
  return false;
}

// Username and realm: needed before any password is looked up.
bool HasUserAndRealm(const SDigestValues& values, const app::Logger& log) {
  // Short-circuits: the realm is only checked, and logged, when the username is there, so at most
  // one missing value is logged.
  return Present(values.username, "username", log) && Present(values.realm, "realm", log);
}

void LogUnknownUser(std::string_view user, const app::Logger& log) {
  const app::SafeValue safe(user);
  log.logf("[DBG] Cannot authenticate SIP user %.*s. User does not exist", safe.size(),
           safe.data());
}

// HA1 = MD5(username ":" realm ":" password) in hex; callers have already checked username and
// realm, so the dereferences hold.
std::string Ha1(const SDigestValues& values, std::string_view password) {
  CMD5Checksum md5;
  md5.update(*values.username);
  md5.update(":");
  md5.update(*values.realm);
  md5.update(":");
  md5.update(password);
  return md5.finalHex();
}

// The rest of the check after HA1: every value the expected response needs must be there
// (the first missing one is logged), and the response must equal it byte for byte. The
// comparison takes the same time wherever the first difference lies, so timing cannot
// reveal a valid response piece by piece.
bool ResponseMatches(const SDigestValues& values, std::string_view ha1, const app::Logger& log) {
  if (!Present(values.uri, "uri", log) || !Present(values.nonce, "nonce", log) ||
      !Present(values.nc, "nonce_count", log) || !Present(values.cnonce, "cnonce", log) ||
      !Present(values.response, "response", log)) {
    return false;
  }
  CMD5Checksum ha2;
  // HA2 hashes the fixed method "INVITE" with the request's uri, whatever method the request
  // carried.
  ha2.update("INVITE:");
  ha2.update(*values.uri);
  CMD5Checksum expected;
  expected.update(ha1);
  expected.update(":");
  expected.update(*values.nonce);
  expected.update(":");
  expected.update(*values.nc);
  expected.update(":");
  expected.update(*values.cnonce);
  // qop is fixed to "auth", so the expected value is MD5(HA1:nonce:nc:cnonce:auth:HA2).
  expected.update(":auth:");
  expected.update(ha2.finalHex());
  const std::string want = expected.finalHex();
  const std::string& got = *values.response;
  // The size check comes first because CRYPTO_memcmp compares a fixed length. An upper-case hex
  // response has the right length but different bytes, so it fails.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Skips leading blanks and reads decimal digits up to the first other character. For example, "
// 42x" gives 42, "" and "x1" give 0, and "9999999999" gives the uint32 maximum.
std::uint32_t CustomerId(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after every digit, so the value stays below ten times the uint32 maximum and the
    // uint64 never overflows.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::numeric_limits<std::uint32_t>::max();
    }
  }
  return static_cast<std::uint32_t>(value);
}

SGatewayPassword SplitEntry(std::string_view entry) {
  // The last "@" splits the entry, so "pa@ss@17" gives password "pa@ss" and id 17, while "@5" (at
  // == 0) is all password with id 0.
  const std::size_t at = entry.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    return {.password = entry};
  }
  return {.password = entry.substr(0, at), .customer_id = CustomerId(entry.substr(at + 1))};
}

}  // namespace

SDigestValues ReadDigestValues(const OsipAuthorization& parsed) {
  osip_authorization_t* header = parsed.get();
  if (header == nullptr) {
    // A null header leaves every value absent, so either check stops at HasUserAndRealm.
    return {};
  }
  return {.username = Dequoted(osip_authorization_get_username(header)),
          .realm = Dequoted(osip_authorization_get_realm(header)),
          .nonce = Dequoted(osip_authorization_get_nonce(header)),
          .uri = Dequoted(osip_authorization_get_uri(header)),
          .nc = Dequoted(osip_authorization_get_nonce_count(header)),
          .cnonce = Dequoted(osip_authorization_get_cnonce(header)),
          .response = Dequoted(osip_authorization_get_response(header))};
}

SDigestMatch CheckPlainDigest(const SDigestValues& values, const PasswordLookup& password,
                              const app::Logger& log) {
  if (!HasUserAndRealm(values, log)) {
    return {};
  }
  const std::string secret = password(*values.username);
  if (secret.empty()) {
    LogUnknownUser(*values.username, log);
    return {};
  }
  return {.matched = ResponseMatches(values, Ha1(values, secret), log)};
}

SDigestMatch CheckGatewaySystemDigest(const SDigestValues& values,
                                      const PasswordLookup& password_list, const app::Logger& log) {
  if (!HasUserAndRealm(values, log)) {
    return {};
  }
  const std::string list = password_list(*values.username);
  if (list.empty()) {
    LogUnknownUser(*values.username, log);
    return {};
  }
  // The entries are views into `list`, which lives until the function returns, so they stay valid
  // for the whole loop.
  for (const SGatewayPassword& entry : SplitGatewayPasswordList(list)) {
    if (ResponseMatches(values, Ha1(values, entry.password), log)) {
      return {.matched = true, .customer_id = entry.customer_id};
    }
  }
  // No entry matched: matched false and customer id 0.
  return {};
}

std::vector<SGatewayPassword> SplitGatewayPasswordList(std::string_view list) {
  std::vector<SGatewayPassword> entries;
  while (!list.empty()) {
    const std::size_t end = list.find(';');
    const std::string_view entry = list.substr(0, end);
    // Without a ";" the rest is one entry and the whole list is consumed.
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (entry.empty()) {
      // An empty entry ends the list. So "a@1;;b@2" yields only the "a" entry, a leading ";"
      // yields nothing, and a trailing ";" adds nothing.
      break;
    }
    entries.push_back(SplitEntry(entry));
  }
  return entries;
}

}  // namespace cv::protocols
