// sip_load: a SIP INVITE load generator for redirect servers. Loopback targets only.
//
// Sends INVITEs (unique Call-ID, From tag and Via branch per call; the called number from a
// pattern or round-robin from a file), reads the answers, counts 302 answers with a Contact
// and every other status code, and sends the ACK for each final answer as a UA does
// (RFC 3261 17.1.1.3: the INVITE's Call-ID, From and top Via branch, the answer's To with
// its tag, CSeq n ACK). Over UDP (one or several sockets) or TCP (persistent connections,
// answers framed by Content-Length). Without --rate a window of INVITEs is kept in flight
// (saturation: answers/s); with --rate the INVITEs are paced evenly (latency from the
// first INVITE sent to its final answer read). Over UDP an unanswered INVITE is sent again
// after T1, 2 T1, 4 T1 ... (RFC 3261 17.1.1.2, Timer A) until its timeout. With --user and
// --password a 401 challenge is answered once with a Digest Authorization (RFC 2617, qop=auth,
// MD5).
//
// The last output line is machine-readable: "RESULT key=value ...".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Filled with the defaults shown here; ParseOptions overwrites fields from argv and then checks
// their ranges. LoadGenerator keeps a reference to this struct, so it must outlive the generator,
// as main's optional does.
struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 5060;
  bool tcp = false;
  // Also the divisor for each endpoint's share of the window.
  int sockets = 1;  // UDP sockets or TCP connections
  std::string called = "4915100000";
  std::string called_file;
  std::string calling = "4930123456";
  // The send loop treats 0 as no limit, so only the duration ends sending.
  long count = 0;  // 0: as many as the duration allows
  // Caps the number of open calls over all endpoints; each endpoint also gets a share of it,
  // rounded up.
  int window = 32;
  double rate = 0;  // INVITEs per second; 0: as fast as the window allows
  double duration = 10;
  int timeout_ms = 2000;
  // First resend interval; each later interval doubles, up to 4000 ms.
  int t1_ms = 500;  // UDP retransmission interval; 0: none
  std::string user;
  std::string password;
};

void Usage() {
  std::fprintf(stderr,
               "usage: sip_load [options]\n"
               "  --host ADDR          loopback address of the server (127.0.0.1)\n"
               "  --port N             SIP port (5060)\n"
               "  --transport udp|tcp  (udp)\n"
               "  --sockets N          UDP sockets or TCP connections, 1-1000 (1); the window\n"
               "                       is shared evenly among them\n"
               "  --called TEXT        called number; a run of '#' is replaced by a counter,\n"
               "                       zero-padded to the run's width (4915100000)\n"
               "  --called-file FILE   called numbers, one a line, taken round-robin\n"
               "  --calling TEXT       calling number, the From user (4930123456)\n"
               "  --window N           INVITEs in flight, 1-100000 (32)\n"
               "  --rate N             send N INVITEs per second, evenly paced (open loop while\n"
               "                       the window has room); 0: saturation (0)\n"
               "  --duration SEC       send for this long, then wait for the answers (10)\n"
               "  --count N            send at most N INVITEs (no limit)\n"
               "  --timeout MS         an INVITE without final answer after this is a timeout\n"
               "                       (2000)\n"
               "  --t1 MS              UDP: send an unanswered INVITE again after MS, then\n"
               "                       doubling up to 4 s; 0: never (500)\n"
               "  --user TEXT --password TEXT  answer a 401 challenge with Digest credentials\n");
}

