#pragma once

// Which Host header values the web administration answers. A page on another site can
// point its own name at this machine (DNS rebinding); the browser then sends that name as
// Host, so only the listener's own address and port and the names the operator listed
// are accepted.

#include <string>
#include <string_view>
#include <vector>

namespace cv::ui {

// "WebAdminHostNames": comma-separated, blanks around names ignored, lower-cased.
std::vector<std::string> ParseHostNames(std::string_view list);

// host: the request's Host value. address and port: where the connection arrived (the
// listener's address, or the local address of the connection when it listens on all).
// Accepted: address:port ("[v6]:port"), "localhost:port" on a loopback address, and a
// listed name with ":port" (or without a port when port is 80). Names compare
// case-insensitively.
bool HostAllowed(std::string_view host, std::string_view address, unsigned short port,
                 const std::vector<std::string>& names);

}  // namespace cv::ui
