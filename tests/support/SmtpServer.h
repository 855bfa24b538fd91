#pragma once

// A real SMTP server for the alarm mail tests: aiosmtpd run by tests/support/smtp_server.py
// with the system's interpreter, on a free loopback port, writing each accepted mail and a
// transcript of what the client sent into a folder of its own.

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Processes.h"
#include "support/TempDir.h"

namespace cv::test {

struct SmtpServerOptions {
  bool tls = false;                      // STARTTLS with a certificate for 127.0.0.1 made here
  std::string auth = {};                 // "user:password": AUTH LOGIN offered (also without TLS)
  std::vector<std::string> refuse = {};  // recipients answered with 550
  double delay = 0.0;                    // seconds before every reply
  bool no_ehlo = false;                  // EHLO refused (an old server)
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpServerOptions options = {}) : port_(FreePort(SOCK_STREAM)) {
    std::vector<std::string> arguments = {
        "/usr/bin/python3", std::string(CALLVANE_SOURCE_DIR) + "/tests/support/smtp_server.py",
        "--port",           std::to_string(port_),
        "--maildir",        maildir().string()};
    if (options.tls) {
      const std::string command =
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
          "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
          (folder_ / "key.pem").string() + " -out " + certificate().string() + " 2>/dev/null";
      Shell(command);
      arguments.insert(arguments.end(),
                       {"--tls", certificate().string(), (folder_ / "key.pem").string()});
    }
    if (!options.auth.empty()) {
      arguments.insert(arguments.end(), {"--auth", options.auth});
    }
    for (const std::string& address : options.refuse) {
      arguments.insert(arguments.end(), {"--refuse", address});
    }
    if (options.no_ehlo) {
      arguments.push_back("--no-ehlo");
    }
    if (options.delay > 0) {
      arguments.insert(arguments.end(), {"--delay", std::to_string(options.delay)});
    }
    child_ = std::make_unique<Child>(arguments, folder_.path().string(), folder_ / "server.out");
    ready_ = WaitFor([&] { return output().find("READY") != std::string::npos || !running(); },
                     std::chrono::seconds(20)) &&
             running();
  }

  bool ready() const { return ready_; }
  bool running() { return child_->running(); }
  unsigned port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return child_->output(); }
  std::filesystem::path certificate() const { return folder_ / "cert.pem"; }
  std::filesystem::path maildir() const { return folder_ / "mail"; }
  // Everything the clients sent so far.
  std::string transcript() const { return ReadIfThere(maildir() / "transcript.txt"); }

  // The accepted mails so far, in order.
  std::vector<nlohmann::json> mails() const {
    std::vector<nlohmann::json> out;
    for (int n = 1;; ++n) {
      const std::string text = ReadIfThere(maildir() / ("mail-" + std::to_string(n) + ".json"));
      if (text.empty()) {
        return out;
      }
      out.push_back(nlohmann::json::parse(text));
    }
  }
  bool WaitForMails(std::size_t count, std::chrono::milliseconds limit) const {
    return WaitFor([&] { return mails().size() >= count; }, limit);
  }

 private:
  TempDir folder_;
  unsigned port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace cv::test
