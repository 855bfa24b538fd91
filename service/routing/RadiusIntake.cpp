/*
 * Reads one RADIUS datagram and runs its checks in a fixed order, filling an SRadiusIntake whose
 * verdict tells the caller how to go on. Unreadable packets, and packets whose
 * Message-Authenticator is wrong or missing while one is required, return kDropped with no
 * request. After that, the Service-Type, then the source whitelist, then the password decide the
 * verdict. Each of these returns the filled-in request, so it can still be answered or counted.
 * Log lines about malformed or forged datagrams pass through a per-source flood limiter.
 */
#include "service/routing/RadiusIntake.h"

#include <charconv>
#include <optional>

#include "service/protocols/RadiusPacket.h"
#include "service/protocols/RadiusPassword.h"

namespace cv::routing {

using protocols::AccessRequestView;
using protocols::MessageAuthenticatorCheck;

RadiusIntake::RadiusIntake(const app::SSettings& settings, RadiusAnswerContext& answers,
                           const Clock& clock, const app::Logger& log)
    : settings_(settings), answers_(answers), clock_(clock), log_(log) {}

SRadiusIntake RadiusIntake::Read(const app::Datagram& datagram, const IRoutingLookups& data,
                                 std::uint32_t session_id) {
  SRadiusIntake intake;
  const auto read =
      protocols::ReadAccessRequest(datagram.payload(), settings_.DefaultSecret.size());
  // Too-short datagrams are logged through the flood limiter before any request exists. Other read
  // errors are logged below, after the receive line, without the limiter.
  if (!read && read.error().reason == protocols::RadiusDropReason::kTooShort) {
    LogMalformed(datagram.sender.address().to_string(), protocols::RadiusDropLogText(read.error()));
    return intake;
  }
  // Built before the other read checks so the receive line can show the sender. It reaches the
  // caller only once the packet passes them.
  auto request = std::make_shared<RadiusRoutingRequest>(answers_);
  request->source = datagram.sender;
  request->source_ip = datagram.sender.address().to_string();
  request->source_port = datagram.sender.port();
  log_.logf("CRadiusSrvThread: Message received from [%s:%u]", request->source_ip.c_str(),
            request->source_port);
  if (!read) {
    // An empty drop text means the datagram is dropped without a line.
    if (const std::string text = protocols::RadiusDropLogText(read.error()); !text.empty()) {
      log_.log(text);
    }
    return intake;
  }
  const AccessRequestView& packet = *read;
  // A missing Service-Type is treated as 0, both in the log line and in the Login check.
  const int service_type = static_cast<int>(packet.service_type.value_or(0));
  {
    const app::SafeValue user(packet.user_name);
    const app::SafeValue calling(packet.calling_station_id);
    const app::SafeValue called(packet.called_station_id);
    log_.logf(
        "[DBG] AccessRequest (id: %d) received from: %s, user: %.*s, servicetype: %d, callid: "
        "%.*s, calledid: %.*s",
        static_cast<int>(packet.identifier), request->source_ip.c_str(), user.size(), user.data(),
        service_type, calling.size(), calling.data(), called.size(), called.data());
  }

  // The shared secret of the source; without one the default secret, and with the
  // whitelist on the source is refused below.
  bool source_rejected = false;
  // A known source supplies its own secret. An unknown source falls back to the default secret so
  // the authenticator and password can still be checked. It is marked for rejection only when
  // IpAddressWhitelist is nonzero.
  if (const auto secret = data.NasSecret(request->source_ip)) {
    request->secret = *secret;
  } else {
    request->secret = settings_.DefaultSecret;
    source_rejected = settings_.IpAddressWhitelist != 0;
  }

  // A request that carries a Message-Authenticator must carry the right one; with
  // RequireMessageAuthenticator every request must carry one.
  switch (protocols::CheckRequestMessageAuthenticator(packet.packet, request->secret)) {
    // The authenticator is checked before any verdict is set, so a packet that fails here is
    // neither counted nor answered.
    case MessageAuthenticatorCheck::kInvalid:
      LogMalformed(request->source_ip, protocols::BadMessageAuthenticatorLogText(
                                           request->source_ip, request->source_port));
      return intake;
    case MessageAuthenticatorCheck::kAbsent:
      if (settings_.RequireMessageAuthenticator != 0) {
        LogMalformed(request->source_ip, protocols::MissingMessageAuthenticatorLogText(
                                             request->source_ip, request->source_port));
        return intake;
      }
      break;
    case MessageAuthenticatorCheck::kValid:
      break;
  }

  request->session_id = session_id;
  // A RADIUS identifier is one octet, so at most three digits, e.g. 255; the buffer holds them and
  // end.ptr marks where they stop.
  char identifier[4];
  const auto end = std::to_chars(identifier, identifier + sizeof identifier,
                                 static_cast<int>(packet.identifier));
  request->request_id.assign(identifier, end.ptr);
  request->user_name = packet.user_name;
  request->calling_number = packet.calling_station_id;
  request->called_number = packet.called_station_id;
  request->creation_time = clock_.secondsSinceEpoch();
  request->identifier = packet.identifier;
  request->request_authenticator = packet.request_authenticator;
  request->add_gateway_id = settings_.AddGwIdToRadiusResponse != 0;
  request->emulator_support = settings_.EmulatorSupport != 0;
  // From here on every return carries the request, so the caller can answer or count the outcome.
  intake.request = std::move(request);
  RadiusRoutingRequest& accepted = *intake.request;

  // The Service-Type is checked before the source, so an unlisted source with a wrong service type
  // yields kWrongServiceType.
  if (service_type != static_cast<int>(protocols::kServiceTypeLogin)) {
    intake.verdict = IntakeVerdict::kWrongServiceType;
    return intake;
  }
  if (source_rejected) {
    intake.verdict = IntakeVerdict::kSourceRejected;
    return intake;
  }

  std::optional<std::uint32_t> customer_id;
  // A password is checked only when a User-Password is present and the user name is not empty.
  // Otherwise customer_id stays empty and the verdict is kWrongPassword.
  if (packet.user_password && !packet.user_name.empty()) {
    // With RequireOstraSipAuthentication set, the verifier's optional result becomes the customer
    // id. Otherwise a plain RADIUS password match yields customer id 0.
    if (settings_.RequireOstraSipAuthentication != 0) {
      customer_id = protocols::VerifyOstraPassword(data.OstraUserPassword(accepted.user_name),
                                                   *packet.user_password,
                                                   packet.request_authenticator, accepted.secret);
    } else if (protocols::VerifyRadiusPassword(data.UserPassword(accepted.user_name),
                                               *packet.user_password, packet.request_authenticator,
                                               accepted.secret)) {
      customer_id = 0;
    }
  }
  if (!customer_id) {
    intake.verdict = IntakeVerdict::kWrongPassword;
    return intake;
  }
  intake.customer_id = *customer_id;
  intake.verdict = IntakeVerdict::kAccepted;
  return intake;
}

void RadiusIntake::LogMalformed(std::string_view source_ip, const std::string& line) {
  // admit() decides from the source and the current time whether this line is written. It also
  // reports how many lines for that source were held back before it, and that count is logged
  // first, then the line.
  const auto verdict = malformed_log_.admit(source_ip, clock_.secondsSinceEpoch());
  if (!verdict.write) {
    return;
  }
  if (verdict.suppressed != 0) {
    log_.logf(
        "[ERR] CRadiusSrvThread: %llu further line(s) about dropped datagrams from [%.*s] "
        "suppressed",
        static_cast<unsigned long long>(verdict.suppressed), static_cast<int>(source_ip.size()),
        source_ip.data());
  }
  log_.log(line);
}

}  // namespace cv::routing
