// Splits a fuzz input into the fields of a call: a few fixed octets, then texts, each led by
// its length octet. An empty text is a null view, as a default-made field is on the server.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cv::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t octet() {
    if (rest_.empty()) {
      return 0;
    }
    const std::uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }

  std::uint32_t uint32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | octet();
    }
    return value;
  }

  std::array<std::uint8_t, 16> authenticator() {
    std::array<std::uint8_t, 16> value{};
    for (auto& octet_value : value) {
      octet_value = octet();
    }
    return value;
  }

  std::string_view text() {
    const std::size_t wanted = octet();
    const std::size_t length = std::min(wanted, rest_.size());
    if (length == 0) {
      return {};
    }
    const std::string_view value(reinterpret_cast<const char*>(rest_.data()), length);
    rest_ = rest_.subspan(length);
    return value;
  }

  // Whatever is left, as octets.
  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace cv::fuzz
