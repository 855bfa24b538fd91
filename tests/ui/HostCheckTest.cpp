/*
 * Checks which Host header values HostAllowed accepts for a request that arrived at a given
 * address and port. ParseHostNames trims and lower-cases the comma-separated list and drops empty
 * entries.
 */
#include <gtest/gtest.h>

#include "ui/HostCheck.h"

namespace cv::ui {
namespace {

TEST(HostCheckTest, OnlyTheOwnAddressAndListedNamesPass) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed = ParseHostNames(" Admin.Example.NET , gw-admin,,");
  ASSERT_EQ(listed, (std::vector<std::string>{"admin.example.net", "gw-admin"}));
  struct Case {
    const char* host;
    const char* address;
    unsigned short port;
    const std::vector<std::string>& names;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, none, true},
      {"localhost:8080", "127.0.0.1", 8080, none, true},
      {"LocalHost:8080", "127.0.0.1", 8080, none, true},
      {"[::1]:8080", "::1", 8080, none, true},
      {"localhost:8080", "::1", 8080, none, true},
      {"192.168.1.5:8080", "192.168.1.5", 8080, none, true},
      {"192.168.1.5", "192.168.1.5", 80, none, true},
      {"admin.example.net:8080", "192.168.1.5", 8080, listed, true},
      {"GW-ADMIN:8080", "192.168.1.5", 8080, listed, true},
      // A rebound name, other ports, look-alikes and broken values.
      {"evil.example:8080", "127.0.0.1", 8080, none, false},
      {"evil.example:8080", "127.0.0.1", 8080, listed, false},
      {"admin.example.net:8080", "192.168.1.5", 8080, none, false},
      {"admin.example.net.evil.example:8080", "192.168.1.5", 8080, listed, false},
      {"localhost:8080", "192.168.1.5", 8080, none, false},
      {"127.0.0.1", "127.0.0.1", 8080, none, false},
      {"127.0.0.1:8081", "127.0.0.1", 8080, none, false},
      {"127.0.0.1:80800", "127.0.0.1", 8080, none, false},
      {"127.0.0.1:8080x", "127.0.0.1", 8080, none, false},
      {"127.0.0.1:", "127.0.0.1", 8080, none, false},
      {"127.0.0.2:8080", "127.0.0.1", 8080, none, false},
      {":8080", "127.0.0.1", 8080, none, false},
      {"", "127.0.0.1", 8080, none, false},
      {"[::1:8080", "::1", 8080, none, false},
      {"127.0.0.1:8080 ", "127.0.0.1", 8080, none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, c.address, c.port, c.names), c.allowed)
        << "Host \"" << c.host << "\" at " << c.address << ":" << c.port;
  }
}

}  // namespace
}  // namespace cv::ui
