// radius_load: a RADIUS load generator for the routing and the accounting service.
//
// Sends Access-Requests (User-Name, hidden User-Password, Service-Type Login, Called- and
// Calling-Station-Id, optionally a Message-Authenticator) to a server on this machine,
// keeps a window of requests in flight, checks every answer's Response Authenticator and
// Message-Authenticator, and reports answers/s and latency. Loopback targets only.
// With --accounting it sends Accounting-Request Stops instead (RFC 2866, signed Request
// Authenticator) and counts the Accounting-Responses whose authenticator verifies.
// With --self-test it also runs a small answer server of its own on a loopback port, so the
// generator can be checked without the routing server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/protocols/AccountingRequest.h"
#include "service/protocols/RadiusAnswer.h"
#include "service/protocols/RadiusPassword.h"
#include "service/protocols/RadiusVendor.h"

namespace {

using namespace cv::protocols;
using Clock = std::chrono::steady_clock;

// Defaults for every option; ParseOptions overwrites them from the command line and then checks
// their ranges.
struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 0;  // 0: 1812, or 1813 with --accounting
  std::string secret = "mivok";
  std::string user = "gw1";
  std::string password = "secret";
  std::string called = "4915100000";
  std::string calling = "4930123456";
  long count = 1000;
  // At most 256, the number of distinct one-octet RADIUS identifiers.
  int window = 32;
  double rate = 0;  // requests per second; 0: as fast as the window allows
  // Seconds; ParseOptions accepts more than 0 and up to 3600.
  double time_limit = 30;
  // Milliseconds after sending at which expire counts an unanswered request as a timeout.
  int timeout_ms = 2000;
  bool message_authenticator = false;
  bool accounting = false;
  bool self_test = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: radius_load [options]\n"
               "  --host ADDR          loopback address of the server (127.0.0.1)\n"
               "  --port N             server port (1812; 1813 with --accounting)\n"
               "  --secret TEXT        shared secret (mivok)\n"
               "  --user TEXT          User-Name (gw1)\n"
               "  --password TEXT      password, sent hidden in User-Password (secret)\n"
               "  --called TEXT        Called-Station-Id; a run of '#' is replaced by a\n"
               "                       counter, zero-padded to the run's width (4915100000)\n"
               "  --calling TEXT       Calling-Station-Id (4930123456)\n"
               "  --count N            requests to send (1000)\n"
               "  --window N           requests in flight, 1-256 (32)\n"
               "  --rate N             send at most N requests per second, evenly paced\n"
               "                       (0: as fast as the window allows) (0)\n"
               "  --time-limit SEC     stop after this time (30)\n"
               "  --timeout MS         a request without answer after this is a timeout (2000)\n"
               "  --message-authenticator  add a Message-Authenticator to every request\n"
               "  --accounting         send Accounting-Request Stops (Acct-Session-Time,\n"
               "                       User-Name, Called- and Calling-Station-Id,\n"
               "                       NAS-IP-Address 127.0.0.1) and count the verified\n"
               "                       Accounting-Responses\n"
               "  --self-test          answer with a built-in server on a loopback port\n");
}

// Returns nullopt for an unknown option, a missing value or an out-of-range value, and main then
// prints the usage and exits with 2; numbers are read with strtol, strtoul, strtod and atoi.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // These three switches take no value, so they are handled before the check that a value
    // follows.
    if (name == "--message-authenticator") {
      options.message_authenticator = true;
      continue;
    }
    if (name == "--accounting") {
      options.accounting = true;
      continue;
    }
    if (name == "--self-test") {
      options.self_test = true;
      continue;
    }
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    const char* value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      options.port = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (name == "--secret") {
      options.secret = value;
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--password") {
      options.password = value;
    } else if (name == "--called") {
      options.called = value;
    } else if (name == "--calling") {
      options.calling = value;
    } else if (name == "--count") {
      options.count = std::strtol(value, nullptr, 10);
    } else if (name == "--window") {
      options.window = std::atoi(value);
    } else if (name == "--rate") {
      options.rate = std::strtod(value, nullptr);
    } else if (name == "--time-limit") {
      options.time_limit = std::strtod(value, nullptr);
    } else if (name == "--timeout") {
      options.timeout_ms = std::atoi(value);
    } else {
      return std::nullopt;
    }
  }
  // Applied after the loop, so --accounting anywhere on the command line selects 1813.
  if (options.port == 0) {
    options.port = options.accounting ? 1813 : 1812;
  }
  // --accounting and --message-authenticator are refused together.
  if (options.port > 65535 || options.count < 1 || options.window < 1 || options.window > 256 ||
      options.time_limit <= 0 || options.time_limit > 3600 || options.timeout_ms < 1 ||
      options.rate < 0 || (options.accounting && options.message_authenticator)) {
    return std::nullopt;
  }
  return options;
}

