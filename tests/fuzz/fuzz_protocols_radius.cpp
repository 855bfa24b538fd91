// The RADIUS reader and attribute walkers over arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <span>

#include "service/protocols/RadiusPacket.h"
#include "service/protocols/RadiusVendor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cv::protocols;
  const RadiusBytes datagram(data, size);
  // A failed read is still exercised, through its drop log text.
  const auto request = ReadAccessRequest(datagram, 5);
  if (request.has_value()) {
    (void)AccessRequestLogText(*request, "127.0.0.1");
    (void)CheckRequestMessageAuthenticator(request->packet, "mivok");
  } else {
    (void)RadiusDropLogText(request.error());
  }
  // The attribute list starts after the fixed header, so the walk runs only when at least one
  // octet follows it.
  if (size > kRadiusHeaderLength) {
    (void)FindRadiusAttribute(datagram.subspan(kRadiusHeaderLength), kCallingStationId);
  }
  (void)FindVendorAttribute(datagram, 30, "h323-disconnect-cause=", kCiscoVendorId);
  (void)FindVendorAttribute(datagram, 103, "", kDefaultOstraVendorId);
  (void)FindVendorAttribute(datagram, 1, "IMSI=", kDefaultOstraVendorId);
  return 0;
}
