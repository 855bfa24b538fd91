#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cv::routing {

// One pending call decision. Held by shared ownership: the routing steps, the map of
// requests parked for iMNP and an answer in progress may all keep it. Each protocol
// sends its own answers.
class RoutingRequest {
 public:
  virtual ~RoutingRequest() = default;

  // Sends the redirect answer (RADIUS: Access-Accept; SIP: 302 with the header lines).
  virtual void answerRedirect(std::string_view target_address, std::string_view number,
                              std::string_view gateway_id, std::string_view label,
                              std::string_view carrier_text,
                              std::span<const std::string> header_lines) = 0;
  // Sends the reject answer.
  virtual void answerReject(int reason, std::string_view label) = 0;
  // "ip:port" of the requester, for log lines.
  virtual std::string peerAddress() const = 0;

  std::uint32_t session_id = 0;  // the session counter when the request was created
  std::string request_id;        // RADIUS: the identifier octet as decimal
  std::string user_name;
  std::string calling_number;
  std::string called_number;  // never changed by routing
  std::int64_t creation_time = 0;
  std::uint16_t imnp_id = 1;  // the iMNP server that was or would be asked
};

}  // namespace cv::routing
