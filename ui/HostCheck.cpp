/*
 * Decides whether a request's Host value names this listener. ParseHostNames turns the configured
 * comma list into trimmed, lower-cased names. HostAllowed splits a Host value into name and port
 * and requires the port to equal the connection's. It then accepts the connection's own address,
 * "localhost" on a loopback address, or a listed name, comparing lower-cased text.
 */
#include "ui/HostCheck.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cv::ui {

namespace {

// The unsigned char cast keeps std::tolower defined for bytes above 127.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsLoopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1";
}

}  // namespace

std::vector<std::string> ParseHostNames(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = Trim(list.substr(0, comma));
    if (!name.empty()) {
      names.push_back(Lower(name));
    }
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return names;
}

bool HostAllowed(std::string_view host, std::string_view address, unsigned short port,
                 const std::vector<std::string>& names) {
  // Split "name:port" and "[v6]:port"; a missing port means 80.
  std::string_view name = host;
  unsigned host_port = 80;
  const std::size_t colon = host.rfind(':');
  const bool bracketed = host.starts_with('[');
  // For "[::1]:8080" the last colon follows ']', so the port splits off; in "[::1]" it sits inside
  // the brackets and the port stays 80.
  if (colon != std::string_view::npos && (!bracketed || colon > host.find(']'))) {
    const std::string_view digits = host.substr(colon + 1);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), host_port);
    // Rejects "host:" and "host:80x"; a port above 65535 parses but fails the port comparison
    // below.
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
      return false;
    }
    name = host.substr(0, colon);
  }
  if (host_port != port || name.empty()) {
    return false;
  }
  if (bracketed) {
    if (!name.ends_with(']')) {
      return false;
    }
    name = name.substr(1, name.size() - 2);
  }
  const std::string lower = Lower(name);
  if (lower == Lower(address) || (lower == "localhost" && IsLoopback(address))) {
    return true;
  }
  // Listed names are compared as stored, so they must already be lower-case, as ParseHostNames
  // makes them.
  return std::ranges::find(names, lower) != names.end();
}

}  // namespace cv::ui
