#include "service/routing/RadiusRoutingRequest.h"

#include "platform/Beeper.h"

namespace cv::routing {

void RadiusRoutingRequest::answerRedirect(std::string_view target_address, std::string_view number,
                                          std::string_view gateway_id, std::string_view label,
                                          std::string_view carrier_text,
                                          std::span<const std::string> /*header_lines*/) {
  // Header lines are SIP's; RADIUS has no place for them.
  send(protocols::BuildAccessAccept(
      context_->buffer,
      {.identifier = identifier, .request_authenticator = request_authenticator, .secret = secret},
      {.target_address = target_address,
       .number = number,
       .gateway_id = gateway_id,
       .label = label,
       .carrier_text = carrier_text,
       .session_id = session_id,
       .add_gateway_id = add_gateway_id,
       .emulator_support = emulator_support,
       .ostra_vendor_id = context_->ostra_vendor_id}));
}

void RadiusRoutingRequest::answerReject(int /*reason*/, std::string_view label) {
  // Only the label travels; the reason number stays in the logs and counters.
  send(protocols::BuildAccessReject(
      context_->buffer,
      {.identifier = identifier, .request_authenticator = request_authenticator, .secret = secret},
      label, context_->ostra_vendor_id));
}

std::string RadiusRoutingRequest::peerAddress() const {
  return source_ip + ":" + std::to_string(source_port);
}

void RadiusRoutingRequest::send(protocols::RadiusBytes packet) {
  if (context_->socket == nullptr || context_->socket->sendTo(packet, source)) {
    Beep();  // not answered again; the gateway's retry asks anew
  }
}

}  // namespace cv::routing
