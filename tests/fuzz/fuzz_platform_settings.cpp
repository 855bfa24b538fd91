// Settings file parser: any bytes parse without crashing, and the text written back reads
// as the same document (writing it again gives the same text).
#include "platform/SettingsDocument.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto document = cv::SettingsDocument::Parse(input);
  const std::string once = document.format();
  if (cv::SettingsDocument::Parse(once).format() != once) {
    std::abort();
  }
  // Changing values keeps the text stable too.
  document.set("Settings", "RadiusAuthenticationPort", 1812);
  document.set("Settings", "DefaultSecret", std::string("a\\\"b\nc"));
  document.set("New\\Section", "Key", std::vector<std::uint8_t>{1, 2, 3});
  const std::string changed = document.format();
  const auto reread = cv::SettingsDocument::Parse(changed);
  if (reread.format() != changed || reread.find("Settings", "DefaultSecret") == nullptr) {
    std::abort();
  }
  return 0;
}
