/*
 * Sends one alarm mail over SMTP, plain or upgraded by STARTTLS, with blocking socket calls
 * bounded by the timing's I/O limit. Send parses the server and the HELO name, opens a Connection
 * and drives a Dialogue through the greeting, EHLO or HELO, optional STARTTLS and AUTH LOGIN, then
 * the envelope, the data lines from MailDataLines and QUIT. Dialogue records the step and reason
 * of each failure in one SMailOutcome and pauses after it. The outcome returned is the one taken
 * before QUIT. SigpipeBlock spans the whole call, so a connection closed by the server yields an
 * error instead of a signal.
 */
#include "app/CSMTP.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/CBase64.h"
#include "app/SmtpReply.h"

namespace cv::app {

namespace {

// A write to a socket the server has closed raises SIGPIPE in the writing thread; while
// a mail is sent the signal is blocked (the write fails with EPIPE instead) and a pending
// one is taken before the mask is restored.
class SigpipeBlock {
 public:
  // Only the calling thread's mask changes. SSL_write is given no MSG_NOSIGNAL, so on the TLS path
  // this block is what turns a closed peer into an error.
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  // A SIGPIPE raised while blocked stays pending, so it is taken with a zero timeout before the
  // old mask returns; otherwise restoring the mask would deliver it.
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t previous_{};
};

std::string TlsErrorText() {
  const unsigned long error = ERR_get_error();
  if (error == 0) {
    return "TLS connection closed";
  }
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  ERR_clear_error();
  return text;
}

// One connection to the mail server: a blocking socket, later maybe TLS on it.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds limit) : limit_(limit) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (context_ != nullptr) {
      SSL_CTX_free(context_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool tls() const { return ssl_ != nullptr; }

  // Empty on success, else the reason.
  std::string open(const SSmtpServer& server) {
    if (server.port <= 0 || server.port > 65535) {
      return "invalid port " + std::to_string(server.port);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved =
        ::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
    if (resolved != 0) {
      return std::string("cannot resolve ") + server.host + ": " + ::gai_strerror(resolved);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    std::string error = "no address";
    // Tries each resolved address in turn until one connects. error keeps the reason of the most
    // recent failure and stays "no address" only if no address is tried.
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
      const int fd =
          ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
      if (fd < 0) {
        error = std::strerror(errno);
        continue;
      }
      // Both limits also bound connect() on Linux.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit_).count();
      // Splits the limit into seconds and microseconds; for example 1500 ms gives {1, 500000}.
      const timeval limit{static_cast<time_t>(us / 1000000),
                          static_cast<suseconds_t>(us % 1000000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
        fd_ = fd;
        return {};
      }
      error = errno == EINPROGRESS ? "timed out" : std::strerror(errno);
      ::close(fd);
    }
    return error;
  }

  std::string send(std::string_view data) {
    // Loops because send may take only part of the data. Only the plain path retries after EINTR,
    // and EAGAIN there means SO_SNDTIMEO expired.
    while (!data.empty()) {
      long n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          return TlsErrorText();
        }
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          return errno == EAGAIN ? "send timed out" : std::strerror(errno);
        }
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Reads until the reader holds a complete reply.
  std::string receive(SmtpReplyReader& reader) {
    char buffer[SmtpReplyReader::kReceiveSize];
    // The reader decides when a reply is complete, so one reply may take several reads. A reply
    // beyond the reader's limit leaves NeedMore as TooLong and ends the loop.
    while (reader.state() == SmtpReplyReader::State::NeedMore) {
      long n = 0;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
          return TlsErrorText();
        }
      } else {
        n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          return errno == EAGAIN ? "no reply in time" : std::strerror(errno);
        }
        if (n == 0) {
          return "connection closed by the server";
        }
      }
      reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (reader.state() == SmtpReplyReader::State::TooLong) {
      return "reply too long";
    }
    return {};
  }

  std::string startTls(const std::string& host) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) {
      return TlsErrorText();
    }
    // Requires at least TLS 1.2 and verifies the peer against the default CA paths; a certificate
    // that fails the check makes SSL_connect fail.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(context_);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr) {
      return TlsErrorText();
    }
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
    in6_addr address{};
    // in6_addr is large enough for either family. An IP literal is checked against the
    // certificate's IP addresses, while a name is sent as SNI and checked as a host name.
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      const long verify = SSL_get_verify_result(ssl_);
      std::string reason =
          verify != X509_V_OK ? std::string("certificate: ") + X509_verify_cert_error_string(verify)
                              : TlsErrorText();
      SSL_free(ssl_);
      ssl_ = nullptr;
      ERR_clear_error();
      return reason;
    }
    return {};
  }

 private:
  std::chrono::milliseconds limit_;
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The dialogue of one mail.
class Dialogue {
 public:
  Dialogue(Connection& connection, std::chrono::milliseconds failure_pause)
      : connection_(connection), failure_pause_(failure_pause) {}

