#include <gtest/gtest.h>

#include "service/imnp/ImnpCheckValue.h"

namespace cv::imnp {
namespace {

TEST(ImnpCheckValue, KnownVectors) {
  const struct {
    std::string_view text;
    const char* check;
  } cases[] = {
      {"abc", "7FFFF2DF"},
      {"", "7FFF961B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImnpCheckText(c.text), c.check) << c.text;
  }
}

TEST(ImnpCheckValue, BytesCountAsSignedAndBit31IsClear) {
  // A byte above 127 subtracts from the sum; the two texts sum to the same value.
  EXPECT_EQ(ImnpCheckValue("\xff\x01"), ImnpCheckValue(""));
  for (std::string_view text : {"123,456,Cvn,7", "\x80\x80\x80", "zzzzzzzzzzzzzzzzzzzz"}) {
    EXPECT_EQ(ImnpCheckValue(text) & 0x80000000u, 0u) << text;
    EXPECT_EQ(ImnpCheckText(text).size(), 8u);
  }
}

}  // namespace
}  // namespace cv::imnp
