#pragma once

// The RADIUS intake of the routing service: reads an Access-Request, finds the source's
// secret, checks the Message-Authenticator, the Service-Type, the source and the password,
// and turns the packet into a routing request. Owned by the routing thread; reads the
// routing tables through IRoutingLookups only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/CUdpSocket.h"
#include "app/Log.h"
#include "app/LogFloodLimiter.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "service/routing/RadiusRoutingRequest.h"
#include "service/routing/RoutingLookups.h"

namespace cv::routing {

enum class IntakeVerdict {
  kDropped,           // not answered (unreadable, forged, or logged and dropped)
  kWrongServiceType,  // reject 1
  kSourceRejected,    // no secret while the whitelist is on: counted, not answered
  kWrongPassword,     // reject 2
  kAccepted,          // goes on to the routing
};

struct SRadiusIntake {
  IntakeVerdict verdict = IntakeVerdict::kDropped;
  std::shared_ptr<RadiusRoutingRequest> request;  // set unless dropped
  std::uint32_t customer_id = 0;                  // of the password check
};

class RadiusIntake {
 public:
  RadiusIntake(const app::SSettings& settings, RadiusAnswerContext& answers, const Clock& clock,
               const app::Logger& log);

  // `session_id` is the session counter's current value, which the request keeps until a
  // routed answer gives it its own.
  SRadiusIntake Read(const app::Datagram& datagram, const IRoutingLookups& data,
                     std::uint32_t session_id);

 private:
  // Writes a line about a dropped malformed or forged datagram, a few per second and source
  // at most, with the count of those suppressed before it.
  void LogMalformed(std::string_view source_ip, const std::string& line);

  const app::SSettings& settings_;
  RadiusAnswerContext& answers_;
  const Clock& clock_;
  const app::Logger& log_;
  app::LogFloodLimiter malformed_log_;
};

}  // namespace cv::routing
