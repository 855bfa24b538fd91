// imnp_sim: plays an iMNP (number portability) server for the routing server's iMNP client.
// Loopback addresses only.
//
// The protocol is line based text over TCP. Every line the client sends ends with the
// eight upper-case hex digits of its check value; a line whose check value does not fit
// is logged and dropped. A query "called,calling,Cvn,request" is answered with
// "<marker><routing number>,<calling>,<request>", where the routing number is the code of
// the longest configured prefix of the called number followed by the called number; the
// client reads the routing number up to the first "," and the request number after the
// last ",". Call-state lines ("conn:", "reje:", "reji:") are logged and not answered.
//
// One thread, one poll loop: delayed answers wait in a queue with their due time, so a
// delay never holds up other connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/imnp/ImnpCheckValue.h"

namespace {

using Clock = std::chrono::steady_clock;

// handleLine splits this many trailing characters off every line and compares them with the check
// value of the rest, formatted as upper-case hex.
constexpr std::size_t kCheckDigits = 8;
// Far above the client's longest message (259 bytes); a longer line is garbage.
constexpr std::size_t kMaxLine = 4096;

// One --route PREFIX=CODE pair; codeFor puts the code in front of the called number when the
// prefix matches.
struct Route {
  std::string prefix;
  std::string code;
};

// Filled once by ParseOptions and then only read; Server keeps a reference to it, so it must
// outlive the Server, as it does in main.
struct Options {
  std::string host = "127.0.0.1";
  long port = 0;
  // A later --route with the same prefix replaces the earlier one, so each prefix appears at most
  // once here.
  std::vector<Route> routes;  // longest prefix first
  // Used by codeFor when no route prefix matches the called number.
  std::string default_code = "99999";
  // The single character that starts each answer line, ahead of the code.
  char marker = 'A';
  // Accepted range 0 to 3600000, one hour; the same delay applies to every answer.
  long delay_ms = 0;
  bool silent = false;
  // Checked with starts_with against the called number, in addition to the global --silent switch.
  std::vector<std::string> silent_prefixes;
  long disconnect_after = 0;  // 0: never
  std::string log_file;
};

// Printed by main whenever ParseOptions returns no options, including for --help.
void Usage() {
  std::fprintf(
      stderr,
      "usage: imnp_sim --port N [options]     answer iMNP queries over TCP\n"
      "  --host ADDR             loopback address to listen on (127.0.0.1)\n"
      "  --port N                TCP port to listen on\n"
      "  --route PREFIX=CODE     code for called numbers starting with PREFIX; the longest\n"
      "                          matching prefix wins; repeatable\n"
      "  --default-code CODE     code when no prefix matches (99999, which no group knows)\n"
      "  --marker C              first character of every answer (A)\n"
      "  --delay MS              answer each query MS milliseconds after it arrived (0)\n"
      "  --silent                never answer\n"
      "  --silent-prefix PREFIX  never answer called numbers starting with PREFIX; repeatable\n"
      "  --disconnect-after N    close a connection after its N-th query (and answer)\n"
      "  --log FILE              append the log to FILE instead of standard output\n"
      "Every received line, every answer and a summary at the end (SIGTERM/SIGINT) are\n"
      "logged, one line each.\n");
}

// The whole text must be consumed, so "12x" stops at 'x' and is refused, as is an empty text;
// from_chars accepts a leading '-', which the min bound then rejects for min >= 0.
std::optional<long> ParseInteger(std::string_view text, long min, long max) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// Codes and prefixes go into answer lines: no separators, blanks or line ends.
bool IsWireText(std::string_view text) {
  // An empty text is refused as well, so no option can produce an empty code, prefix or marker.
  return !text.empty() && std::ranges::none_of(text, [](char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
}

// Returns nullopt for --help, an option without a value, an unknown option or a bad value, after
// printing the reason; main then prints the usage and exits with 2.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // The only option without a value, so it is handled before the check that a value follows.
    if (name == "--silent") {
      options.silent = true;
      continue;
    }
    if (name == "--help" || name == "-h") {
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "imnp_sim: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    // Consumes the value, so afterwards argv[i - 1] is the option name and argv[i] its value.
    const std::string_view value = argv[++i];
    // Writes target only when parsing succeeds, and the bool result becomes ok.
    const auto integer = [&](long min, long max, long& target) {
      const std::optional<long> parsed = ParseInteger(value, min, max);
      if (parsed) {
        target = *parsed;
      }
      return parsed.has_value();
    };
    bool ok = true;
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      ok = integer(1, 65535, options.port);
    } else if (name == "--route") {
      // Splits at the first '=', so "491=77" gives prefix "491" and code "77"; "=77" fails because
      // the prefix is empty.
      const std::size_t equals = value.find('=');
      ok = equals != std::string_view::npos && IsWireText(value.substr(0, equals)) &&
           IsWireText(value.substr(equals + 1));
      if (ok) {
        const std::string prefix(value.substr(0, equals));
        // Drops an earlier route with the same prefix: --route 49=1 --route 49=2 leaves only 49=2.
        std::erase_if(options.routes, [&](const Route& route) { return route.prefix == prefix; });
        options.routes.push_back({prefix, std::string(value.substr(equals + 1))});
      }
    } else if (name == "--default-code") {
      ok = IsWireText(value);
      options.default_code = value;
    } else if (name == "--marker") {
      ok = value.size() == 1 && IsWireText(value);
      // The empty check guards front(); a longer value already made ok false, and the error return
      // follows below.
      options.marker = value.empty() ? 'A' : value.front();
    } else if (name == "--delay") {
      ok = integer(0, 3600000, options.delay_ms);
    } else if (name == "--silent-prefix") {
      ok = IsWireText(value);
      options.silent_prefixes.emplace_back(value);
    } else if (name == "--disconnect-after") {
      ok = integer(1, 2000000000, options.disconnect_after);
    } else if (name == "--log") {
      options.log_file = value;
    } else {
      // i was already advanced past the value, so argv[i - 1] is the unknown option name.
      std::fprintf(stderr, "imnp_sim: unknown option %s\n", argv[i - 1]);
      return std::nullopt;
    }
    if (!ok) {
      std::fprintf(stderr, "imnp_sim: bad value '%s' for %s\n", argv[i], argv[i - 1]);
      return std::nullopt;
    }
  }
  // The --port parser refuses 0, so 0 here can only mean the option was not given.
  if (options.port == 0) {
    std::fprintf(stderr, "imnp_sim: --port is needed\n");
    return std::nullopt;
  }
  // Sorts by prefix length, longest first, so the first match in codeFor is the longest one: with
  // routes 49 and 4915, called 491511 matches 4915. Routes of equal length keep their command-line
  // order.
  std::ranges::stable_sort(options.routes, std::greater<>{},
                           [](const Route& route) { return route.prefix.size(); });
  return options;
}

// One line per event, with the time of day, flushed at once so that a reader of the file
// sees it while the simulator runs.
class Log {
 public:
  // Does not own the stream; main closes it when it is a log file.
  explicit Log(std::FILE* out) : out_(out) {}

