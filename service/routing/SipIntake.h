#pragma once

// The SIP layer of the routing service: answers what needs no routing (keep-alive,
// REGISTER, CANCEL, other methods), authenticates INVITEs by Digest with nonces of its own,
// and reads the routing fields of an INVITE that passed. Owned by the routing thread; reads
// the user tables through IRoutingLookups only.

#include <chrono>

#include "app/Log.h"
#include "platform/Clock.h"
#include "service/protocols/SipNonces.h"
#include "service/routing/RoutingLookups.h"
#include "service/routing/SipRoutingRequest.h"

namespace cv::routing {

class SipIntake {
 public:
  SipIntake(const Clock& clock, std::chrono::seconds nonce_lifetime, const app::Logger& log);

  // True when the message is an INVITE that passed authentication and has its request id,
  // called number and user name; the routing thread then routes it. False when the SIP
  // layer has answered (or sends nothing); the request's sip_reject_reason then tells
  // whether that refusal counts as a reject.
  bool Parse(SipRoutingRequest& request, const IRoutingLookups& data);

 private:
  // Both Digest checks as the request's flags ask, then the nonce. False after answering.
  bool Authenticate(SipRoutingRequest& request, std::string_view authorization,
                    const IRoutingLookups& data);
  // The routing fields of an authenticated INVITE. False after answering.
  bool ReadFields(SipRoutingRequest& request, bool has_authorization);

  const Clock& clock_;
  const app::Logger& log_;
  protocols::SipNonces nonces_;
  std::string digest_user_;  // the Digest user name of the message in hand
};

}  // namespace cv::routing
