#pragma once

// Our small SMTP client: one blocking connection per mail, one command per send. The
// dialogue: greeting 220; EHLO (HELO when EHLO is refused); STARTTLS with a second EHLO
// when the server offers it; AUTH LOGIN when the login is on and a user is set (never
// over a connection without TLS unless the settings allow it); MAIL FROM, one RCPT TO per
// recipient, DATA with the subject line and the mail text; QUIT after a pause.
//
// Certificates are checked against the system's trusted authorities (OpenSSL's default
// paths; SSL_CERT_FILE or SSL_CERT_DIR name others) and the host name or address of
// "SMTPServer".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/AlarmMail.h"

namespace cv::app {

// "SMTPServer": host name or address, optionally ":" and a decimal port (a ":" at position
// 1 or later splits); port 25 without one.
struct SSmtpServer {
  std::string host;
  long port = 25;
};
SSmtpServer SplitSmtpServer(std::string_view server);

// The name after EHLO/HELO: the originator's part after its first "@" when that "@" is
// at position 1 or later, else the whole originator.
std::string HeloName(std::string_view originator);

// How one mail went. On failure: the step that failed and the server's reply (or the
// local reason); never a secret.
struct SMailOutcome {
  bool sent = false;
  std::string step;
  std::string reply;
};

class CSMTP {
 public:
  struct Timing {
    // A step that failed waits this long before the mail ends.
    std::chrono::milliseconds failure_pause{50};
    // Before QUIT.
    std::chrono::milliseconds quit_pause{500};
    // Connecting, one send, or waiting for one reply.
    std::chrono::milliseconds io_limit{60000};
  };

  CSMTP() = default;
  explicit CSMTP(Timing timing) : timing_(timing) {}

  // Sends the job's mail to its recipients (at least one).
  SMailOutcome Send(const SMailJob& job) const;

 private:
  Timing timing_;
};

}  // namespace cv::app
