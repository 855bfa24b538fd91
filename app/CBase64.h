#pragma once

// Transfer encodings of mail texts. CBase64 is Base64 with the standard alphabet and
// padding (RFC 4648), used for the SMTP login's user name and password.

#include <string>
#include <string_view>

namespace cv::app {

class CMIMECode {
 public:
  virtual ~CMIMECode() = default;
  virtual std::string Encode(std::string_view data) const = 0;
};

class CBase64 final : public CMIMECode {
 public:
  std::string Encode(std::string_view data) const override;
};

}  // namespace cv::app
