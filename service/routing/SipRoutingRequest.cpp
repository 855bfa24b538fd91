/*
 * Builds every SIP answer for one request in the context's shared buffer and sends it back on the
 * transport the message came by. Each answer method maps its reject reason to a status code
 * through codeOf and writes the answer with a protocols writer. The refusals also record
 * sip_reject_reason and log a line. All of them end in send, which delivers the buffer and empties
 * it for the next answer. The TCP connection is held weakly, so an answer to a peer that has gone
 * becomes a logged send error.
 */
#include "service/routing/SipRoutingRequest.h"

#include "service/routing/RejectReasons.h"

namespace cv::routing {
namespace {

std::string AddressText(const std::string& ip, unsigned short port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

// UDP: answers go to this endpoint through the context's socket, and connection_ stays empty.
SipRoutingRequest::SipRoutingRequest(SipAnswerContext& context, std::string_view bytes,
                                     const asio::ip::udp::endpoint& peer)
    : context_(context),
      message_(bytes),
      peer_ip_(peer.address().to_string()),
      peer_address_(AddressText(peer_ip_, peer.port())),
      udp_peer_(peer) {}

// TCP: udp_peer_ stays default-constructed, and answers go through the connection while it lives.
SipRoutingRequest::SipRoutingRequest(SipAnswerContext& context, std::string_view bytes,
                                     const std::shared_ptr<protocols::SipTcpSocket>& connection)
    : context_(context),
      message_(bytes),
      peer_ip_(connection->peer().address().to_string()),
      peer_address_(AddressText(peer_ip_, connection->peer().port())),
      connection_(connection),
      by_tcp_(true) {}

std::int32_t SipRoutingRequest::codeOf(int reason) const {
  // With no code table set, every reason answers with 500.
  return context_.codes != nullptr ? context_.codes->code(reason) : 500;
}

void SipRoutingRequest::answerRedirect(std::string_view target_address, std::string_view number,
                                       std::string_view gateway_id, std::string_view label,
                                       std::string_view carrier_text,
                                       std::span<const std::string> header_lines) {
  protocols::WriteSipRedirect(context_.buffer, context_.answer, message_.headers(),
                              codeOf(kRedirect), codeOf(kLoopDetected), context_.own_address,
                              {.target_address = target_address,
                               .number = number,
                               .gateway_id = gateway_id,
                               .label = label,
                               .carrier_text = carrier_text,
                               .header_lines = header_lines,
                               .emulator_support = emulator_support});
  send();
}

void SipRoutingRequest::answerReject(int reason, std::string_view label) {
  protocols::WriteSipReject(context_.buffer, context_.answer, message_.headers(), codeOf(reason),
                            label);
  send();
}

void SipRoutingRequest::answerKeepAlive() {
  // A keep-alive is answered with a bare CRLF, with no status line and no headers.
  context_.buffer.assign("\r\n");
  send();
}

void SipRoutingRequest::answerOk() {
  // Unlike the refusals, OK and the challenge leave sip_reject_reason unchanged, so they are not
  // counted as rejects.
  protocols::WriteSipOk(context_.buffer, context_.answer, message_.headers(), codeOf(kOK));
  send();
}

void SipRoutingRequest::answerMethodNotAllowed() {
  // Set before sending so the caller can see that this refusal counts as a reject.
  sip_reject_reason = kUnknownRequest;
  protocols::WriteSipAnswer(context_.buffer, context_.answer, message_.headers(),
                            codeOf(kUnknownRequest));
  context_.log.logf("[ERR] Sending SIP 405 Method Not Allowed to %s", peer_address_.c_str());
  send();
}

void SipRoutingRequest::answerChallenge(std::string_view nonce, bool stale) {
  protocols::WriteSipChallenge(context_.buffer, context_.answer, message_.headers(),
                               codeOf(kUnauthorized), nonce, context_.own_address, stale);
  context_.log.logf("[DBG] Sending SIP 401 Unauthorized to %s", peer_address_.c_str());
  send();
}

void SipRoutingRequest::answerForbidden() {
  sip_reject_reason = kWrongUserPassword;
  protocols::WriteSipAnswer(context_.buffer, context_.answer, message_.headers(),
                            codeOf(kWrongUserPassword));
  context_.log.logf("[ERR] Sending SIP 403 Forbidden to %s. Reason: Wrong credentials",
                    peer_address_.c_str());
  send();
}

void SipRoutingRequest::answerBadRequest(std::string_view reason_text) {
  // The reason text goes only into the log line; the answer itself carries just the code.
  sip_reject_reason = kBadRequest;
  const std::int32_t code = codeOf(kBadRequest);
  protocols::WriteSipAnswer(context_.buffer, context_.answer, message_.headers(), code);
  context_.log.logf("[ERR] Sending SIP %d to %s. Reason: %.*s", static_cast<int>(code),
                    peer_address_.c_str(), static_cast<int>(reason_text.size()),
                    reason_text.data());
  send();
}

void SipRoutingRequest::send() {
  std::error_code error;
  if (by_tcp_) {
    // A connection closed before the answer turns into not_connected, which is logged below.
    const auto connection = connection_.lock();
    error = connection ? connection->send(context_.buffer)
                       : std::make_error_code(std::errc::not_connected);
  } else if (context_.udp_socket != nullptr) {
    error = context_.udp_socket->sendTo(context_.buffer, udp_peer_);
  } else {
    error = std::make_error_code(std::errc::not_connected);
  }
  if (error) {
    context_.log.log("[ERR] SipRoutingRequest::answerReject, error sending response");
  }
  // Cleared whether or not the send worked, so the next answer starts empty. clear keeps the grown
  // capacity.
  context_.buffer.clear();
}

}  // namespace cv::routing