  // Reads a reply; true when its code is one of the expected.
  bool Expect(const char* step, std::initializer_list<int> expected) {
    reader_.next();
    if (std::string error = connection_.receive(reader_); !error.empty()) {
      return Fail(step, std::move(error));
    }
    // Any one of the expected codes passes; otherwise the reply, as given by ReplyForLog, becomes
    // the failure reason.
    for (const int code : expected) {
      if (reader_.code() == code) {
        return true;
      }
    }
    return Fail(step, ReplyForLog(reader_.reply()));
  }
  // Sends a command, then reads its reply.
  bool Command(const char* step, std::string_view command, std::initializer_list<int> expected) {
    if (std::string error = connection_.send(command); !error.empty()) {
      return Fail(step, std::move(error));
    }
    return Expect(step, expected);
  }
  // A later failure overwrites the earlier step and reason, and the pause runs on every failure,
  // including an EHLO that is then retried as HELO.
  bool Fail(const char* step, std::string reason) {
    outcome_.step = step;
    outcome_.reply = std::move(reason);
    std::this_thread::sleep_for(failure_pause_);
    return false;
  }

  const SmtpReplyReader& reader() const { return reader_; }
  SMailOutcome& outcome() { return outcome_; }

 private:
  Connection& connection_;
  std::chrono::milliseconds failure_pause_;
  SmtpReplyReader reader_;
  SMailOutcome outcome_;
};

}  // namespace

SSmtpServer SplitSmtpServer(std::string_view server) {
  SSmtpServer out;
  const auto colon = server.find(':');
  // Without a colon, or with one at the start, the whole text is the host and port keeps its
  // default. "mail:587" gives host "mail" and port 587, while "mail:" gives port 0, which
  // Connection::open rejects.
  if (colon == std::string_view::npos || colon == 0) {
    out.host = std::string(server);
    return out;
  }
  out.host = std::string(server.substr(0, colon));
  long port = 0;
  for (const char c : server.substr(colon + 1)) {
    // Digits stop at the first non-digit. Once the value passes 65535 no further digit is added,
    // so "mail:700000" stops at 70000, which open rejects, and the long never overflows.
    if (c < '0' || c > '9' || port > 65535) {
      break;
    }
    port = port * 10 + (c - '0');
  }
  out.port = port;
  return out;
}

// Takes the part after the first '@', so "alarm@host" gives "host"; with no '@', or with a leading
// one, the whole originator is used.
std::string HeloName(std::string_view originator) {
  const auto at = originator.find('@');
  if (at == std::string_view::npos || at == 0) {
    return std::string(originator);
  }
  return std::string(originator.substr(at + 1));
}