  // The format index is 2 because the implicit this pointer counts as argument 1, which lets the
  // compiler check each call's arguments against the format.
  __attribute__((format(printf, 2, 3))) void line(const char* format, ...) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // gmtime_r gives UTC, so the time of day shown is UTC, not local time.
    tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    // Milliseconds are truncated from the nanoseconds: 123987654 ns prints as 123.
    std::fprintf(out_, "%02d:%02d:%02d.%03ld ", parts.tm_hour, parts.tm_min, parts.tm_sec,
                 now.tv_nsec / 1000000);
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
};

// Counts for the whole run; main prints them in the summary after run returns.
struct Totals {
  unsigned long long connections = 0;
  unsigned long long queries = 0;
  unsigned long long answers = 0;
  unsigned long long call_states = 0;
  unsigned long long bad_lines = 0;
};

// Owns its socket: the destructor closes fd when closeFinished erases the Connection from
// connections_.
struct Connection {
  // Unique and increasing from 1; pending answers refer to the connection by this id, not by
  // pointer, because the connection may be erased before its answer is due.
  std::uint64_t id = 0;
  int fd = -1;
  std::string peer;
  // Received bytes after the last complete line, kept until their newline arrives.
  std::string input;
  // Answer bytes that send has not yet accepted; a non-empty buffer makes run poll for POLLOUT.
  std::string output;
  bool skipping = false;  // inside an overlong line, up to its line end
  long queries = 0;
  bool limit_reached = false;  // --disconnect-after: no more lines are read
  // Only marks the connection; the socket is closed when closeFinished erases it at the end of the
  // poll round.
  bool closed = false;

