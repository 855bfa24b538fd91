// radclient (FreeRADIUS) as the real peer: it sends an Access-Request to a tiny responder in
// this test, which checks the request with our reader and password check and answers with
// our Accept builder; radclient must take the answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "service/protocols/RadiusAnswer.h"
#include "service/protocols/RadiusPassword.h"
#include "service/protocols/RadiusVendor.h"
#include "support/Radclient.h"

// posix_spawnp hands this environment to radclient, so it is searched on the test's PATH.
extern char** environ;

namespace cv::protocols {
namespace {

// radclient signs with this secret; the responder reads with its length and verifies with it.
constexpr std::string_view kSecret = "mivok";
// Seventeen characters, one more than a 16-octet block, so the hidden User-Password spans two
// blocks.
constexpr std::string_view kPassword = "seventeen-chars!!";

// Holds one descriptor and closes it when destroyed or reset; -1 means none, and copying is
// deleted so a descriptor is closed once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

struct RadclientRun {
  // Stays -1 if radclient did not start or did not exit normally.
  int exit_code = -1;
  std::string output;
  // True only when the responder received a request that passed every check.
  bool request_valid = false;
};

// Starts radclient against a loopback responder, answers its first request with an
// Access-Accept signed with `answer_secret`, and collects radclient's output.
RadclientRun RunRadclient(std::string_view answer_secret) {
  RadclientRun run;
  FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM, 0));
  // The zeroed address has port 0, so bind picks a free port and getsockname reads it back for
  // radclient's command line.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t address_length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    ADD_FAILURE() << "bind";
    return run;
  }
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // input feeds radclient's standard input with the attribute list; output collects its standard
  // output and error together.
  int input[2];
  int output[2];
  if (::pipe(input) != 0 || ::pipe(output) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  FileDescriptor input_read(input[0]), input_write(input[1]);
  FileDescriptor output_read(output[0]), output_write(output[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  // Without closing the write end of input in the child, radclient's standard input would never
  // reach end of file.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  const std::string secret(kSecret);
  // -x makes radclient print what it sends and receives, which the tests search; -r 1 and -t 1
  // keep a refused answer from holding the run for long.
  const char* argv[] = {"radclient",    "-x",   "-r",           "1",    "-t", "1",
                        server.c_str(), "auth", secret.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "radclient", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "spawn radclient";
    return run;
  }
  // The parent drops its copies of the child's ends; with output_write still open, the read loop
  // below would never see end of file.
  input_read.reset();
  output_write.reset();
  const std::string attributes =
      "User-Name = \"gw1\", User-Password = \"" + std::string(kPassword) +
      "\", Service-Type = Login-User, Called-Station-Id = \"4915112345\", "
      "Calling-Station-Id = \"4930999\"\n";
  EXPECT_EQ(::write(input_write.get(), attributes.data(), attributes.size()),
            static_cast<ssize_t>(attributes.size()));
  // Closing the write end ends radclient's input after the one request listed.
  input_write.reset();

  std::array<std::uint8_t, 4096> datagram;
  pollfd wait{socket.get(), POLLIN, 0};
  // Waits up to 5 seconds for the request; if none comes, no answer is sent and radclient gives up
  // on its own timeout.
  if (::poll(&wait, 1, 5000) == 1) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t received = ::recvfrom(socket.get(), datagram.data(), datagram.size(), 0,
                                        reinterpret_cast<sockaddr*>(&peer), &peer_length);
    const auto request = ReadAccessRequest(
        RadiusBytes(datagram.data(), received > 0 ? received : 0), kSecret.size());
    if (request.has_value()) {
      // The Message-Authenticator check accepts a request with or without that attribute; only an
      // invalid one fails.
      run.request_valid = request->user_name == "gw1" &&
                          request->service_type == kServiceTypeLogin &&
                          request->called_station_id == "4915112345" && request->user_password &&
                          VerifyRadiusPassword(kPassword, *request->user_password,
                                               request->request_authenticator, kSecret) &&
                          CheckRequestMessageAuthenticator(request->packet, kSecret) !=
                              MessageAuthenticatorCheck::kInvalid;
      // The answer is built into buffer, which stays in scope until after sendto.
      RadiusAnswerBuffer buffer;
      const RadiusBytes answer =
          BuildAccessAccept(buffer,
                            {.identifier = request->identifier,
                             .request_authenticator = request->request_authenticator,
                             .secret = answer_secret},
                            {.target_address = "10.0.0.7",
                             .number = "015112345",
                             .gateway_id = "QSN0042",
                             .label = "Route",
                             .session_id = 4711,
                             .add_gateway_id = true,
                             .ostra_vendor_id = kDefaultOstraVendorId});
      ::sendto(socket.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               peer_length);
    }
  }
  char chunk[4096];
  // Reads until radclient exits and its output closes.
  for (ssize_t n; (n = ::read(output_read.get(), chunk, sizeof chunk)) > 0;) {
    run.output.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(RadclientTest, RadclientAcceptsOurAccessAccept) {
  if (!cv::test::HaveRadclient()) {
    GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
  }
  const RadclientRun run = RunRadclient(kSecret);
  EXPECT_TRUE(run.request_valid);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Received Access-Accept"), std::string::npos) << run.output;
  // Cisco attributes carry their own name inside the value, so radclient shows the name twice.
  EXPECT_NE(run.output.find("h323-redirect-ip-address = \"h323-redirect-ip-address=10.0.0.7\""),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("h323-gw-id = \"h323-gw-id=QSN0042\""), std::string::npos)
      << run.output;
}

// The same answer signed with another secret must not pass radclient's checks: shows that
// the test above really depends on the authenticators.
TEST(RadclientTest, RadclientRefusesAnAnswerWithTheWrongSecret) {
  if (!cv::test::HaveRadclient()) {
    GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
  }
  // Only the answer's secret differs, so a refusal here comes from the authenticators alone.
  const RadclientRun run = RunRadclient("not-the-secret");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("Received Access-Accept"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace cv::protocols
