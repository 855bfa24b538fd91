#pragma once

#include <cstdint>

#include "app/Settings.h"

namespace cv::protocols {

// Vendor id of the Ostra gateway system's own vendor-specific attributes in Access-Accepts,
// Access-Rejects and accounting requests. The gateways and Callvane must agree on it; a
// farm whose gateways use another private enterprise number sets "OstraVendorId" in the
// settings, which overrides this default.
inline constexpr std::uint32_t kDefaultOstraVendorId = 34567;
static_assert(kDefaultOstraVendorId == app::kDefaultOstraVendorIdSetting,
              "the settings default and the codec default must agree");

// The Cisco vendor id: its values are "name=value" AV-pair texts.
inline constexpr std::uint32_t kCiscoVendorId = 9;

}  // namespace cv::protocols