  ~Connection() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

struct PendingAnswer {
  Clock::time_point due;
  std::uint64_t connection;
  // Includes the trailing newline, which sendDue leaves out of the log line.
  std::string text;
};

// Always returns at least one part: "a,,b" gives "a", "", "b" and "" gives one empty part. When no
// separator follows, substr with npos takes the rest of the text.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

// A request number: decimal, 32-bit unsigned.
std::optional<std::uint32_t> ParseRequest(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::optional<long> value = ParseInteger(text, 0, 0xFFFFFFFFL);
  return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

// One thread drives everything through run: it reads lines into handleLine, queues answers in
// pending_, moves due answers into each connection's output in sendDue, and removes finished
// connections in closeFinished.
class Server {
 public:
  Server(const Options& options, Log& log) : options_(options), log_(log) {}

  bool listen(std::uint32_t address);
  int run(int signal_fd);
  const Totals& totals() const { return totals_; }

 private:
  void accept();
  void receive(Connection& connection);
  void handleLine(Connection& connection, std::string_view line);
  void handleQuery(Connection& connection, const std::vector<std::string_view>& fields);
  bool handleCallState(Connection& connection, std::string_view body);
  void sendDue();
  void flush(Connection& connection);
  void closeFinished();
  bool hasPending(std::uint64_t connection) const;
  const std::string& codeFor(std::string_view called) const;

  const Options& options_;
  Log& log_;
  Totals totals_;
  int listen_fd_ = -1;
  std::uint64_t next_id_ = 1;
  // unique_ptr keeps each Connection at a fixed address while the vector grows or shrinks, so
  // references taken in run stay valid across accept.
  std::vector<std::unique_ptr<Connection>> connections_;
  // sendDue therefore only has to look at the front of the queue.
  std::deque<PendingAnswer> pending_;  // one delay for all, so due times only grow
  std::string answer_;                 // reused buffer of the answer being built
};

// The socket is non-blocking so that accept's loop stops at EAGAIN; SO_REUSEADDR allows a quick
// restart on the same port. A failure of socket, bind or listen is reported through errno.
bool Server::listen(std::uint32_t address) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::fprintf(stderr, "imnp_sim: cannot listen on %s:%ld: %s\n", options_.host.c_str(),
                 options_.port, std::strerror(errno));
    return false;
  }
  return true;
}

// Rebuilds the poll set on every round because connections come and go; slot 0 is the signal
// descriptor, slot 1 the listening socket, and slot i + 2 is connections_[i].
int Server::run(int signal_fd) {
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({signal_fd, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& connection : connections_) {
      short events = POLLIN;  // also after the limit: input is drained so the close is a FIN
      if (!connection->output.empty()) {
        events |= POLLOUT;
      }
      fds.push_back({connection->fd, events, 0});
    }
    // -1 blocks until something happens when nothing is pending; otherwise the wait runs to the
    // earliest due time, rounded up (2.3 ms becomes 3) so poll does not wake early and spin, and
    // an overdue answer gives 0.
    int timeout = -1;
    if (!pending_.empty()) {
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(pending_.front().due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(wait.count(), 0));
    }
    // EINTR is not an error here: the round continues and sendDue and closeFinished still run.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "imnp_sim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    // A SIGTERM or SIGINT ends the loop with status 0, and main then logs the summary.
    if (fds[0].revents & POLLIN) {
      return 0;
    }
    // Connections accepted below are not in fds yet; only the first ones are matched.
    const std::size_t polled = fds.size() - 2;
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& connection = *connections_[i];
      const short revents = fds[i + 2].revents;
      // POLLHUP and POLLERR also go to receive, whose recv returns 0 or an error and so marks the
      // connection closed.
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        receive(connection);
      }
      // receive may have closed the connection, in which case nothing more is sent.
      if (!connection.closed && (revents & POLLOUT)) {
        flush(connection);
      }
    }
    if (fds[1].revents & POLLIN) {
      accept();
    }
    // Runs after the reads, so an answer queued with zero delay in this round is sent in the same
    // round.
    sendDue();
    // Runs last because erasing connections earlier would shift connections_ against the fds
    // indices used above.
    closeFinished();
  }
}

// Accepts every queued connection until the non-blocking accept4 reports EAGAIN; any other error
// is logged and also ends the loop.
void Server::accept() {
  while (true) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log_.line("accept failed: %s", std::strerror(errno));
      }
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->id = next_id_++;
    connection->fd = fd;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    connection->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    ++totals_.connections;
    log_.line("%s connected", connection->peer.c_str());
    connections_.push_back(std::move(connection));
  }
}