// Options come in name/value pairs, so a name given as the last argument, an unknown name, or any
// field out of range yields nullopt, which main turns into the usage text and exit code 2. Numbers
// go through atoi/strtod/strtoul, so non-numeric text becomes 0. The range checks then reject it
// for port, sockets, window, duration and timeout. For rate, count and t1, 0 is a valid value.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Every recognised option takes a value, so a lone trailing name is an error rather than a
    // flag.
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    const char* value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      options.port = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (name == "--transport") {
      const std::string_view transport = value;
      if (transport != "udp" && transport != "tcp") {
        return std::nullopt;
      }
      options.tcp = transport == "tcp";
    } else if (name == "--sockets" || name == "--connections") {
      options.sockets = std::atoi(value);
    } else if (name == "--called") {
      options.called = value;
    } else if (name == "--called-file") {
      options.called_file = value;
    } else if (name == "--calling") {
      options.calling = value;
    } else if (name == "--window") {
      options.window = std::atoi(value);
    } else if (name == "--rate") {
      options.rate = std::strtod(value, nullptr);
    } else if (name == "--duration" || name == "--time-limit") {
      options.duration = std::strtod(value, nullptr);
    } else if (name == "--count") {
      options.count = std::strtol(value, nullptr, 10);
    } else if (name == "--timeout") {
      options.timeout_ms = std::atoi(value);
    } else if (name == "--t1") {
      options.t1_ms = std::atoi(value);
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--password") {
      options.password = value;
    } else {
      return std::nullopt;
    }
  }
  // For example, --sockets 0, --window 200000 or --duration 0 all fail here.
  if (options.port == 0 || options.port > 65535 || options.sockets < 1 || options.sockets > 1000 ||
      options.window < 1 || options.window > 100000 || options.duration <= 0 ||
      options.duration > 3600 || options.timeout_ms < 1 || options.t1_ms < 0 || options.rate < 0 ||
      options.count < 0) {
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

// The called number for call `counter`: each run of '#' becomes the counter, zero-padded to
// the run's width (and wrapping within it).
std::string CalledNumber(const std::string& pattern, std::uint64_t counter) {
  // Digits are written from the right end of each run, and the excess high digits are dropped.
  // Pattern "49151##" with counter 123 writes 3, then 2, giving "4915123"; counter 7 gives
  // "4915107". Each run receives the full counter independently. A pattern without '#' is returned
  // unchanged, so every call dials the same number.
  std::string number = pattern;
  for (std::size_t start = number.find('#'); start != std::string::npos;
       start = number.find('#', start)) {
    std::size_t end = number.find_first_not_of('#', start);
    end = end == std::string::npos ? number.size() : end;
    std::uint64_t value = counter;
    for (std::size_t i = end; i > start; --i) {
      number[i - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    // Resume the search after the digits just written.
    start = end;
  }
  return number;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Lengths must match first. Setting bit 0x20 folds ASCII upper-case letters to lower case, so
  // 'A' (0x41) and 'a' (0x61) compare equal; it is used for header names only.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view Trim(std::string_view text) {
  // Only spaces and tabs are removed; callers have already split the text at CRLF.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// What the generator needs of an answer; the views point into the message.
struct SipAnswer {
  // Stays 0 unless ParseAnswer succeeds, which only accepts codes 100 to 699.
  int status = 0;
  std::string_view call_id;
  std::string_view to;
  std::string_view contact;
  std::string_view www_authenticate;
  // Compared with Call::cseq to tell an answer to the first INVITE (1) from one to the INVITE
  // carrying credentials (2).
  long cseq = 0;
  std::string_view cseq_method;
  bool has_content_length = false;
  std::size_t content_length = 0;
  // Together with content_length, this gives the size of one message in a TCP stream.
  std::size_t header_length = 0;  // through the blank line
};

// Reads the status line and the headers of one answer (full and compact names). Returns
// nullopt when the text is not an answer or its header block is not complete.
std::optional<SipAnswer> ParseAnswer(std::string_view message) {
  // The whole header block, up to the first blank line, must be present. Over UDP that is one
  // datagram; over TCP it is the buffered stream starting at a message boundary.
  const std::size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos || !message.starts_with("SIP/2.0 ")) {
    return std::nullopt;
  }
  SipAnswer answer;
  answer.header_length = end + 4;
  // The three characters after "SIP/2.0 " must parse fully as a number: "SIP/2.0 302 Moved" gives
  // 302, while "SIP/2.0 30x" is rejected.
  const std::string_view code = message.substr(8, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), answer.status).ptr !=
          code.data() + code.size() ||
      answer.status < 100 || answer.status > 699) {
    return std::nullopt;
  }
  // Cut after the CRLF of the last header line, so every line the loop sees ends in CRLF and the
  // blank line is excluded.
  std::string_view rest = message.substr(0, end + 2);
  rest.remove_prefix(rest.find("\r\n") + 2);  // the status line
  while (!rest.empty()) {
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const std::size_t colon = line.find(':');
    // Lines without a colon, such as folded continuation lines, are skipped rather than joined.
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    // A header that appears twice keeps its last value.
    if (EqualsNoCase(name, "Call-ID") || EqualsNoCase(name, "i")) {
      answer.call_id = value;
    } else if (EqualsNoCase(name, "To") || EqualsNoCase(name, "t")) {
      answer.to = value;
    } else if (EqualsNoCase(name, "Contact") || EqualsNoCase(name, "m")) {
      answer.contact = value;
    } else if (EqualsNoCase(name, "WWW-Authenticate")) {
      answer.www_authenticate = value;
    } else if (EqualsNoCase(name, "CSeq")) {
      // For "2 INVITE", from_chars reads 2 and leaves `after` at " INVITE", which trims to
      // "INVITE". If the number is unreadable, the method stays empty and handle counts the answer
      // as stray.
      const auto [after, error] =
          std::from_chars(value.data(), value.data() + value.size(), answer.cseq);
      if (error == std::errc{}) {
        answer.cseq_method = Trim(value.substr(static_cast<std::size_t>(after - value.data())));
      }
    } else if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "l")) {
      answer.has_content_length =
          std::from_chars(value.data(), value.data() + value.size(), answer.content_length).ec ==
          std::errc{};
    }
  }
  return answer;
}

