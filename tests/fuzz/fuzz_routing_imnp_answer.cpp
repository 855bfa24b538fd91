// Feeds arbitrary bytes as an iMNP answer line to the routing service's line reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/routing/RoutingLookups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto answer = cv::routing::ParseImnpAnswerLine(line);
  if (answer) {
    // Touch every part so the sanitizers see any view that points outside the input.
    volatile std::size_t total = answer->request_number;
    for (char c : answer->routing_number) {
      total = total + static_cast<unsigned char>(c);
    }
  }
  return 0;
}
