// Runs arbitrary bytes through the SIP layer of the routing thread (the libosip2 parsers of
// From, To, Call-ID and Authorization, both Digest checks, the answers). The first octet
// sets the two authentication switches. An INVITE the layer lets through must carry its
// request id, called number and user name; a refusal must name a reason the code table
// knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Clock.h"
#include "service/routing/RejectReasons.h"
#include "service/routing/SipIntake.h"

namespace {

using namespace cv::routing;

// Every user has a password and a gateway-system list; nothing else is known.
class FuzzLookups final : public IRoutingLookups {
 public:
  std::optional<std::string_view> NasSecret(std::string_view) const override { return {}; }
  std::string_view UserPassword(std::string_view) const override { return "pw"; }
  std::string_view OstraUserPassword(std::string_view) const override { return "a@1;b@x@2;;c"; }
  std::optional<std::uint16_t> ImnpId(std::string_view) const override { return {}; }
  bool CheckCalledNumber(std::string_view, int, std::string&, GroupMap&, int&) const override {
    return false;
  }
  bool Carriers(std::string_view, std::string_view,
                std::vector<SCarrierPrefixInfo>&) const override {
    return false;
  }
  SImnpResult ProcessiMNPResponse(std::string_view) const override { return {}; }
  bool IsBlocked(std::string_view) const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static cv::ManualClock clock;
  static cv::app::LogQueue queue;
  static const cv::app::Logger log(queue);
  static SipAnswerContext context;  // no socket: every answer is a logged send failure
  static SipIntake intake(clock, std::chrono::seconds(300), log);
  static const FuzzLookups lookups;
  context.log = log;

  const std::uint8_t flags = size > 0 ? data[0] : 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                               size > 0 ? size - 1 : 0);
  SipRoutingRequest request(context, bytes, asio::ip::udp::endpoint());
  request.require_sip_authentication = (flags & 1) != 0;
  request.require_ostra_sip_authentication = (flags & 2) != 0;
  if (intake.Parse(request, lookups)) {
    if (request.request_id.empty() || request.called_number.empty() || request.user_name.empty() ||
        request.sip_reject_reason != 0) {
      std::abort();
    }
  } else if (request.sip_reject_reason != 0 && request.sip_reject_reason != kWrongUserPassword &&
             request.sip_reject_reason != kUnknownRequest &&
             request.sip_reject_reason != kBadRequest) {
    std::abort();
  }
  std::vector<cv::app::LogEntry> lines;
  queue.takeAll(lines);  // keeps the queue small over a long run
  return 0;
}
