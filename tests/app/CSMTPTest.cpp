// The SMTP client against a real SMTP server (aiosmtpd): the mail as the server received
// it, the edge cases of the dialogue, STARTTLS with AUTH LOGIN, and that neither the
// password nor a field's line break goes where it must not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/AlarmMail.h"
#include "app/CBase64.h"
#include "app/CSMTP.h"
#include "support/SmtpServer.h"

namespace cv::app {
namespace {

using cv::test::SmtpServer;
using cv::test::SmtpServerOptions;

// Builds a job through FormatAlarm with a fixed originator. The serial parameter lets a test put
// line breaks into a field.
SMailJob Job(const std::string& server, const std::string& mail_to, std::int32_t severity = 1,
             const std::string& serial = "QSN7") {
  SMailSettings settings;
  settings.SMTPServer = server;
  settings.SMTPOriginator = "callvane@alarms.example";
  settings.MailTo = mail_to;
  SMailJob job =
      FormatAlarm(MakeAlarmRecord("Gateway Down", serial, "10.0.0.7", 0, severity, 0), settings);
  // Time 0 would format by the host's time zone; a fixed date keeps the exact content checks
  // stable.
  job.date = "Thursday, January 01, 1970, 00:00";
  return job;
}

// One client for every test. Short pauses keep the tests quick, and the I/O limit makes a stuck
// dialogue fail instead of hanging.
const CSMTP kClient(CSMTP::Timing{.failure_pause = std::chrono::milliseconds(50),
                                  .quit_pause = std::chrono::milliseconds(500),
                                  .io_limit = std::chrono::seconds(10)});

// The server's record shows "\r\n" line ends, the HELO name taken from the originator's domain,
// and exactly one recipient.
TEST(CSMTPTest, TheServerReceivesSubjectAndTextExactly) {
  SmtpServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  const SMailOutcome outcome = kClient.Send(Job(server.address(), "ops@example.org"));
  ASSERT_TRUE(outcome.sent) << outcome.step << ": " << outcome.reply;
  const auto mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["content"],
            "SUBJECT:Cvn: Gateway Down; System: QSN7\r\n\r\n[Thursday, January 01, 1970, 00:00] "
            "WARNING: [System: QSN7 (10.0.0.7), Value: 0.00, Gateway Down]\r\n");
  EXPECT_EQ(mails[0]["mail_from"], "callvane@alarms.example");
  EXPECT_EQ(mails[0]["helo"], "alarms.example");
  EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"ops@example.org"}));
  // The dialogue in its order, QUIT with its blank.
  const std::string transcript = server.transcript();
  EXPECT_EQ(transcript.find("EHLO alarms.example\r\n"), 0u) << transcript;
  EXPECT_NE(transcript.find("MAIL From: <callvane@alarms.example>\r\n"), std::string::npos);
  EXPECT_NE(transcript.find("RCPT TO: <ops@example.org>\r\n"), std::string::npos);
  // QUIT is sent with a blank before its line end and is the last thing the client sends.
  EXPECT_EQ(transcript.substr(transcript.size() - 7), "QUIT \r\n");
}