// Reads until the socket has no more data, turning each complete line into a handleLine call.
void Server::receive(Connection& connection) {
  char buffer[4096];
  while (!connection.closed) {
    const ssize_t size = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return;
    }
    // 0 is an orderly close by the peer, and a negative result a receive error. Queued answers for
    // this connection stay in pending_ and are discarded by sendDue once the connection is gone.
    if (size <= 0) {
      const std::size_t dropped = std::ranges::count_if(pending_, [&](const PendingAnswer& answer) {
        return answer.connection == connection.id;
      });
      log_.line("%s disconnected%s%s", connection.peer.c_str(), size < 0 ? ": " : "",
                size < 0 ? std::strerror(errno) : "");
      if (dropped > 0) {
        log_.line("%s %zu delayed answers not sent", connection.peer.c_str(), dropped);
      }
      connection.closed = true;
      return;
    }
    // After the query limit, reading continues only to notice the peer's close, and the data is
    // discarded.
    if (connection.limit_reached) {
      continue;  // drained and ignored
    }
    connection.input.append(buffer, static_cast<std::size_t>(size));
    std::size_t start = 0;
    // The limit check stops line handling at the query that reached the limit, so later lines in
    // the same buffer are not handled.
    for (std::size_t end; !connection.limit_reached &&
                          (end = connection.input.find('\n', start)) != std::string::npos;
         start = end + 1) {
      // The first line end after an overlong line only ends that garbage, and the fragment before
      // it is dropped unhandled.
      if (connection.skipping) {
        connection.skipping = false;
        continue;
      }
      std::string_view line(connection.input.data() + start, end - start);
      // Strips a trailing CR and blanks, so "abc \r" becomes "abc" before the check value is read
      // from its end.
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.remove_suffix(1);
      }
      // Empty lines are skipped silently and do not count as bad lines.
      if (!line.empty()) {
        handleLine(connection, line);
      }
    }
    // Once the limit is reached everything left is discarded; otherwise only the handled lines are
    // removed and the partial last line stays.
    connection.input.erase(0, connection.limit_reached ? connection.input.size() : start);
    // Only the unterminated remainder is left at this point. Past kMaxLine it is dropped, counted
    // once as a bad line, and the rest of that line is skipped up to its newline.
    if (connection.input.size() > kMaxLine) {
      ++totals_.bad_lines;
      log_.line("%s bad line: longer than %zu bytes", connection.peer.c_str(), kMaxLine);
      connection.input.clear();
      connection.skipping = true;
    }
  }
}

// Verifies the check value before classifying the line, so a line with a wrong check value is
// never handled as a query or a call state.
void Server::handleLine(Connection& connection, std::string_view line) {
  const char* peer = connection.peer.c_str();
  const int length = static_cast<int>(line.size());
  // A line this short cannot hold the check digits at all.
  if (line.size() < kCheckDigits) {
    ++totals_.bad_lines;
    log_.line("%s bad check value: %.*s", peer, length, line.data());
    return;
  }
  const std::string_view body = line.substr(0, line.size() - kCheckDigits);
  char expected[kCheckDigits + 1];
  // %08X yields exactly eight upper-case, zero-padded hex digits, so a check value sent in lower
  // case does not compare equal.
  std::snprintf(expected, sizeof expected, "%08X", cv::imnp::ImnpCheckValue(body));
  if (line.substr(body.size()) != expected) {
    ++totals_.bad_lines;
    log_.line("%s bad check value: %.*s (expected %s)", peer, length, line.data(), expected);
    return;
  }
  // A call-state line that handleCallState refuses falls through and is counted as a bad line.
  if (body.starts_with("conn:") || body.starts_with("reje:") || body.starts_with("reji:")) {
    if (handleCallState(connection, body)) {
      return;
    }
  } else {
    const std::vector<std::string_view> fields = Split(body, ',');
    // Needs exactly four fields, a non-empty called number, "Cvn" as the third field and a decimal
    // request number; the calling number may be empty.
    if (fields.size() == 4 && !fields[0].empty() && fields[2] == "Cvn" && ParseRequest(fields[3])) {
      handleQuery(connection, fields);
      return;
    }
  }
  ++totals_.bad_lines;
  log_.line("%s bad line: %.*s", peer, length, line.data());
}

