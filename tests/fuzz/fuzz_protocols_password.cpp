// The User-Password checks with arbitrary stored lists and received octets; a password
// hidden with the same secret and authenticator must always check out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "service/protocols/RadiusPassword.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cv::protocols;
  cv::fuzz::FuzzInput input(data, size);
  const auto authenticator = input.authenticator();
  const std::string_view secret = input.text();
  const std::string_view stored = input.text();
  const std::string_view password_list = input.text();
  const auto received = input.rest();

  (void)VerifyRadiusPassword(stored, received, authenticator, secret);
  (void)VerifyOstraPassword(password_list, received, authenticator, secret);

  const std::vector<std::uint8_t> hidden = HideRadiusPassword(stored, authenticator, secret);
  if (hidden.size() != HiddenPasswordLength(stored.size()) ||
      VerifyRadiusPassword(stored, hidden, authenticator, secret) != !stored.empty()) {
    std::abort();
  }
  // The stored password as the one entry of a list with a customer id.
  if (!stored.empty() && stored.find(';') == std::string_view::npos) {
    std::string list(stored);
    list += "@42";
    const auto customer = VerifyOstraPassword(list, hidden, authenticator, secret);
    if (!customer || *customer != 42) {
      std::abort();
    }
  }
  return 0;
}