// Only loopback targets: 127.0.0.0/8, or "localhost".
std::optional<sockaddr_in> LoopbackAddress(const std::string& host, unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string text = host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    return std::nullopt;
  }
  return address;
}

// A non-blocking UDP socket that asks for 1 MiB receive and send buffers so that a full window of
// packets has room; copying is deleted because the object owns the descriptor.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    const int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The called number for request `counter`: each run of '#' becomes the counter, zero-padded
// to the run's width (and wrapping within it).
std::string CalledNumber(const std::string& pattern, long counter) {
  std::string number = pattern;
  for (std::size_t start = number.find('#'); start != std::string::npos;
       start = number.find('#', start)) {
    std::size_t end = number.find_first_not_of('#', start);
    end = end == std::string::npos ? number.size() : end;
    long value = counter;
    // Fills the run from its right end, so digits beyond its width are dropped: a run of two with
    // counter 345 becomes "45".
    for (std::size_t i = end; i > start; --i) {
      number[i - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    // The search resumes after the run just filled, so each later run of '#' also gets the
    // counter.
    start = end;
  }
  return number;
}

// Writes one RADIUS attribute as type, length and value, where the length counts the two header
// octets too: "gw1" gets length 5.
void AppendAttribute(std::string& out, std::uint8_t type, std::string_view value) {
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(value.size() + 2));
  out.append(value);
}

// Writes the value in network byte order: 3600 becomes the octets 00 00 0E 10.
void AppendInteger(std::string& out, std::uint8_t type, std::uint32_t value) {
  const char octets[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                          static_cast<char>(value >> 8), static_cast<char>(value)};
  AppendAttribute(out, type, std::string_view(octets, sizeof octets));
}

// The attribute area of an Accounting-Request Stop for request `counter`.
void StopAttributes(std::string& out, const Options& options, const std::string& called,
                    long counter) {
  static constexpr char kNasAddress[4] = {127, 0, 0, 1};
  // Clears the reused buffer first, so each Stop carries only its own attributes.
  out.clear();
  AppendInteger(out, kAcctStatusType, kAcctStop);
  // Keeps the session time between 1 and 3600 seconds: counter 3599 gives 3600, counter 3600 gives
  // 1.
  AppendInteger(out, kAcctSessionTime, static_cast<std::uint32_t>(1 + counter % 3600));
  AppendAttribute(out, kUserName, options.user);
  AppendAttribute(out, kCallingStationId, options.calling);
  AppendAttribute(out, kCalledStationId, called);
  AppendAttribute(out, kNasIpAddress, std::string_view(kNasAddress, sizeof kNasAddress));
}

// The built-in answer server of --self-test: checks the request as the routing service
// would and answers Accept when the password matches, else Reject.
class SelfTestServer {
 public:
  SelfTestServer(const Options& options) : options_(options) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }

  unsigned port() const { return port_; }
  int fd() const { return socket_.fd(); }

  // Answers every datagram waiting on the socket and returns when recvfrom reports none left,
  // since the socket is non-blocking.
  void serve() {
    std::array<std::uint8_t, kRadiusMaxPacketLength> datagram;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    for (;;) {
      const ssize_t received = ::recvfrom(socket_.fd(), datagram.data(), datagram.size(), 0,
                                          reinterpret_cast<sockaddr*>(&peer), &peer_length);
      if (received <= 0) {
        return;
      }
      if (options_.accounting) {
        answerAccounting(datagram.data(), static_cast<std::size_t>(received), peer, peer_length);
        continue;
      }
      const auto request = ReadAccessRequest(
          RadiusBytes(datagram.data(), static_cast<std::size_t>(received)), options_.secret.size());
      // Only an invalid Message-Authenticator drops the request, and a missing one is accepted; a
      // dropped request gets no answer, so the generator counts it as a timeout.
      if (!request || CheckRequestMessageAuthenticator(request->packet, options_.secret) ==
                          MessageAuthenticatorCheck::kInvalid) {
        continue;
      }
      const RadiusAnswerHeader header{.identifier = request->identifier,
                                      .request_authenticator = request->request_authenticator,
                                      .secret = options_.secret};
      // Accept requires a User-Password that decodes to the configured password with this
      // request's authenticator and the secret; a missing password gives Reject.
      const bool password_ok =
          request->user_password &&
          VerifyRadiusPassword(options_.password, *request->user_password,
                               request->request_authenticator, options_.secret);
      // The Accept echoes the request's called number, and every Accept gets the next session
      // number.
      const RadiusBytes answer =
          password_ok ? BuildAccessAccept(answer_, header,
                                          {.target_address = "127.0.0.1",
                                           .number = request->called_station_id,
                                           .gateway_id = "QSN0001",
                                           .label = "SelfTest",
                                           .session_id = ++session_,
                                           .ostra_vendor_id = kDefaultOstraVendorId})
                      : BuildAccessReject(answer_, header, "CvnRej", kDefaultOstraVendorId);
      ::sendto(socket_.fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               peer_length);
    }
  }

 private:
  // As the accounting service: the request must carry a correct Request Authenticator.
  void answerAccounting(const std::uint8_t* data, std::size_t size, const sockaddr_in& peer,
                        socklen_t peer_length) {
    const auto request = ReadAccountingRequest(RadiusBytes(data, size), options_.secret.size(),
                                               kDefaultOstraVendorId);
    if (!request || !VerifyAccountingRequestAuthenticator(request->packet, options_.secret)) {
      return;
    }
    const AccountingResponse answer = BuildAccountingResponse(
        request->identifier, request->request_authenticator, options_.secret);
    ::sendto(socket_.fd(), answer.data(), answer.size(), 0,
             reinterpret_cast<const sockaddr*>(&peer), peer_length);
  }

  const Options& options_;
  Socket socket_;
  unsigned port_ = 0;
  RadiusAnswerBuffer answer_;
  std::uint32_t session_ = 0;
};

