/*
 * Turns one incoming SIP message into either a routable request or an answer sent by the SIP layer
 * itself. Parse handles keep-alives and every method but INVITE on the spot. An INVITE then passes
 * through Authenticate when it carries an Authorization header, or is challenged when a flag
 * demands one. ReadFields finally fills in the numbers, request id and user name. digest_user_
 * carries the Digest user from Authenticate to ReadFields within one Parse call. Nonces are issued
 * and checked by nonces_, using the clock and lifetime given at construction.
 */
#include "service/routing/SipIntake.h"

#include <exception>

#include "service/protocols/OsipParser.h"
#include "service/protocols/SipDigest.h"

namespace cv::routing {
namespace {

using protocols::SipMethod;

// The user part of a From or To URI; when it has none, the display name without quotes.
std::string NumberOf(const osip_from_t& address) {
  // The URI's user part wins: "Alice" <sip:4930123@host> gives "4930123". A URI with an empty or
  // absent user part falls back to the display name, unquoted.
  if (address.url != nullptr && address.url->username != nullptr &&
      address.url->username[0] != '\0') {
    return address.url->username;
  }
  return protocols::osipDequoted(address.displayname);
}

}  // namespace

SipIntake::SipIntake(const Clock& clock, std::chrono::seconds nonce_lifetime,
                     const app::Logger& log)
    : clock_(clock), log_(log), nonces_(clock, nonce_lifetime) {}

bool SipIntake::Parse(SipRoutingRequest& request, const IRoutingLookups& data) {
  // Cleared first so that a Digest user from an earlier message can never reach ReadFields for
  // this one.
  digest_user_.clear();
  const protocols::SipMessage& message = request.message();
  if (message.keepAlive()) {
    request.answerKeepAlive();
    return false;
  }
  switch (message.method()) {
    case SipMethod::kOther:
      request.answerMethodNotAllowed();
      return false;
    // REGISTER and CANCEL get a plain OK and are not routed; ACK gets no answer at all.
    case SipMethod::kRegister:
    case SipMethod::kCancel:
      request.answerOk();
      return false;
    case SipMethod::kAck:
      return false;
    case SipMethod::kInvite:
      break;
  }
  const auto& authorization = message.headers().authorization;
  try {
    // An INVITE without Authorization is challenged only when a flag asks for it. Otherwise it
    // goes on unauthenticated and ReadFields names it "<anonymous>".
    if (!authorization) {
      if (request.require_sip_authentication || request.require_ostra_sip_authentication) {
        request.answerChallenge(nonces_.issue(), false);
        return false;
      }
    } else if (!Authenticate(request, *authorization, data)) {
      return false;
    }
    return ReadFields(request, authorization.has_value());
  } catch (const std::exception& error) {
    // A header the parser cannot read: logged, not answered.
    log_.log(error.what());
    return false;
  }
}

bool SipIntake::Authenticate(SipRoutingRequest& request, std::string_view authorization,
                             const IRoutingLookups& data) {
  protocols::OsipAuthorization parsed;
  // The parser reads up to a NUL, so it depends on the copy kept by SipMessage being
  // NUL-terminated.
  parsed.parse(authorization.data());  // the view ends at a NUL in the message copy
  const protocols::SDigestValues values = protocols::ReadDigestValues(parsed);

  bool matched = false;
  // Reset so that only a gateway-system match on this message can set the customer.
  request.customer_id = 0;
  if (request.require_ostra_sip_authentication) {
    const auto match = protocols::CheckGatewaySystemDigest(
        values,
        [&data](std::string_view user) { return std::string(data.OstraUserPassword(user)); }, log_);
    if (match.matched) {
      matched = true;
      request.customer_id = match.customer_id;
    }
  }
  // The plain check runs whether or not the gateway-system check matched, and either match is
  // enough. Only the gateway-system match supplies a customer id.
  if (protocols::CheckPlainDigest(
          values, [&data](std::string_view user) { return std::string(data.UserPassword(user)); },
          log_)
          .matched) {
    matched = true;
  }
  if (!matched) {
    request.answerForbidden();
    return false;
  }
  // The response is right; it must also answer a nonce of ours, in time, and only once.
  switch (nonces_.accept(*values.nonce, *values.nc)) {
    case protocols::SipNonces::Verdict::kFresh:
      digest_user_ = *values.username;
      return true;
    case protocols::SipNonces::Verdict::kStale:
      // Stale is set so the client may retry with the new nonce rather than treat the refusal as
      // bad credentials, as Digest's stale flag means.
      request.answerChallenge(nonces_.issue(), true);
      return false;
    case protocols::SipNonces::Verdict::kUnknown:
      log_.logf("[ERR] SIP nonce from %s was not issued by this server",
                request.peerAddress().c_str());
      break;
    case protocols::SipNonces::Verdict::kReplayed:
      log_.logf("[ERR] SIP nonce count %s from %s was used before", values.nc->c_str(),
                request.peerAddress().c_str());
      break;
  }
  // Cleared again because a gateway-system match may have set it before the nonce was refused.
  request.customer_id = 0;
  request.answerForbidden();
  return false;
}

bool SipIntake::ReadFields(SipRoutingRequest& request, bool has_authorization) {
  const protocols::SipHeaders& headers = request.message().headers();
  const auto value = [](const std::optional<std::string_view>& header) {
    return header ? header->data() : nullptr;  // each view ends at a NUL in the copy
  };
  protocols::OsipFrom from;
  from.parse(value(headers.from));
  request.calling_number = NumberOf(*from.get());

  protocols::OsipTo to;
  to.parse(value(headers.to));
  request.called_number = NumberOf(*to.get());
  // Only the called number is required; an empty calling number is passed on as it is.
  if (request.called_number.empty()) {
    request.answerBadRequest("DAD missing");
    return false;
  }

  protocols::OsipCallId call_id;
  call_id.parse(value(headers.call_id));
  const char* number = osip_call_id_get_number(call_id.get());
  if (number == nullptr || number[0] == '\0') {
    request.answerBadRequest("Call-ID missing");
    return false;
  }
  request.request_id = number;

  // A present header means Authenticate returned true, which happens only on a fresh nonce, where
  // digest_user_ is set. This test therefore catches a missing header when one is required, and an
  // empty Digest user name.
  if (request.require_sip_authentication || has_authorization) {
    if (!has_authorization || digest_user_.empty()) {
      request.answerBadRequest("Username missing");
      return false;
    }
    request.user_name = digest_user_;
  } else {
    request.user_name = "<anonymous>";
  }
  request.creation_time = clock_.secondsSinceEpoch();
  return true;
}

}  // namespace cv::routing