// All cases share one server, so each case looks only at the transcript and mails added since it
// began.
TEST(CSMTPTest, DialogueEdgeCases) {
  SmtpServer server({.auth = "alarm-user:s3cret pw", .refuse = {"nobody@example.org"}});
  ASSERT_TRUE(server.ready()) << server.output();
  const CBase64 base64;

  struct Case {
    const char* name;
    SMailJob job;
    bool sent;
    std::string failed_step;
    // Checks on what the server received (the newest mail, the newest dialogue).
    std::vector<std::string> in_dialogue = {};
    std::vector<std::string> not_in_dialogue = {};
    std::string content = {};
    std::vector<std::string> recipients = {};
  };
  // Allowing plain login lets AUTH LOGIN run without TLS; base64 decides whether the user and
  // password are encoded.
  const auto login = [&](bool base64_on, const std::string& user) {
    SMailJob job = Job(server.address(), "ops@example.org");
    job.logon = true;
    job.user = user;
    job.password = "s3cret pw";
    job.base64 = base64_on;
    job.allow_plain_login = true;
    return job;
  };
  const std::string kText =
      "[Thursday, January 01, 1970, 00:00] WARNING: [System: QSN7 (10.0.0.7), Value: 0.00, "
      "Gateway Down]";
  // A refused first recipient ends the dialogue with QUIT, with neither the next recipient nor
  // DATA sent. Unencoded credentials are rejected at "AUTH LOGIN user", so no MAIL From follows.
  // Logon with an empty user skips AUTH. A serial with line breaks stays on one line with blanks.
  std::vector<Case> cases = {
      {"two recipients with a blank",
       Job(server.address(), "ops@example.org; night@example.org"),
       true,
       "",
       {"RCPT TO: <night@example.org>\r\n"},
       {"< night"},
       "",
       {"ops@example.org", "night@example.org"}},
      {"a refused first recipient prevents DATA",
       Job(server.address(), "nobody@example.org;ops@example.org"),
       false,
       "RCPT TO",
       {"RCPT TO: <nobody@example.org>\r\n", "QUIT \r\n"},
       {"DATA", "RCPT TO: <ops"}},
      {"SMS recipient: subject and text on one line",
       Job(server.address(), "491511234SMS@sms.example"),
       true,
       "",
       {},
       {"SUBJECT:"},
       "Cvn: Gateway Down; System: QSN7 " + kText + "\r\n"},
      {"severity 7",
       Job(server.address(), "ops@example.org", 7),
       true,
       "",
       {},
       {},
       "SUBJECT:Cvn: Gateway Down; System: QSN7\r\n\r\n[Thursday, January 01, 1970, 00:00] "
       "Unknown Error: [System: QSN7 (10.0.0.7), Value: 0.00, Gateway Down]\r\n"},
      {"login with Base64 sends the encoded user and password",
       login(true, "alarm-user"),
       true,
       "",
       {"AUTH LOGIN\r\n" + base64.Encode("alarm-user") + "\r\n" + base64.Encode("s3cret pw") +
        "\r\n"},
       {"s3cret pw"}},
      {"login without Base64 sends them as they are",
       login(false, "alarm-user"),
       false,
       "AUTH LOGIN user",
       {"AUTH LOGIN\r\nalarm-user\r\n"},
       {"MAIL From"}},
      {"login on with an empty user: no AUTH", login(true, ""), true, "", {}, {"AUTH"}},
      {"a line break in a serial forges no command",
       Job(server.address(), "ops@example.org", 1, "QSN7\r\nRCPT TO: <evil@x>\r\n.\r\nQUIT"),
       true,
       "",
       {"System: QSN7  RCPT TO: <evil@x>  .  QUIT (10.0.0.7)"},
       {"\r\nRCPT TO: <evil@x>", "\r\n.\r\nQUIT ("},
       "",
       {"ops@example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.transcript().size();
    const std::size_t mails_before = server.mails().size();
    const SMailOutcome outcome = kClient.Send(c.job);
    EXPECT_EQ(outcome.sent, c.sent) << outcome.step << ": " << outcome.reply;
    EXPECT_EQ(outcome.step, c.failed_step) << outcome.reply;
    const std::string dialogue = server.transcript().substr(before);
    // Each Send opens a new connection, so every case's part starts with EHLO.
    EXPECT_EQ(dialogue.find("EHLO alarms.example\r\n"), 0u) << dialogue;
    for (const std::string& text : c.in_dialogue) {
      EXPECT_NE(dialogue.find(text), std::string::npos) << text << " in " << dialogue;
    }
    for (const std::string& text : c.not_in_dialogue) {
      EXPECT_EQ(dialogue.find(text), std::string::npos) << text << " in " << dialogue;
    }
    const auto mails = server.mails();
    EXPECT_EQ(mails.size(), mails_before + (c.sent ? 1 : 0));
    // Content and recipients are compared only when the case gives them.
    if (c.sent && !mails.empty()) {
      if (!c.content.empty()) {
        EXPECT_EQ(mails.back()["content"], c.content);
      }
      if (!c.recipients.empty()) {
        EXPECT_EQ(mails.back()["rcpt_tos"], nlohmann::json(c.recipients));
      }
    }
  }
}

// When EHLO is refused, HELO with the same name follows directly, then MAIL From.
TEST(CSMTPTest, AServerThatRefusesEhloIsGreetedWithHelo) {
  SmtpServer server({.no_ehlo = true});
  ASSERT_TRUE(server.ready()) << server.output();
  const SMailOutcome outcome = kClient.Send(Job(server.address(), "ops@example.org"));
  ASSERT_TRUE(outcome.sent) << outcome.step << ": " << outcome.reply;
  EXPECT_EQ(server.transcript().find("EHLO alarms.example\r\nHELO alarms.example\r\nMAIL From:"),
            0u)
      << server.transcript();
  EXPECT_EQ(server.mails().size(), 1u);
}

// With logon on but no TLS and plain login not allowed, the client stops before sending AUTH. It
// reports step "AUTH LOGIN" with a reason naming AllowPlainSmtpLogin. Neither AUTH nor the encoded
// password reaches the server.
TEST(CSMTPTest, NoPasswordOverAPlainConnectionWithoutTheSetting) {
  SmtpServer server({.auth = "alarm-user:s3cret pw"});
  ASSERT_TRUE(server.ready()) << server.output();
  SMailJob job = Job(server.address(), "ops@example.org");
  job.logon = true;
  job.user = "alarm-user";
  job.password = "s3cret pw";
  job.base64 = true;
  const SMailOutcome outcome = kClient.Send(job);
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.step, "AUTH LOGIN");
  EXPECT_NE(outcome.reply.find("AllowPlainSmtpLogin"), std::string::npos) << outcome.reply;
  const std::string dialogue = server.transcript();
  EXPECT_EQ(dialogue.find("AUTH"), std::string::npos) << dialogue;
  EXPECT_EQ(dialogue.find(CBase64().Encode("s3cret pw")), std::string::npos) << dialogue;
  EXPECT_TRUE(server.mails().empty());
}

// SSL_CERT_FILE sets the certificates the TLS library checks the server against. /dev/null holds
// none, so the dialogue fails at STARTTLS with a reason that mentions the certificate.
TEST(CSMTPTest, StartTlsThenAuthLogin) {
  SmtpServer server({.tls = true, .auth = "alarm-user:s3cret pw"});
  ASSERT_TRUE(server.ready()) << server.output();
  SMailJob job = Job(server.address(), "ops@example.org");
  job.logon = true;
  job.user = "alarm-user";
  job.password = "s3cret pw";
  job.base64 = true;

  // A certificate nobody vouches for: no mail, and the reason says so.
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  SMailOutcome outcome = kClient.Send(job);
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.step, "STARTTLS");
  EXPECT_NE(outcome.reply.find("certificate"), std::string::npos) << outcome.reply;

  ::setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
  outcome = kClient.Send(job);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(outcome.sent) << outcome.step << ": " << outcome.reply;
  const auto mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0]["tls"].get<bool>());
  EXPECT_EQ(mails[0]["login"], "alarm-user");
  // Before TLS only the greeting's EHLO and STARTTLS passed in the clear (the transcript
  // shows the decrypted rest as well).
  const std::string dialogue = server.transcript();
  // After STARTTLS the client sends EHLO again before AUTH LOGIN. The full sequence starts at the
  // last EHLO+STARTTLS, which belongs to the second, successful Send; the first stopped after
  // STARTTLS.
  EXPECT_EQ(dialogue.find("EHLO alarms.example\r\nSTARTTLS\r\nEHLO alarms.example\r\nAUTH "
                          "LOGIN\r\n"),
            dialogue.rfind("EHLO alarms.example\r\nSTARTTLS\r\n"))
      << dialogue;
}

// With no listener on the port, the step is "connect" and the reply carries a reason.
TEST(CSMTPTest, ConnectionFailureNamesTheStep) {
  const unsigned port = cv::test::FreePort(SOCK_STREAM);  // nobody listens
  const SMailOutcome outcome = kClient.Send(Job("127.0.0.1:" + std::to_string(port), "a@x"));
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.step, "connect");
  EXPECT_FALSE(outcome.reply.empty());
}

}  // namespace
}  // namespace cv::app