SMailOutcome CSMTP::Send(const SMailJob& job) const {
  const SigpipeBlock no_sigpipe;
  const SSmtpServer server = SplitSmtpServer(job.server);
  const std::string helo = HeloName(job.originator);
  const std::vector<std::string> recipients = SplitRecipients(job.recipients);
  // An empty or all-blank MailTo fails before any connection is made, and without the failure
  // pause.
  if (recipients.empty()) {
    return {.sent = false, .step = "RCPT TO", .reply = "no recipient"};
  }

  Connection connection(timing_.io_limit);
  Dialogue dialogue(connection, timing_.failure_pause);
  if (std::string error = connection.open(server); !error.empty()) {
    dialogue.Fail("connect", std::move(error));
    return dialogue.outcome();
  }

  // Greeting, hello, TLS and login: a failure here ends the mail without QUIT.
  if (!dialogue.Expect("greeting", {220})) {
    return dialogue.outcome();
  }
  // EHLO is tried first. If its reply is not 250, HELO follows on the same connection, after the
  // EHLO failure has already been recorded and paused for.
  const auto hello = [&] {
    if (dialogue.Command("EHLO", "EHLO " + helo + "\r\n", {250})) {
      return true;
    }
    return dialogue.Command("HELO", "HELO " + helo + "\r\n", {250});
  };
  if (!hello()) {
    return dialogue.outcome();
  }
  // Looks at the reply just read for the hello. STARTTLS is used whenever it is offered, and a
  // failed upgrade ends the mail.
  if (dialogue.reader().offers("STARTTLS")) {
    if (!dialogue.Command("STARTTLS", "STARTTLS\r\n", {220})) {
      return dialogue.outcome();
    }
    if (std::string error = connection.startTls(server.host); !error.empty()) {
      dialogue.Fail("STARTTLS", std::move(error));
      return dialogue.outcome();
    }
    if (!dialogue.Command("EHLO", "EHLO " + helo + "\r\n", {250})) {
      return dialogue.outcome();
    }
  }
  if (job.logon && !job.user.empty()) {
    // Credentials are refused over a plain connection unless AllowPlainSmtpLogin permits it;
    // without logon or a user name no AUTH is sent at all.
    if (!connection.tls() && !job.allow_plain_login) {
      dialogue.Fail("AUTH LOGIN",
                    "the server offers no STARTTLS; the password is not sent without TLS "
                    "(AllowPlainSmtpLogin is 0)");
      return dialogue.outcome();
    }
    const CBase64 base64;
    const auto credential = [&](const std::string& text) {
      return (job.base64 ? base64.Encode(text) : text) + "\r\n";
    };
    if (!dialogue.Command("AUTH LOGIN", "AUTH LOGIN\r\n", {334}) ||
        !dialogue.Command("AUTH LOGIN user", credential(job.user), {334}) ||
        !dialogue.Command("AUTH LOGIN password", credential(job.password), {235})) {
      return dialogue.outcome();
    }
  }

  // Envelope and data: after a failure here QUIT still follows.
  const auto transaction = [&] {
    if (!dialogue.Command("MAIL FROM", "MAIL From: <" + job.originator + ">\r\n", {250})) {
      return false;
    }
    // Every recipient must be accepted; the first rejected one ends the transaction.
    for (const std::string& recipient : recipients) {
      if (!dialogue.Command("RCPT TO", "RCPT TO: <" + recipient + ">\r\n", {250})) {
        return false;
      }
    }
    if (!dialogue.Command("DATA", "DATA\r\n", {354})) {
      return false;
    }
    // Data lines get no reply of their own. Only the final "." is answered, with 250 when the
    // server takes the mail.
    for (const std::string& line : MailDataLines(job, recipients.front())) {
      if (std::string error = connection.send(line + "\r\n"); !error.empty()) {
        return dialogue.Fail("DATA", std::move(error));
      }
    }
    return dialogue.Command("end of data", ".\r\n", {250});
  };
  // sent is true only when the end of data was answered with 250.
  dialogue.outcome().sent = transaction();

  std::this_thread::sleep_for(timing_.quit_pause);
  // Copied before QUIT, so QUIT's own result never changes what is returned. The QUIT dialogue has
  // no failure pause and accepts 221 or 250.
  SMailOutcome outcome = dialogue.outcome();
  Dialogue quit(connection, std::chrono::milliseconds(0));
  quit.Command("QUIT", "QUIT \r\n", {221, 250});
  return outcome;
}

}  // namespace cv::app