// The value of a parameter of a Digest challenge (quoted or not); empty when absent.
std::string_view ChallengeParameter(std::string_view challenge, std::string_view name) {
  // A match counts only at the start of the text or after a space, comma or tab, and only when '='
  // follows it, possibly after blanks. So searching for "nonce" skips "cnonce=". A quoted value
  // ends at the next quote; an unquoted one ends at the next comma. For `Digest realm="a",
  // nonce=xyz` this gives realm "a" and nonce "xyz". The returned view points into `challenge`.
  std::size_t at = 0;
  while ((at = challenge.find(name, at)) != std::string_view::npos) {
    const bool starts = at == 0 || challenge[at - 1] == ' ' || challenge[at - 1] == ',' ||
                        challenge[at - 1] == '\t';
    std::string_view rest = Trim(challenge.substr(at + name.size()));
    // Advancing past a rejected match keeps the search from finding it again.
    at += name.size();
    if (!starts || rest.empty() || rest.front() != '=') {
      continue;
    }
    rest = Trim(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      return rest.substr(0, rest.find('"'));
    }
    return Trim(rest.substr(0, rest.find(',')));
  }
  return {};
}

// Two lowercase hex digits per byte, high nibble first: 32 characters for MD5, as Digest expects.
std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The Authorization header line (with its line end) answering `challenge` for `uri`.
std::string DigestAuthorization(std::string_view challenge, const Options& options,
                                std::string_view uri, std::uint64_t seq) {
  // The RFC 2617 computation: HA1 = MD5(user:realm:password) and HA2 = MD5(INVITE:uri). With
  // qop=auth the response is MD5(HA1:nonce:nc:cnonce:auth:HA2); without it, MD5(HA1:nonce:HA2).
  // The nonce count is fixed at 00000001 because each call answers only one challenge.
  const std::string_view realm = ChallengeParameter(challenge, "realm");
  const std::string_view nonce = ChallengeParameter(challenge, "nonce");
  const std::string_view opaque = ChallengeParameter(challenge, "opaque");
  // Any qop value containing "auth", for example "auth,auth-int", selects qop=auth.
  const bool qop = ChallengeParameter(challenge, "qop").find("auth") != std::string_view::npos;
  // Seq makes the client nonce differ for each call of the run.
  const std::string cnonce = "c" + std::to_string(seq);
  const std::string ha1 = Md5Hex(options.user + ':' + std::string(realm) + ':' + options.password);
  const std::string ha2 = Md5Hex("INVITE:" + std::string(uri));
  const std::string response =
      qop ? Md5Hex(ha1 + ':' + std::string(nonce) + ":00000001:" + cnonce + ":auth:" + ha2)
          : Md5Hex(ha1 + ':' + std::string(nonce) + ':' + ha2);
  std::string line = "Authorization: Digest username=\"" + options.user + "\", realm=\"";
  line.append(realm).append("\", nonce=\"").append(nonce).append("\", uri=\"").append(uri);
  line.append("\", response=\"").append(response).append("\", algorithm=MD5");
  if (qop) {
    line.append(", cnonce=\"").append(cnonce).append("\", qop=auth, nc=00000001");
  }
  if (!opaque.empty()) {
    line.append(", opaque=\"").append(opaque).append("\"");
  }
  line.append("\r\n");
  return line;
}

// One UDP socket or TCP connection. After a TCP close, fd is -1 and nextEndpoint skips the
// endpoint.
struct Endpoint {
  int fd = -1;
  // Read from getsockname; it goes into Via and Contact so that answers come back to this socket.
  unsigned local_port = 0;
  // Open calls started on this endpoint, bounded by per_endpoint_window_; each call is counted
  // until it is answered or times out.
  int in_flight = 0;
  std::string input;   // TCP: bytes not yet framed
  std::string output;  // TCP: bytes the socket did not take yet
};

// One open call, kept in calls_ under its seq from the moment its INVITE is sent until its final
// answer or its timeout.
struct Call {
  // The time of the first INVITE. A challenge does not reset it, so latency and timeout cover both
  // rounds.
  Clock::time_point sent;
  std::string called;
  int endpoint = 0;
  // Set to 2 once a 401 has been answered. Answers and pending resends carrying another value are
  // then ignored.
  long cseq = 1;
  std::string authorization;  // of the INVITE with CSeq 2
};

// An INVITE to send again at `due` unless its call has been answered meanwhile.
struct Retransmission {
  // With std::greater, this ordering makes the priority queue pop the earliest due time first.
  Clock::time_point due;
  std::uint64_t seq;
  // Lets retransmit drop entries for the first INVITE once it has been replaced by the one with
  // credentials.
  long cseq;
  int interval_ms;
  bool operator>(const Retransmission& other) const { return due > other.due; }
};

struct Counts {
  long sent = 0;
  long redirects = 0;  // 302 with a Contact
  long timeouts = 0;
  long stray = 0;  // unreadable answers or answers to calls not of this run
  long late = 0;   // answers to calls already answered or timed out (also after a resend)
  long challenges = 0;
  long acks = 0;
  long retransmissions = 0;
  // A std::map, so report lists the codes in ascending order.
  std::map<int, long> other;  // final answers other than a 302 with Contact, by code
};

