// Runs the built radius_load in its accounting mode against a loopback socket of the test,
// which checks every Accounting-Request the way the accounting service does and answers it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/protocols/AccountingRequest.h"
#include "service/protocols/RadiusVendor.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using namespace cv::protocols;

constexpr char kSecret[] = "acct-secret";

struct Seen {
  int requests = 0;
  int signed_with_secret = 0;  // Request Authenticator verifies with kSecret
  int signed_otherwise = 0;    // ... and also with another secret (must stay 0)
  int stops = 0;
  int with_session_time = 0;
  int with_nas_address = 0;
  std::set<std::string> called;
  std::set<std::string> calling;
  std::set<std::string> users;
};

// A loopback UDP socket that reads Accounting-Requests and answers each one as `answer`
// decides: a correct Accounting-Response, one signed with a wrong secret, or none.
enum class Answer { kCorrect, kWrongSecret, kNone };

class AccountingPeer {
 public:
  AccountingPeer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~AccountingPeer() { ::close(fd_); }
  AccountingPeer(const AccountingPeer&) = delete;
  AccountingPeer& operator=(const AccountingPeer&) = delete;

  unsigned port() const { return port_; }

  // Serves until the child ends.
  Seen serve(cv::test::Child& child, const std::function<Answer(int)>& answer) {
    Seen seen;
    while (child.running()) {
      pollfd poll_fd{fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, 20) <= 0) {
        continue;
      }
      std::array<std::uint8_t, kRadiusMaxPacketLength> datagram;
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      const ssize_t size = ::recvfrom(fd_, datagram.data(), datagram.size(), 0,
                                      reinterpret_cast<sockaddr*>(&peer), &peer_length);
      if (size <= 0) {
        continue;
      }
      const auto request =
          ReadAccountingRequest(RadiusBytes(datagram.data(), static_cast<std::size_t>(size)),
                                sizeof kSecret - 1, kDefaultOstraVendorId);
      if (!request) {
        continue;
      }
      const int index = seen.requests++;
      seen.signed_with_secret += VerifyAccountingRequestAuthenticator(request->packet, kSecret);
      seen.signed_otherwise += VerifyAccountingRequestAuthenticator(request->packet, "other");
      seen.stops += request->status_type == kAcctStop;
      seen.with_session_time += request->session_time > 0;
      seen.with_nas_address += request->nas_ip_address == std::array<std::uint8_t, 4>{127, 0, 0, 1};
      seen.called.emplace(request->called_station_id);
      seen.calling.emplace(request->calling_station_id);
      seen.users.emplace(request->user_name);
      const Answer kind = answer(index);
      if (kind == Answer::kNone) {
        continue;
      }
      const AccountingResponse response =
          BuildAccountingResponse(request->identifier, request->request_authenticator,
                                  kind == Answer::kCorrect ? kSecret : "wrong-secret");
      ::sendto(fd_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               peer_length);
    }
    return seen;
  }

 private:
  int fd_;
  unsigned port_ = 0;
};

struct LoadRun {
  Seen seen;
  std::optional<int> status;
  std::string output;
};

LoadRun RunLoad(long count, const std::function<Answer(int)>& answer) {
  cv::test::TempDir dir;
  AccountingPeer peer;
  cv::test::Child child({RADIUS_LOAD_PATH, "--accounting",
                         "--port",         std::to_string(peer.port()),
                         "--secret",       kSecret,
                         "--user",         "gw-user",
                         "--calling",      "4930123456",
                         "--called",       "49151###",
                         "--count",        std::to_string(count),
                         "--window",       "4",
                         "--timeout",      "300",
                         "--time-limit",   "20"},
                        dir.path().string(), dir / "output.txt");
  LoadRun run;
  run.seen = peer.serve(child, answer);
  run.status = child.wait(5s);
  run.output = child.output();
  return run;
}

TEST(RadiusLoadAccountingTest, SendsSignedStopsAndCountsVerifiedResponses) {
  const LoadRun run = RunLoad(20, [](int) { return Answer::kCorrect; });
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("sent 20, responses 20, bad 0, timeouts 0"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("answers/s"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("latency p50"), std::string::npos) << run.output;

  // Every request is a Stop with the attributes a CDR line needs, signed with the secret
  // (RFC 2866: not a random authenticator, which would verify with no secret).
  const Seen& seen = run.seen;
  EXPECT_EQ(seen.requests, 20);
  EXPECT_EQ(seen.signed_with_secret, 20);
  EXPECT_EQ(seen.signed_otherwise, 0);
  EXPECT_EQ(seen.stops, 20);
  EXPECT_EQ(seen.with_session_time, 20);
  EXPECT_EQ(seen.with_nas_address, 20);
  EXPECT_EQ(seen.called.size(), 20u);  // counted up per request
  EXPECT_TRUE(seen.called.contains("49151000") && seen.called.contains("49151019"));
  EXPECT_EQ(seen.calling, std::set<std::string>{"4930123456"});
  EXPECT_EQ(seen.users, std::set<std::string>{"gw-user"});
}

// Answers that do not verify are not counted as responses: a forged one is "bad" and its
// request stays open until its timeout, a missing one times out; the exit status says so.
TEST(RadiusLoadAccountingTest, ForgedAndMissingResponsesAreNotCounted) {
  const LoadRun run = RunLoad(12, [](int index) {
    return index % 3 == 0 ? Answer::kCorrect
                          : (index % 3 == 1 ? Answer::kWrongSecret : Answer::kNone);
  });
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("sent 12, responses 4, bad 4, timeouts 8"), std::string::npos)
      << run.output;
}

}  // namespace
