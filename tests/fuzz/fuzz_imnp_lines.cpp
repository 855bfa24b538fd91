// Builds iMNP query and call-state lines from arbitrary fields and feeds arbitrary bytes,
// in pieces and repeated, to the client's receive line splitter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/imnp/ImnpMessages.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// A built line fits a message record and ends with its line feed.
void CheckBuilt(const std::optional<std::string>& line) {
  if (line && (line->size() > cv::imnp::kImnpMaxMessage || line->empty() || line->back() != '\n')) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cv::fuzz::FuzzInput input(data, size);
  const auto kind = static_cast<cv::routing::ImnpCallState>(input.octet() % 3);
  // Signed and scaled, so negative counts and counts beyond a record both come up.
  const int ignore_digits = static_cast<std::int8_t>(input.octet()) * 3;
  const int version = input.octet() % 5;
  const std::uint32_t request_number = input.uint32();
  const std::uint32_t duration = input.uint32();
  const std::size_t piece = 1 + input.octet() % 64;
  const int repeats = 1 + input.octet() % 64;
  const std::string_view called = input.text();
  const std::string_view calling = input.text();
  const std::string_view extra = input.text();

  CheckBuilt(cv::imnp::BuildImnpQuery(called, calling, request_number));
  CheckBuilt(cv::imnp::BuildImnpCallState({.kind = kind,
                                           .called_number = called,
                                           .calling_number = calling,
                                           .request_number = request_number,
                                           .duration = duration,
                                           .extra = extra,
                                           .ignore_digits_length = ignore_digits,
                                           .pelta_protocol_version = version}));

  const auto rest = input.rest();
  const std::string_view stream(reinterpret_cast<const char*>(rest.data()), rest.size());
  cv::imnp::ImnpLineBuffer buffer;
  const auto sink = [](std::string_view line) {
    // One complete line: its only line feed is its last byte.
    if (line.empty() || line.find('\n') != line.size() - 1) {
      std::abort();
    }
  };
  for (int round = 0; round < repeats; ++round) {
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      buffer.append(stream.substr(at, piece), sink);
      const std::string& remainder = buffer.remainder();
      if (remainder.size() > cv::imnp::ImnpLineBuffer::kMaxRemainder ||
          remainder.find('\n') != std::string::npos ||
          (!remainder.empty() && (remainder.back() == ' ' || remainder.back() == '\r'))) {
        std::abort();
      }
    }
  }
  return 0;
}
