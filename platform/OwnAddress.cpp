/*
 * Asks the resolver for the IPv4 addresses of the local host name and returns the first as dotted
 * text, or an empty string when the name or its lookup fails.
 */
#include "platform/OwnAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

namespace cv {

std::string FindOwnIpAddress() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

}  // namespace cv