// Relies on handleLine having checked the fields, which is why the request number is dereferenced
// without a test.
void Server::handleQuery(Connection& connection, const std::vector<std::string_view>& fields) {
  const std::string_view called = fields[0];
  const std::string_view calling = fields[1];
  const std::uint32_t request = *ParseRequest(fields[3]);
  ++totals_.queries;
  ++connection.queries;
  const bool silent =
      options_.silent || std::ranges::any_of(options_.silent_prefixes, [&](const std::string& p) {
        return called.starts_with(p);
      });
  log_.line("%s query called %.*s calling %.*s request %u%s", connection.peer.c_str(),
            static_cast<int>(called.size()), called.data(), static_cast<int>(calling.size()),
            calling.data(), request, silent ? " (not answered)" : "");
  // Silenced queries count toward the limit too. With --disconnect-after 2, the second query sets
  // the flag, its answer is still queued, and closeFinished shuts the connection only once that
  // answer has left.
  if (options_.disconnect_after > 0 && connection.queries >= options_.disconnect_after) {
    connection.limit_reached = true;
  }
  if (silent) {
    return;
  }
  // Example: marker A, route 49=123, called 4915, calling 4930 and request 007 build
  // "A1234915,4930,7" and a newline; the request is rewritten from its parsed value.
  answer_.clear();
  answer_.push_back(options_.marker);
  answer_.append(codeFor(called));
  answer_.append(called);
  answer_.push_back(',');
  answer_.append(calling);
  answer_.push_back(',');
  answer_.append(std::to_string(request));
  answer_.push_back('\n');
  // Every answer gets the same delay, so appending at the back keeps pending_ ordered by due time.
  pending_.push_back(
      {Clock::now() + std::chrono::milliseconds(options_.delay_ms), connection.id, answer_});
}

// "conn:" / "reje:" / "reji:", the client's filler "x" characters, then
// called,calling,Cvn,[extra,]request, and for "conn:" "/duration" after the request.
bool Server::handleCallState(Connection& connection, std::string_view body) {
  // Each of the three tags is five characters long, so the rest starts right after the colon.
  const std::string_view tag = body.substr(0, 5);
  std::string_view rest = body.substr(5);
  // Counts the leading 'x' characters; when the rest is all 'x', find returns npos, and min turns
  // that into the full length.
  const std::size_t filler = std::min(rest.find_first_not_of('x'), rest.size());
  rest.remove_prefix(filler);
  const std::vector<std::string_view> fields = Split(rest, ',');
  // Five fields means an extra field before the request, which is then the last field.
  if ((fields.size() != 4 && fields.size() != 5) || fields[2] != "Cvn") {
    return false;
  }
  std::string_view request_text = fields.back();
  std::string_view duration;
  const std::size_t slash = request_text.find('/');
  // "conn:" must carry "/duration" after the request, and "reje:" and "reji:" must not; a mismatch
  // refuses the line.
  if ((tag == "conn:") != (slash != std::string_view::npos)) {
    return false;
  }
  if (slash != std::string_view::npos) {
    // The duration must be a decimal number like a request; "12/30" gives request 12 and duration
    // 30.
    duration = request_text.substr(slash + 1);
    request_text = request_text.substr(0, slash);
    if (!ParseRequest(duration)) {
      return false;
    }
  }
  const std::optional<std::uint32_t> request = ParseRequest(request_text);
  if (!request) {
    return false;
  }
  ++totals_.call_states;
  std::string extra;
  if (fields.size() == 5) {
    extra = " extra \"" + std::string(fields[3]) + "\"";
  }
  log_.line("%s call state %.*s filler %zu called %.*s calling %.*s%s request %u%s%.*s",
            connection.peer.c_str(), static_cast<int>(tag.size()), tag.data(), filler,
            static_cast<int>(fields[0].size()), fields[0].data(),
            static_cast<int>(fields[1].size()), fields[1].data(), extra.c_str(), *request,
            duration.empty() ? "" : " duration ", static_cast<int>(duration.size()),
            duration.data());
  return true;
}

// Returns the first matching route, which is the longest match because ParseOptions sorted the
// routes; the reference points into options_ and stays valid as long as options_.
const std::string& Server::codeFor(std::string_view called) const {
  for (const Route& route : options_.routes) {
    if (called.starts_with(route.prefix)) {
      return route.code;
    }
  }
  return options_.default_code;
}

