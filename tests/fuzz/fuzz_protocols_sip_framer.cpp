// Cuts arbitrary bytes into SIP frames: fed whole, in three pieces and byte by byte, the
// stream must give the same frames and the same end; no message frame exceeds the limit,
// every keep-alive is one or two CRLFs, and the buffer stays within the limit plus one read.
//
// Input: one octet for the limit, two for the cut points, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "service/protocols/SipStreamFramer.h"

namespace {

using namespace cv::protocols;

struct Frame {
  SipTcpFrame kind;
  std::string bytes;
};

struct Outcome {
  std::vector<Frame> frames;
  SipStreamStatus last = SipStreamStatus::kNeedMore;
};

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void Drain(SipStreamFramer& framer, std::size_t limit, Outcome& outcome) {
  for (;;) {
    const SipStreamResult result = framer.next();
    outcome.last = result.status;
    if (result.status != SipStreamStatus::kFrame) {
      return;
    }
    if (result.kind == SipTcpFrame::kKeepAlive) {
      Check(result.bytes == "\r\n" || result.bytes == "\r\n\r\n");
    } else {
      Check(!result.bytes.empty() && result.bytes.size() <= limit);
    }
    outcome.frames.push_back({result.kind, std::string(result.bytes)});
  }
}

// Reads the stream as a socket does, in pieces cut at the given offsets.
Outcome Read(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t limit,
             std::size_t read_space) {
  SipStreamFramer framer(limit);
  Outcome outcome;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    while (from < cut) {
      const auto space = framer.prepare(read_space);
      Check(space.size() >= read_space);
      if (outcome.last == SipStreamStatus::kNeedMore) {
        Check(space.size() + framer.buffered() <= limit + read_space);
      }
      const std::size_t count = std::min(space.size(), cut - from);
      stream.copy(space.data(), count, from);
      framer.commit(count);
      from += count;
      Drain(framer, limit, outcome);
    }
  }
  return outcome;
}

bool Same(const Outcome& a, const Outcome& b) {
  if (a.last != b.last || a.frames.size() != b.frames.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    // A keep-alive split after its first CRLF is reported by that half.
    if (a.frames[i].kind != b.frames[i].kind ||
        (a.frames[i].kind != SipTcpFrame::kKeepAlive && a.frames[i].bytes != b.frames[i].bytes)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cv::fuzz::FuzzInput input(data, size);
  const std::size_t limit = 8 + std::size_t{input.octet()} * 4;
  const std::size_t first_cut = input.octet();
  const std::size_t second_cut = input.octet();
  const auto rest = input.rest();
  const std::string_view stream(reinterpret_cast<const char*>(rest.data()), rest.size());

  const Outcome whole = Read(stream, {stream.size()}, limit, stream.size() + 1);
  std::vector<std::size_t> cuts = {first_cut * stream.size() / 256,
                                   second_cut * stream.size() / 256, stream.size()};
  std::sort(cuts.begin(), cuts.end());
  Check(Same(whole, Read(stream, cuts, limit, 1 + first_cut % 64)));
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
    every_byte.push_back(cut);
  }
  Check(Same(whole, Read(stream, every_byte, limit, 1)));
  return 0;
}