class LoadGenerator {
 public:
  // The run tag is 8 hex digits from 4 random bytes and appears in the Call-ID, From tag and Via
  // branch. Answers that carry another tag, such as answers to earlier runs, therefore count as
  // stray. The per-endpoint share is the window divided by the socket count, rounded up: window 32
  // with 5 sockets gives (32 + 4) / 5 = 7. The global check in nextEndpoint still caps the total
  // at 32.
  LoadGenerator(const Options& options, const sockaddr_in& target,
                std::vector<std::string> called_numbers)
      : options_(options), target_(target), called_numbers_(std::move(called_numbers)) {
    unsigned char random[4];
    RAND_bytes(random, sizeof random);
    char tag[16];
    std::snprintf(tag, sizeof tag, "%02x%02x%02x%02x", random[0], random[1], random[2], random[3]);
    run_tag_ = tag;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &target_.sin_addr, host, sizeof host);
    target_text_ = std::string(host) + ':' + std::to_string(options_.port);
    per_endpoint_window_ = (options_.window + options_.sockets - 1) / options_.sockets;
  }

  // TCP connections closed in receive have fd -1 and are skipped here.
  ~LoadGenerator() {
    for (const Endpoint& endpoint : endpoints_) {
      if (endpoint.fd >= 0) {
        ::close(endpoint.fd);
      }
    }
  }
  // Copies are deleted because two objects would close the same descriptors.
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // The endpoint is pushed before bind and connect, so on an early false return the destructor
  // still closes every socket opened so far.
  bool open() {
    for (int i = 0; i < options_.sockets; ++i) {
      Endpoint endpoint;
      endpoint.fd = ::socket(AF_INET, (options_.tcp ? SOCK_STREAM : SOCK_DGRAM), 0);
      if (endpoint.fd < 0) {
        std::perror("sip_load: socket");
        return false;
      }
      endpoints_.push_back(std::move(endpoint));
      const int fd = endpoints_.back().fd;
      // 1 MiB buffers in each direction; the kernel may grant less.
      const int size = 1 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("sip_load: bind");
        return false;
      }
      if (options_.tcp) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // O_NONBLOCK is set only afterwards, so connect blocks here until it succeeds or fails.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
          std::perror("sip_load: connect");
          return false;
        }
      }
      socklen_t length = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      endpoints_.back().local_port = ntohs(local.sin_port);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
  }

  // A single-threaded loop. Each pass decides whether sending may go on, sends what is due and
  // fits, waits up to 5 ms in ppoll, writes queued TCP bytes, reads answers, resends due INVITEs
  // and expires old calls. It ends when sending has stopped and no call is open, or 100 ms after a
  // call sent at the very end could have timed out.
  void run() {
    const Clock::time_point start = Clock::now();
    const Clock::time_point send_until =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options_.duration));
    const auto timeout = std::chrono::milliseconds(options_.timeout_ms);
    // The due time of INVITE n (0-based) is start + n / rate: at rate 1000, INVITE 250 is due at
    // 250 ms. It is only evaluated when rate > 0.
    const auto due = [&](long n) {
      return start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(n) / options_.rate));
    };
    std::vector<pollfd> fds(endpoints_.size());
    Clock::time_point now = start;
    Clock::time_point last_answer = start;
    for (;;) {
      now = Clock::now();
      // Once false, for the rest of the run the loop only waits for answers, resends and timeouts.
      const bool sending =
          now < send_until && (options_.count == 0 || counts_.sent < options_.count);
      if (!sending && calls_.empty()) {
        break;
      }
      if (now > send_until + timeout + std::chrono::milliseconds(100)) {
        break;  // whatever is still open counts as a timeout
      }
      // In saturation, INVITEs are sent until nextEndpoint finds no room. When paced, every INVITE
      // already due goes out at once, so a backlog after a slow pass is caught up. A failed send
      // ends the burst; the same seq is tried on the next pass.
      while (sending && (options_.count == 0 || counts_.sent < options_.count) &&
             (options_.rate <= 0 || due(counts_.sent) <= now)) {
        const int endpoint = nextEndpoint();
        if (endpoint < 0 || !startCall(endpoint, now)) {
          break;
        }
      }
      // Sleep until the next INVITE is due (not a busy wait: the server needs the cores),
      // or until an answer makes room in a full window.
      std::chrono::nanoseconds wait = std::chrono::milliseconds(5);
      // Wait until the next INVITE is due, clamped to between 0 and 5 ms. With a full window it
      // stays at 5 ms, and an arriving answer wakes ppoll sooner.
      if (options_.rate > 0 && sending && static_cast<int>(calls_.size()) < options_.window) {
        wait = std::clamp<std::chrono::nanoseconds>(due(counts_.sent) - now,
                                                    std::chrono::nanoseconds(0), wait);
      }
      // The wait is at most 5 ms, so it always fits in tv_nsec.
      const timespec wait_time{.tv_sec = 0, .tv_nsec = static_cast<long>(wait.count())};
      for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        // POLLOUT is requested only while TCP bytes are queued; otherwise a writable socket would
        // end every wait at once. Entries with fd -1 are ignored by poll.
        fds[i] = {endpoints_[i].fd,
                  static_cast<short>(POLLIN | (endpoints_[i].output.empty() ? 0 : POLLOUT)), 0};
      }
      ::ppoll(fds.data(), fds.size(), &wait_time, nullptr);
      for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        if (fds[i].revents & POLLOUT) {
          flush(endpoints_[i]);
        }
        // Errors and hang-ups also lead to recv, which is where a closed TCP connection is
        // noticed.
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
          if (receive(static_cast<int>(i))) {
            last_answer = Clock::now();
          }
        }
      }
      now = Clock::now();
      retransmit(now);
      // Calls whose first INVITE was sent before now minus the timeout are counted as timeouts.
      expire(now - timeout);
    }
    // The loop can end 100 ms past the last possible timeout with calls still open; they count as
    // timeouts here.
    counts_.timeouts += static_cast<long>(calls_.size());  // still open at the end
    // The rate period is the send period, extended to the last answer. With duration 10 s, a last
    // answer at 10.02 s and a loop exit at 12.1 s, elapsed is 10.02 s. If count ends sending and
    // all answers arrive by 3 s, `now` is about 3 s and that is used.
    const Clock::time_point end = std::max(std::min(now, send_until), last_answer);
    elapsed_ = std::chrono::duration<double>(end - start).count();
  }

  // Returns the exit code: 0 only if INVITEs were sent, every one got a 302 with Contact, and no
  // stray answer came. Timeouts, other codes or strays give 1; late answers alone do not.
  int report() const {
    long others = 0;
    std::string codes;
    for (const auto& [code, count] : counts_.other) {
      others += count;
      // Builds a list such as "404:3,486:1" in ascending code order.
      codes += (codes.empty() ? "" : ",") + std::to_string(code) + ':' + std::to_string(count);
    }
    const long answers = counts_.redirects + others;
    const double rate = elapsed_ > 0 ? static_cast<double>(answers) / elapsed_ : 0.0;
    std::vector<double> sorted = latencies_ms_;
    std::sort(sorted.begin(), sorted.end());
    // The percentile index is q * (n - 1), truncated: with 101 latencies, p90 is element 90 of the
    // sorted list. With no latencies every percentile is 0.
    const auto at = [&](double q) {
      return sorted.empty()
                 ? 0.0
                 : sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    };
    std::printf("sent %ld INVITEs, 302 with Contact %ld, other final answers %ld%s%s%s\n",
                counts_.sent, counts_.redirects, others, codes.empty() ? "" : " (", codes.c_str(),
                codes.empty() ? "" : ")");
    std::printf(
        "timeouts %ld, stray answers %ld, late answers %ld, challenges answered %ld, ACKs sent "
        "%ld, INVITEs sent "
        "again %ld\n",
        counts_.timeouts, counts_.stray, counts_.late, counts_.challenges, counts_.acks,
        counts_.retransmissions);
    std::printf("elapsed %.3f s, %.0f answers/s\n", elapsed_, rate);
    if (!sorted.empty()) {
      std::printf("latency p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", at(0.50),
                  at(0.90), at(0.99), sorted.back());
    }
    std::printf(
        "RESULT transport=%s sent=%ld redirects=%ld other=%ld codes=%s timeouts=%ld stray=%ld "
        "late=%ld "
        "challenges=%ld acks=%ld retransmissions=%ld elapsed=%.3f rate=%.0f p50=%.3f p90=%.3f "
        "p99=%.3f max=%.3f\n",
        options_.tcp ? "tcp" : "udp", counts_.sent, counts_.redirects, others,
        codes.empty() ? "-" : codes.c_str(), counts_.timeouts, counts_.stray, counts_.late,
        counts_.challenges, counts_.acks, counts_.retransmissions, elapsed_, rate, at(0.50),
        at(0.90), at(0.99), sorted.empty() ? 0.0 : sorted.back());
    return counts_.sent > 0 && counts_.redirects == counts_.sent && counts_.stray == 0 ? 0 : 1;
  }

 private:
  // The next open endpoint, round-robin, whose share of the window has room; -1 when none.
  int nextEndpoint() {
    // The global window is checked first. Then up to one full round of endpoints is tried,
    // starting after the last one picked, skipping closed or full ones. The counter advances on
    // every try, which spreads calls across endpoints.
    if (static_cast<int>(calls_.size()) >= options_.window) {
      return -1;
    }
    for (std::size_t tried = 0; tried < endpoints_.size(); ++tried) {
      const int i = static_cast<int>(next_endpoint_++ % endpoints_.size());
      if (endpoints_[i].fd >= 0 && endpoints_[i].in_flight < per_endpoint_window_) {
        return i;
      }
    }
    return -1;
  }

  bool startCall(int endpoint, Clock::time_point now) {
    // Seq is the count of INVITEs sent so far, so seqs run 0, 1, 2 and so on. A failed send leaves
    // counts_.sent unchanged, so the same seq is used again. Numbers from the file are taken by
    // seq modulo their count: with 3 numbers, seq 4 dials the second.
    const std::uint64_t seq = static_cast<std::uint64_t>(counts_.sent);
    Call call{.sent = now,
              .called = called_numbers_.empty() ? CalledNumber(options_.called, seq)
                                                : called_numbers_[seq % called_numbers_.size()],
              .endpoint = endpoint,
              .cseq = 1,
              .authorization = {}};
    // The INVITE is built into message_, which send then transmits.
    buildInvite(seq, call, {});
    if (!send(endpoints_[endpoint])) {
      return false;  // UDP send buffer full: try again after the next poll
    }
    ++counts_.sent;
    ++endpoints_[endpoint].in_flight;
    // Appended in send order, so times in order_ never decrease; expire relies on that.
    order_.emplace_back(seq, now);
    calls_.emplace(seq, std::move(call));
    scheduleRetransmission(now, seq, 1, options_.t1_ms);
    return true;
  }

  void scheduleRetransmission(Clock::time_point now, std::uint64_t seq, long cseq,
                              int interval_ms) {
    // Does nothing over TCP or when --t1 is 0.
    if (!options_.tcp && options_.t1_ms > 0) {
      retransmissions_.push({now + std::chrono::milliseconds(interval_ms), seq, cseq, interval_ms});
    }
  }

  // Pops every entry due by `now`. Entries whose call has closed or moved to another CSeq are
  // dropped. Each surviving entry is resent with the call's stored authorization, which is empty
  // for CSeq 1, and rescheduled even if the send failed. With t1 500 and timeout 2000, an
  // unanswered INVITE is resent at about 500 and 1500 ms and expired at 2000 ms; the entry due at
  // 3500 ms is then dropped.
  void retransmit(Clock::time_point now) {
    while (!retransmissions_.empty() && retransmissions_.top().due <= now) {
      const Retransmission due = retransmissions_.top();
      retransmissions_.pop();
      const auto call = calls_.find(due.seq);
      if (call == calls_.end() || call->second.cseq != due.cseq) {
        continue;  // answered, timed out or challenged meanwhile
      }
      buildInvite(due.seq, call->second, call->second.authorization);
      if (send(endpoints_[call->second.endpoint])) {
        ++counts_.retransmissions;
      }
      scheduleRetransmission(now, due.seq, due.cseq, std::min(due.interval_ms * 2, 4000));
    }
  }

  // Shared by INVITE, ACK and the Digest uri, so all three carry the same request URI.
  void appendRequestUri(const Call& call) {
    message_.append("sip:").append(call.called).append("@").append(target_text_);
  }

  // Via, From and Call-ID of a call: the same in the INVITE and its ACK.
  void appendDialogHeaders(std::uint64_t seq, const Call& call) {
    const Endpoint& endpoint = endpoints_[call.endpoint];
    const std::string seq_text = std::to_string(seq);
    message_.append("Via: SIP/2.0/").append(options_.tcp ? "TCP" : "UDP");
    message_.append(" 127.0.0.1:").append(std::to_string(endpoint.local_port));
    message_.append(";branch=z9hG4bK").append(run_tag_).append(".").append(seq_text);
    message_.append(".").append(std::to_string(call.cseq)).append(";rport\r\n");
    message_.append("Max-Forwards: 70\r\n");
    message_.append("From: <sip:").append(options_.calling).append("@127.0.0.1>;tag=");
    message_.append(run_tag_).append(seq_text).append("\r\n");
    message_.append("Call-ID: ").append(seq_text).append(".").append(run_tag_);
    message_.append("@127.0.0.1\r\n");
  }

  // `authorization` is either empty or a complete header line ending in CRLF.
  void buildInvite(std::uint64_t seq, const Call& call, std::string_view authorization) {
    message_.clear();
    message_.append("INVITE ");
    appendRequestUri(call);
    message_.append(" SIP/2.0\r\n");
    appendDialogHeaders(seq, call);
    message_.append("To: <sip:").append(call.called).append("@");
    message_.append(target_text_).append(">\r\n");
    message_.append("CSeq: ").append(std::to_string(call.cseq)).append(" INVITE\r\n");
    message_.append("Contact: <sip:").append(options_.calling).append("@127.0.0.1:");
    message_.append(std::to_string(endpoints_[call.endpoint].local_port));
    message_.append(options_.tcp ? ";transport=tcp>\r\n" : ">\r\n");
    message_.append(authorization);
    message_.append("User-Agent: sip_load\r\nContent-Length: 0\r\n\r\n");
  }

  // The To header, with its tag, is copied from the answer. The CSeq number is the call's current
  // one, so the ACK for a 401 carries 1, since handle sends it before raising the call to 2.
  void buildAck(std::uint64_t seq, const Call& call, std::string_view to) {
    message_.clear();
    message_.append("ACK ");
    appendRequestUri(call);
    message_.append(" SIP/2.0\r\n");
    appendDialogHeaders(seq, call);
    message_.append("To: ").append(to).append("\r\n");
    message_.append("CSeq: ").append(std::to_string(call.cseq)).append(" ACK\r\n");
    message_.append("Content-Length: 0\r\n\r\n");
  }

  // Sends message_ on the endpoint. UDP: false when the socket does not take it now. TCP:
  // what the socket does not take is queued and sent when it can (false on a broken link).
  bool send(Endpoint& endpoint) {
    // One datagram per message. sendto fails, for example with EAGAIN when the send buffer is
    // full, and the caller then retries later.
    if (!options_.tcp) {
      return ::sendto(endpoint.fd, message_.data(), message_.size(), 0,
                      reinterpret_cast<const sockaddr*>(&target_), sizeof target_) >= 0;
    }
    // A direct write is tried only when nothing is queued. Otherwise the message goes behind the
    // queue so the bytes on the stream keep their order. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of SIGPIPE.
    if (endpoint.output.empty()) {
      const ssize_t written = ::send(endpoint.fd, message_.data(), message_.size(), MSG_NOSIGNAL);
      if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
      // On EAGAIN nothing was written, so the whole message is queued; after a partial write, only
      // the tail is.
      const std::size_t done = written < 0 ? 0 : static_cast<std::size_t>(written);
      endpoint.output.append(message_, done);
      return true;
    }
    endpoint.output.append(message_);
    return true;
  }

  // Called on POLLOUT. Only the bytes the socket accepted are removed; after an error the queue
  // stays as it is.
  void flush(Endpoint& endpoint) {
    const ssize_t written =
        ::send(endpoint.fd, endpoint.output.data(), endpoint.output.size(), MSG_NOSIGNAL);
    if (written > 0) {
      endpoint.output.erase(0, static_cast<std::size_t>(written));
    }
  }

  // Reads what the endpoint has; true when at least one answer was handled.
  bool receive(int index) {
    // At most 64 reads per call, so one busy socket cannot hold up the other endpoints or the
    // timers; the remainder is read after the next poll.
    Endpoint& endpoint = endpoints_[index];
    bool any = false;
    for (int burst = 0; burst < 64; ++burst) {
      const ssize_t received = ::recv(endpoint.fd, buffer_, sizeof buffer_, 0);
      if (received <= 0) {
        // On TCP a zero return means the server closed the connection. On UDP it is an empty
        // datagram and just ends the burst.
        if (received == 0 && options_.tcp) {
          std::fprintf(stderr, "sip_load: the server closed connection %d\n", index);
          ::close(endpoint.fd);
          endpoint.fd = -1;  // poll ignores it from now on
        }
        break;
      }
      if (!options_.tcp) {
        // Each UDP datagram is handled as one whole message.
        any |= handle(std::string_view(buffer_, static_cast<std::size_t>(received)));
        continue;
      }
      endpoint.input.append(buffer_, static_cast<std::size_t>(received));
      // Counts the bytes consumed. They are erased once, after all complete messages in the buffer
      // are handled, rather than after each one.
      std::size_t used = 0;
      for (;;) {
        std::string_view rest = std::string_view(endpoint.input).substr(used);
        while (rest.starts_with("\r\n")) {  // keep-alives between messages
          rest.remove_prefix(2);
          used += 2;
        }
        const std::optional<SipAnswer> answer = ParseAnswer(rest);
        if (!answer) {
          // Bytes are dropped only when no answer can follow: over 64 KiB without a complete
          // header block, or 8 bytes that do not start a status line. Fewer bytes may still be the
          // start of one, so they are kept.
          if (rest.size() > 65536 || (rest.size() >= 8 && !rest.starts_with("SIP/2.0 "))) {
            ++counts_.stray;  // no answer can be framed from here on: drop the bytes
            used = endpoint.input.size();
          }
          break;
        }
        // For a 300-byte header block and Content-Length 120, a message needs 420 bytes. With only
        // 350 buffered, the loop waits for more.
        const std::size_t length = answer->header_length + answer->content_length;
        if (rest.size() < length) {
          break;
        }
        any |= handle(rest.substr(0, length));
        used += length;
      }
      endpoint.input.erase(0, used);
    }
    return any;
  }

  // Provisional answers are ignored without being counted. Unreadable answers and final answers
  // whose CSeq method is not INVITE count as stray.
  bool handle(std::string_view message) {
    const std::optional<SipAnswer> answer = ParseAnswer(message);
    if (!answer || answer->status < 200 || answer->cseq_method != "INVITE") {
      counts_.stray += answer && answer->status < 200 ? 0 : 1;  // provisional: not counted
      return false;
    }
    // Call-ID: "<seq>.<run tag>@127.0.0.1"
    std::uint64_t seq = 0;
    const std::string_view id = answer->call_id;
    const auto [after, error] = std::from_chars(id.data(), id.data() + id.size(), seq);
    const auto call = calls_.find(seq);
    if (error != std::errc{} ||
        !id.substr(static_cast<std::size_t>(after - id.data())).starts_with("." + run_tag_) ||
        seq >= static_cast<std::uint64_t>(counts_.sent)) {
      ++counts_.stray;
      return false;
    }
    // A known seq whose call has closed, or whose CSeq has moved on, such as a final answer to the
    // first INVITE arriving after the challenge was answered, counts as late.
    if (call == calls_.end() || call->second.cseq != answer->cseq) {
      ++counts_.late;
      return false;
    }
    Call& open = call->second;
    // The ACK is sent before the challenge check, so a 401 is acknowledged too.
    buildAck(seq, open, answer->to);
    if (send(endpoints_[open.endpoint])) {
      ++counts_.acks;
    }
    // Only one challenge is answered per call. A 401 to the INVITE with CSeq 2 falls through and
    // is counted among the other final answers.
    if (answer->status == 401 && open.cseq == 1 && !options_.user.empty()) {
      ++counts_.challenges;
      // message_ serves as scratch space for the URI. DigestAuthorization returns its own string
      // before buildInvite clears message_, which the URI view points into.
      message_.clear();
      appendRequestUri(open);
      open.authorization = DigestAuthorization(answer->www_authenticate, options_, message_, seq);
      open.cseq = 2;
      buildInvite(seq, open, open.authorization);
      send(endpoints_[open.endpoint]);
      // `sent` and in_flight stay as they are. Resend entries carrying CSeq 1 will be dropped.
      scheduleRetransmission(Clock::now(), seq, open.cseq, options_.t1_ms);
      return true;
    }
    // Measured from the first INVITE to this final answer, including resends and the challenge
    // round.
    latencies_ms_.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - open.sent).count());
    if (answer->status == 302 && !answer->contact.empty()) {
      ++counts_.redirects;
    } else {
      ++counts_.other[answer->status];
    }
    // This frees room in the window. Matching entries left in order_ and in the resend queue are
    // discarded when they are reached.
    --endpoints_[open.endpoint].in_flight;
    calls_.erase(call);
    return true;
  }

  // Calls are in order_ by their first INVITE; the front ones past the timeout are dropped.
  void expire(Clock::time_point sent_before) {
    while (!order_.empty()) {
      const auto [seq, sent] = order_.front();
      const auto call = calls_.find(seq);
      if (call != calls_.end()) {
        if (sent >= sent_before) {
          return;
        }
        ++counts_.timeouts;
        --endpoints_[call->second.endpoint].in_flight;
        calls_.erase(call);
      }
      order_.pop_front();
    }
  }

  // A reference; main's Options outlives the generator.
  const Options& options_;
  sockaddr_in target_;
  std::vector<std::string> called_numbers_;
  std::string run_tag_;
  std::string target_text_;
  int per_endpoint_window_ = 1;
  std::vector<Endpoint> endpoints_;
  std::size_t next_endpoint_ = 0;
  // Open calls by seq; the map's size is the in-flight count compared with the window.
  std::unordered_map<std::uint64_t, Call> calls_;
  // Seq and first-send time of each call, in send order, for expire.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> order_;
  std::priority_queue<Retransmission, std::vector<Retransmission>, std::greater<>> retransmissions_;
  // One buffer for every outgoing message. Each build clears it, and send reads it straight
  // afterwards.
  std::string message_;
  // 64 KiB per read: enough for any UDP datagram, and one TCP read.
  char buffer_[65536];
  Counts counts_;
  std::vector<double> latencies_ms_;
  double elapsed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 for bad options, a non-loopback host, an empty or unreadable number file, or a
  // failed open; otherwise report decides between 0 and 1.
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  const std::optional<sockaddr_in> target = LoopbackAddress(options->host, options->port);
  if (!target) {
    std::fprintf(stderr, "sip_load: %s is not a loopback address; refused\n",
                 options->host.c_str());
    return 2;
  }
  std::vector<std::string> called_numbers;
  if (!options->called_file.empty()) {
    // A file that cannot be opened yields no lines and ends in the "no called numbers" error
    // below.
    std::ifstream file(options->called_file);
    for (std::string line; std::getline(file, line);) {
      // Trailing CRs are cut first, then spaces and tabs, and blank lines are skipped. For an
      // empty or all-CR line, find_last_not_of gives npos, and npos + 1 wraps to 0, leaving an
      // empty string.
      line = std::string(Trim(line.substr(0, line.find_last_not_of("\r") + 1)));
      if (!line.empty()) {
        called_numbers.push_back(line);
      }
    }
    if (called_numbers.empty()) {
      std::fprintf(stderr, "sip_load: no called numbers in %s\n", options->called_file.c_str());
      return 2;
    }
  }
  // The temporary string for the rate lives until the end of the full expression, so its c_str
  // stays valid during printf.
  std::printf("sip_load: INVITEs to %s:%u over %s, %d %s, window %d, %s for %.1f s\n",
              options->host.c_str(), options->port, options->tcp ? "TCP" : "UDP", options->sockets,
              options->tcp ? "connections" : "sockets", options->window,
              options->rate > 0 ? (std::to_string(options->rate) + "/s").c_str() : "saturation",
              options->duration);
  // make_unique puts the generator, together with its 64 KiB read buffer, on the heap rather than
  // on main's stack.
  auto generator = std::make_unique<LoadGenerator>(*options, *target, std::move(called_numbers));
  // Times only the opening of sockets and connections.
  const Clock::time_point opening = Clock::now();
  if (!generator->open()) {
    return 2;
  }
  // A listener with a short backlog shows here: a refused SYN is retried after 1, 3, 7 s.
  std::printf("%s opened in %.3f s\n", options->tcp ? "connections" : "sockets",
              std::chrono::duration<double>(Clock::now() - opening).count());
  generator->run();
  return generator->report();
}