// Moves every answer due by now into its connection's output, oldest first. An answer whose
// connection is gone or closed is discarded and not counted.
void Server::sendDue() {
  const Clock::time_point now = Clock::now();
  while (!pending_.empty() && pending_.front().due <= now) {
    const PendingAnswer& answer = pending_.front();
    const auto found = std::ranges::find(connections_, answer.connection, &Connection::id);
    if (found != connections_.end() && !(*found)->closed) {
      Connection& connection = **found;
      connection.output.append(answer.text);
      ++totals_.answers;
      log_.line("%s answer %.*s", connection.peer.c_str(), static_cast<int>(answer.text.size() - 1),
                answer.text.data());
      // Sends at once; what the socket does not take stays in output and goes out on a later
      // POLLOUT.
      flush(connection);
    }
    pending_.pop_front();
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. A partial
// send removes only the bytes sent, and EAGAIN leaves the rest for POLLOUT.
void Server::flush(Connection& connection) {
  while (!connection.output.empty()) {
    const ssize_t sent =
        ::send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log_.line("%s send failed: %s", connection.peer.c_str(), std::strerror(errno));
        connection.closed = true;
      }
      return;
    }
    connection.output.erase(0, static_cast<std::size_t>(sent));
  }
}

// A linear scan of the queue, run for every connection that has reached its limit.
bool Server::hasPending(std::uint64_t connection) const {
  return std::ranges::any_of(
      pending_, [&](const PendingAnswer& answer) { return answer.connection == connection; });
}

// A connection that hit its query limit is ended only when its output is empty and no answer for
// it is queued; SHUT_WR sends the FIN, and erasing it below closes the socket in ~Connection.
void Server::closeFinished() {
  for (const auto& connection : connections_) {
    if (!connection->closed && connection->limit_reached && connection->output.empty() &&
        !hasPending(connection->id)) {
      log_.line("%s closed after %ld queries", connection->peer.c_str(), connection->queries);
      ::shutdown(connection->fd, SHUT_WR);
      connection->closed = true;
    }
  }
  std::erase_if(connections_, [](const auto& connection) { return connection->closed; });
}

// A loopback IPv4 address in host byte order; anything outside 127.0.0.0/8 is refused.
std::optional<std::uint32_t> ParseLoopback(const std::string& text) {
  in_addr address{};
  if (text == "localhost") {
    return INADDR_LOOPBACK;
  }
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) {
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

}  // namespace

// Exits with 2 for a bad command line or setup, and with 1 when the signal descriptor or the
// listening socket fails or poll fails.
int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  const std::optional<std::uint32_t> address = ParseLoopback(options->host);
  if (!address) {
    std::fprintf(stderr, "imnp_sim: --host must be a loopback address (127.0.0.0/8)\n");
    return 2;
  }
  std::FILE* out = stdout;
  if (!options->log_file.empty()) {
    // Opened for appending, so several runs collect in the same file.
    out = std::fopen(options->log_file.c_str(), "a");
    if (!out) {
      std::fprintf(stderr, "imnp_sim: cannot open %s: %s\n", options->log_file.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  // The signals arrive through a descriptor in the poll set, so an end request is never
  // lost between two polls.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals must be blocked before signalfd so that they are queued on the descriptor instead
  // of ending the process with their default action.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  Log log(out);
  Server server(*options, log);
  if (signal_fd < 0 || !server.listen(*address)) {
    return 1;
  }
  std::fprintf(stderr, "imnp_sim: listening on %s:%ld, %zu routes, default code %s\n",
               options->host.c_str(), options->port, options->routes.size(),
               options->default_code.c_str());
  log.line("listening on %s:%ld", options->host.c_str(), options->port);
  const int status = server.run(signal_fd);
  const Totals& totals = server.totals();
  log.line(
      "summary: %llu connections, %llu queries, %llu answers, %llu call states, %llu bad "
      "lines",
      totals.connections, totals.queries, totals.answers, totals.call_states, totals.bad_lines);
  // With a log file the summary also goes to stderr, because it is otherwise visible only in the
  // file.
  if (out != stdout) {
    std::fclose(out);
    std::fprintf(stderr,
                 "imnp_sim: %llu connections, %llu queries, %llu answers, %llu call states, %llu "
                 "bad lines\n",
                 totals.connections, totals.queries, totals.answers, totals.call_states,
                 totals.bad_lines);
  }
  ::close(signal_fd);
  return status;
}
