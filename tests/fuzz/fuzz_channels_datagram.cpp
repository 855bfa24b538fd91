// Decodes arbitrary bytes as a channel-information datagram (with and without the proxy
// prefix) and walks every record and its classification.

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/channels/ChannelInfoDatagram.h"

namespace {
// The sums go into a volatile, so the decode and routing results count as used and the loop is not
// dropped as dead code.
volatile std::size_t sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cv::channels;
  // The same bytes are decoded twice, without and with the proxy prefix, and the flag is also
  // passed to routing.
  for (const bool proxy : {false, true}) {
    const DecodedChannelInfo decoded = DecodeChannelInfo(std::span(data, size), proxy);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < decoded.recordCount(); ++i) {
      // The header's message type chooses the view: channel reports are read as channel records,
      // every other type as statistic records.
      if (decoded.header.message_type == kChannelReport) {
        const ChannelRecordView record = decoded.channelRecord(i);
        sum +=
            static_cast<std::size_t>(RouteChannelRecord(record.technology, record.carrier, proxy));
        sum += static_cast<std::size_t>(SplitCarrier(record.carrier).sub_id) + record.free;
      } else {
        const StatisticRecordView record = decoded.statisticRecord(i);
        sum += static_cast<std::size_t>(
            RouteStatisticRecord(record.technology, record.carrier, proxy));
        sum += record.call_attempts + record.carrier.size();
      }
    }
    sink = sink + sum;
  }
  return 0;
}
