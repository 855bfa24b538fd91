#pragma once

#include <string>

namespace cv {

// The first IPv4 address of the local host name, as dotted text; empty when there is none.
// The service threads bind to it when no own address is configured.
std::string FindOwnIpAddress();

}  // namespace cv
