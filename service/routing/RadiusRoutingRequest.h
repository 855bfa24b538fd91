#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <asio/ip/udp.hpp>

#include "app/CUdpSocket.h"
#include "service/protocols/RadiusAnswer.h"
#include "service/routing/RoutingRequest.h"

namespace cv::routing {

// What every RADIUS answer of one thread shares: the socket it leaves on, the buffer it is
// built in (reused, so no answer allocates) and the vendor id of the gateway system.
struct RadiusAnswerContext {
  app::CUdpSocket* socket = nullptr;
  protocols::RadiusAnswerBuffer buffer{};
  std::uint32_t ostra_vendor_id = 0;
};

// A routing request that arrived as a RADIUS Access-Request; answers with Access-Accept
// or Access-Reject to the source address.
class RadiusRoutingRequest final : public RoutingRequest {
 public:
  explicit RadiusRoutingRequest(RadiusAnswerContext& context) : context_(&context) {}

  void answerRedirect(std::string_view target_address, std::string_view number,
                      std::string_view gateway_id, std::string_view label,
                      std::string_view carrier_text,
                      std::span<const std::string> header_lines) override;
  void answerReject(int reason, std::string_view label) override;
  std::string peerAddress() const override;

  std::string source_ip;
  unsigned source_port = 0;
  asio::ip::udp::endpoint source;
  std::string secret;
  std::uint8_t identifier = 0;
  std::array<std::uint8_t, protocols::kRadiusAuthenticatorLength> request_authenticator{};
  bool add_gateway_id = false;    // AddGwIdToRadiusResponse
  bool emulator_support = false;  // EmulatorSupport

 private:
  void send(protocols::RadiusBytes packet);

  RadiusAnswerContext* context_;
};

}  // namespace cv::routing