// State for one RADIUS identifier; authenticator is the Request Authenticator of the request in
// flight, which the answer's check needs.
struct Slot {
  bool in_flight = false;
  std::array<std::uint8_t, kRadiusAuthenticatorLength> authenticator{};
  // Send time, used for the latency of its answer and for expire's timeout check.
  Clock::time_point sent;
};

struct Counts {
  long sent = 0;
  long accepts = 0;
  long rejects = 0;
  long responses = 0;  // verified Accounting-Responses
  long bad = 0;
  long timeouts = 0;
  long with_message_authenticator = 0;
};

// run keeps up to window requests in flight, each under its own free identifier; receive matches
// answers to slots by identifier, expire frees slots whose answers are overdue, and report prints
// the results afterwards.
class LoadGenerator {
 public:
  LoadGenerator(const Options& options, const sockaddr_in& target)
      : options_(options), target_(target) {
    // Every one-octet identifier starts free, in the order 0 to 255.
    for (int id = 0; id < 256; ++id) {
      free_ids_.push_back(static_cast<std::uint8_t>(id));
    }
    // Capped at ten million entries so that a huge --count does not reserve memory up front.
    latencies_ms_.reserve(static_cast<std::size_t>(std::min(options.count, 10'000'000L)));
  }

  // Runs until every request is answered or timed out, or the time limit is reached.
  void run(SelfTestServer* server) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options_.time_limit));
    const auto timeout = std::chrono::milliseconds(options_.timeout_ms);
    // With a rate, request n is due at start + n / rate (open loop: a slow answer does not
    // delay the next request, as long as the window has room).
    const auto due = [&](long n) {
      return start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(n) / options_.rate));
    };
    // Stops at the time limit, or when all requests are sent and none is still in flight.
    while (Clock::now() < deadline && (counts_.sent < options_.count || in_flight_ > 0)) {
      // Sends while the window, the count, the free identifiers and the pacing all allow; a failed
      // send leaves the loop and is retried after the next poll.
      while (in_flight_ < options_.window && counts_.sent < options_.count && !free_ids_.empty() &&
             (options_.rate <= 0 || due(counts_.sent) <= Clock::now())) {
        if (!send()) {
          break;
        }
      }
      // Paced: sleep until the next request is due, to the microsecond, rather than spin
      // through it (a spinning generator would take a core from the server it measures).
      // A full window waits for answers.
      long wait_ns = 10'000'000;
      if (options_.rate > 0 && counts_.sent < options_.count && in_flight_ < options_.window &&
          !free_ids_.empty()) {
        const auto until_next =
            std::chrono::duration_cast<std::chrono::nanoseconds>(due(counts_.sent) - Clock::now());
        // An overdue request gives 0, and anything more than 10 ms away is cut to 10 ms.
        wait_ns = std::clamp<long>(until_next.count(), 0, wait_ns);
      }
      const timespec wait{.tv_sec = 0, .tv_nsec = wait_ns};
      // Without a self-test server only the first entry is passed to ppoll, so the -1 descriptor
      // is never polled.
      pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {server ? server->fd() : -1, POLLIN, 0}};
      ::ppoll(fds, server ? 2 : 1, &wait, nullptr);
      // The built-in server answers first, so its answers may already be waiting when receive runs
      // below.
      if (server && (fds[1].revents & POLLIN)) {
        server->serve();
      }
      if (fds[0].revents & POLLIN) {
        receive();
      }
      // Requests sent before now minus the timeout are counted as timeouts and their identifiers
      // are freed.
      expire(Clock::now() - timeout);
    }
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
    counts_.timeouts += in_flight_;  // left without answer at the time limit
  }

  // Exits with 0 only when every request was sent and none was bad or timed out.
  int report() {
    // In each mode only one of these counts can grow, so the sum is the number of answers of that
    // mode.
    const long answers = counts_.accepts + counts_.rejects + counts_.responses;
    if (options_.accounting) {
      std::printf("sent %ld, responses %ld, bad %ld, timeouts %ld\n", counts_.sent,
                  counts_.responses, counts_.bad, counts_.timeouts);
    } else {
      std::printf("sent %ld, accepts %ld, rejects %ld, bad %ld, timeouts %ld\n", counts_.sent,
                  counts_.accepts, counts_.rejects, counts_.bad, counts_.timeouts);
      std::printf("answers with Message-Authenticator: %ld\n", counts_.with_message_authenticator);
    }
    std::printf("elapsed %.3f s, %.0f answers/s\n", elapsed_,
                elapsed_ > 0 ? static_cast<double>(answers) / elapsed_ : 0.0);
    if (!latencies_ms_.empty()) {
      std::sort(latencies_ms_.begin(), latencies_ms_.end());
      // Picks the sorted element at q times (size - 1), rounded down: with 1000 samples, p99 is
      // element 989.
      const auto at = [&](double q) {
        return latencies_ms_[static_cast<std::size_t>(
            q * static_cast<double>(latencies_ms_.size() - 1))];
      };
      std::printf("latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", at(0.50), at(0.99),
                  latencies_ms_.back());
    }
    return counts_.bad == 0 && counts_.timeouts == 0 && counts_.sent == options_.count ? 0 : 1;
  }

 private:
  // The identifier leaves free_ids_ only after sendto succeeds, so a retry uses the same
  // identifier and slot.
  bool send() {
    const std::uint8_t id = free_ids_.front();
    Slot& slot = slots_[id];
    if (options_.accounting) {
      return sendStop(id, slot);
    }
    // A fresh random Request Authenticator for each request; it hides the password and is needed
    // again to verify the answer.
    if (RAND_bytes(slot.authenticator.data(), static_cast<int>(slot.authenticator.size())) != 1) {
      return false;
    }
    // counts_.sent is the running number of the request, so called numbers follow the send order.
    const std::string called = CalledNumber(options_.called, counts_.sent);
    const RadiusBytes packet =
        BuildAccessRequest(request_, {.identifier = id,
                                      .request_authenticator = slot.authenticator,
                                      .secret = options_.secret,
                                      .user_name = options_.user,
                                      .password = options_.password,
                                      .called_station_id = called,
                                      .calling_station_id = options_.calling,
                                      .message_authenticator = options_.message_authenticator});
    // Taken just before sendto, so the latency includes the send call itself.
    slot.sent = Clock::now();
    if (::sendto(socket_.fd(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&target_), sizeof target_) < 0) {
      return false;  // send buffer full: try again after the next poll
    }
    free_ids_.pop_front();
    slot.in_flight = true;
    ++in_flight_;
    ++counts_.sent;
    return true;
  }

  // The Request Authenticator of an Accounting-Request is the packet's own MD5 signature,
  // so it is kept from the built packet for checking the answer.
  bool sendStop(std::uint8_t id, Slot& slot) {
    StopAttributes(attributes_, options_, CalledNumber(options_.called, counts_.sent),
                   counts_.sent);
    const std::string packet = BuildAccountingRequest(id, attributes_, options_.secret);
    // Offset 4 skips the code, the identifier and the two length octets of the RADIUS header,
    // where the 16-octet authenticator begins.
    std::copy_n(packet.begin() + 4, slot.authenticator.size(), slot.authenticator.begin());
    slot.sent = Clock::now();
    if (::sendto(socket_.fd(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&target_), sizeof target_) < 0) {
      return false;  // send buffer full: try again after the next poll
    }
    free_ids_.pop_front();
    slot.in_flight = true;
    ++in_flight_;
    ++counts_.sent;
    return true;
  }

  // Drains every waiting datagram, counting it as a verified answer or as bad.
  void receive() {
    std::array<std::uint8_t, kRadiusMaxPacketLength> datagram;
    for (;;) {
      const ssize_t received = ::recv(socket_.fd(), datagram.data(), datagram.size(), 0);
      if (received <= 0) {
        return;
      }
      const RadiusBytes answer(datagram.data(), static_cast<std::size_t>(received));
      // Octet 1 is the identifier; an answer for a free slot, such as one arriving after its
      // timeout or a duplicate, is counted as bad.
      if (answer.size() < kRadiusHeaderLength || !slots_[answer[1]].in_flight) {
        ++counts_.bad;  // stray or late answer
        continue;
      }
      Slot& slot = slots_[answer[1]];
      if (options_.accounting) {
        if (answer[0] != kAccountingResponse ||
            !VerifyResponseAuthenticator(answer, slot.authenticator, options_.secret)) {
          ++counts_.bad;  // forged, foreign or broken: the request stays in flight
          continue;
        }
        ++counts_.responses;
        latencies_ms_.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - slot.sent).count());
        release(answer[1]);
        continue;
      }
      const auto message_authenticator =
          CheckAnswerMessageAuthenticator(answer, slot.authenticator, options_.secret);
      // The request stays in flight after a bad answer and ends as a timeout unless a valid answer
      // follows in time.
      if (!VerifyResponseAuthenticator(answer, slot.authenticator, options_.secret) ||
          message_authenticator == MessageAuthenticatorCheck::kInvalid ||
          (answer[0] != kAccessAccept && answer[0] != kAccessReject)) {
        ++counts_.bad;  // forged, foreign or broken: the request stays in flight
        continue;
      }
      // Only a present and valid Message-Authenticator is counted; a missing one is allowed and
      // not counted.
      if (message_authenticator == MessageAuthenticatorCheck::kValid) {
        ++counts_.with_message_authenticator;
      }
      ++(answer[0] == kAccessAccept ? counts_.accepts : counts_.rejects);
      latencies_ms_.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - slot.sent).count());
      release(answer[1]);
    }
  }

  // Scans all 256 slots, since in-flight requests are not kept in send order.
  void expire(Clock::time_point sent_before) {
    for (int id = 0; id < 256; ++id) {
      if (slots_[id].in_flight && slots_[id].sent < sent_before) {
        ++counts_.timeouts;
        release(static_cast<std::uint8_t>(id));
      }
    }
  }

  // The identifier goes to the back of the queue, so it is reused as late as possible.
  void release(std::uint8_t id) {
    // With a window of 32, at least 224 other identifiers are ahead in the queue when this one is
    // pushed back.
    slots_[id].in_flight = false;
    --in_flight_;
    free_ids_.push_back(id);
  }

  const Options& options_;
  sockaddr_in target_;
  Socket socket_;
  // Indexed directly by the identifier octet of a request or answer.
  std::array<Slot, 256> slots_;
  std::deque<std::uint8_t> free_ids_;
  int in_flight_ = 0;
  Counts counts_;
  // Reused buffer that BuildAccessRequest writes each packet into.
  RadiusAnswerBuffer request_;
  std::string attributes_;
  std::vector<double> latencies_ms_;
  double elapsed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  std::optional<SelfTestServer> server;
  if (options->self_test) {
    // Created before the target is resolved, so its bound port becomes the target and the --host
    // and --port options are ignored.
    server.emplace(*options);
    if (server->port() == 0) {
      std::fprintf(stderr, "radius_load: cannot bind the self-test server\n");
      return 2;
    }
    options->host = "127.0.0.1";
    options->port = server->port();
  }
  const std::optional<sockaddr_in> target = LoopbackAddress(options->host, options->port);
  if (!target) {
    std::fprintf(stderr, "radius_load: %s is not a loopback address; refused\n",
                 options->host.c_str());
    return 2;
  }
  std::printf("radius_load: %ld %s to %s:%u, window %d%s%s\n", options->count,
              options->accounting ? "Accounting-Request Stops" : "requests", options->host.c_str(),
              options->port, options->window,
              options->message_authenticator ? ", with Message-Authenticator" : "",
              options->self_test ? ", self-test server" : "");
  LoadGenerator generator(*options, *target);
  // The pointer is null without --self-test, which run uses to leave the server out of the poll
  // set.
  generator.run(server ? &*server : nullptr);
  return generator.report();
}
