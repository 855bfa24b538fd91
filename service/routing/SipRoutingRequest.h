#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "app/CUdpSocket.h"
#include "app/Log.h"
#include "service/protocols/SipAnswer.h"
#include "service/protocols/SipMessage.h"
#include "service/protocols/SipResponseCodes.h"
#include "service/protocols/SipTcpSocket.h"
#include "service/routing/RoutingRequest.h"

namespace cv::routing {

// What every SIP answer of the routing thread shares: the UDP socket, the code table, the
// answer layout settings, the server's own address and one buffer that every answer is
// built in (reused, so an answer allocates nothing once the buffer has grown). All of it
// is used on the routing thread only.
struct SipAnswerContext {
  app::CUdpSocket* udp_socket = nullptr;
  const protocols::SipResponseCodes* codes = nullptr;
  protocols::SipAnswerSettings answer{};
  std::string own_address;
  std::string buffer;
  app::Logger log = app::Logger();
  std::minstd_rand random{std::random_device{}()};  // new To tags
};

// A SIP message that arrived at the routing thread, kept as a private copy with its header
// values, and the routing request it may become. It answers on the transport it came by:
// UDP to the sender's address and port, TCP on its connection. The connection is held
// weakly: when the peer has left before a late answer, that answer is a logged send
// failure.
class SipRoutingRequest final : public RoutingRequest {
 public:
  SipRoutingRequest(SipAnswerContext& context, std::string_view bytes,
                    const asio::ip::udp::endpoint& peer);
  SipRoutingRequest(SipAnswerContext& context, std::string_view bytes,
                    const std::shared_ptr<protocols::SipTcpSocket>& connection);

  void answerRedirect(std::string_view target_address, std::string_view number,
                      std::string_view gateway_id, std::string_view label,
                      std::string_view carrier_text,
                      std::span<const std::string> header_lines) override;
  void answerReject(int reason, std::string_view label) override;
  std::string peerAddress() const override { return peer_address_; }

  const protocols::SipMessage& message() const { return message_; }
  const std::string& peerIp() const { return peer_ip_; }
  bool byTcp() const { return by_tcp_; }

  // The answers of the SIP layer itself, each with its log line.
  void answerKeepAlive();
  void answerOk();
  void answerMethodNotAllowed();
  void answerChallenge(std::string_view nonce, bool stale);
  void answerForbidden();
  void answerBadRequest(std::string_view reason_text);

  // Copied from the routing thread's settings when the message arrives.
  bool emulator_support = false;
  bool require_sip_authentication = false;
  bool require_ostra_sip_authentication = false;
  // Set by the SIP layer: the reject reason of its own refusal (0: none) and the customer
  // of the gateway-system Digest check (0: none).
  int sip_reject_reason = 0;
  std::uint32_t customer_id = 0;

 private:
  std::int32_t codeOf(int reason) const;
  void send();

  SipAnswerContext& context_;
  protocols::SipMessage message_;
  std::string peer_ip_;
  std::string peer_address_;  // "ip:port"
  asio::ip::udp::endpoint udp_peer_;
  std::weak_ptr<protocols::SipTcpSocket> connection_;
  bool by_tcp_ = false;
};

}  // namespace cv::routing
