// The Accounting-Request reader, the CDR line and the authenticator check over arbitrary
// datagrams.
#include <cstddef>
#include <cstdint>

#include "service/protocols/AccountingRequest.h"
#include "service/protocols/RadiusVendor.h"

// Returns 0 whatever happens; only crashes and sanitizer reports count as findings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cv::protocols;
  // The read takes 5 and the default vendor id; only a request that reads successfully drives the
  // CDR, authenticator, session and response calls below.
  const auto request = ReadAccountingRequest(RadiusBytes(data, size), 5, kDefaultOstraVendorId);
  if (request.has_value()) {
    (void)BuildCdrLine(*request);
    (void)VerifyAccountingRequestAuthenticator(request->packet, "mivok");
    if (request->session_id) {
      (void)SessionIdNumber(*request->session_id);
    }
    (void)BuildAccountingResponse(request->identifier, request->request_authenticator, "mivok");
  }
  return 0;
}
