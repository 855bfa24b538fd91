// Alarm mail in the running callvane against a real SMTP server (aiosmtpd): a gateway that
// goes silent is mailed as "Gateway Down" to the recipients set in the Alarm Settings
// dialog after the start, and the dialog's test mail reports how it went.
#include "CallvaneProgram.h"
#include "support/SmtpServer.h"

namespace cv::server::test_support {
namespace {

using cv::test::SmtpServer;
using nlohmann::json;

class AlarmMailProgramTest : public CallvaneProgram {
 protected:
  // Writes mail settings for the given SMTP server plus any extra lines, sets the admin password,
  // starts the program and logs in. Post and TestOutcome use the web_ session left here, so this
  // must run first.
  void StartWithMail(const SmtpServer& smtp, const std::string& extra = "") {
    WriteSettings("SendMail = 1\nSMTPServer = \"" + smtp.address() +
                  "\"\nSMTPOriginator = \"cvn@alarms.example\"\n"
                  "MailTo = \"before@example.org\"\nSMTPUser = \"alarm-user\"\n"
                  "SMTPPassword = \"stored-secret\"\n" +
                  extra);
    // Set before Start so that Login can post the same password the program's command stored.
    SetAdminPassword();
    server_process_ = Start();
    // A start counts as successful only once the authentication server's log line appears;
    // otherwise the program's output and log are printed.
    ASSERT_TRUE(WaitStarted(*server_process_)) << server_process_->output() << Log();
    web_ = Login();
    ASSERT_TRUE(web_) << Log();
  }

  // Returns the parsed body whatever the status. No response gives a null json, and an unparsable
  // body gives nlohmann's discarded value instead of throwing.
  json Post(const std::string& path, const json& body) {
    const auto response = web_->client->Post(path, web_->headers, body.dump(), "application/json");
    if (!response) {
      return json();
    }
    return json::parse(response->body, nullptr, false);
  }

  // The dialog's form fields as the save and test endpoints take them. No password field is sent,
  // which lets the first test show that a save keeps the stored password.
  static json Form(const std::string& mail_to, const std::string& server) {
    return json{
        {"mail_to", mail_to}, {"smtp_server", server},    {"smtp_originator", "cvn@alarms.example"},
        {"login", false},     {"username", "alarm-user"}, {"base64", false},
        {"send_mail", true}};
  }

  // Polls the test mail's outcome.
  json TestOutcome(const json& started) {
    json outcome;
    // The id from the start response keys the poll; a missing id becomes 0.
    const std::string path =
        "/api/dialog/alarm/test?id=" + std::to_string(started.value("test", 0));
    // Polls until the outcome reports done or 30 s pass; on timeout the last answer read is
    // returned as it is.
    WaitFor(
        [&] {
          outcome = web_->get(path.c_str());
          return outcome.value("done", false);
        },
        30s);
    return outcome;
  }

  // Filled by StartWithMail; web_ stays empty until the login there succeeds.
  std::unique_ptr<Child> server_process_;
  std::optional<WebSession> web_;
};

// The settings answer reports only that a password is set. After a save without a password, both
// the answer and the file on disk must still show the old one kept.
TEST_F(AlarmMailProgramTest, DialogSavesSettingsAndSendsATestMail) {
  SmtpServer smtp;
  ASSERT_TRUE(smtp.ready()) << smtp.output();
  StartWithMail(smtp);

  const json settings = web_->get("/api/dialog/alarm/settings");
  EXPECT_EQ(settings.value("mail_to", ""), "before@example.org");
  EXPECT_TRUE(settings.value("password_set", false));
  // The stored password must appear nowhere in the settings answer.
  EXPECT_EQ(settings.dump().find("stored-secret"), std::string::npos) << settings;

  // Saved without a password: the stored one stays.
  EXPECT_EQ(Post("/api/dialog/alarm/save", Form("after@example.org", smtp.address())),
            json({{"changed", true}}));
  EXPECT_EQ(web_->get("/api/dialog/alarm/settings").value("mail_to", ""), "after@example.org");
  // The save must also reach the settings file on disk, not only the running program.
  const std::string config_text = cv::test::ReadIfThere(config());
  EXPECT_NE(config_text.find("MailTo = \"after@example.org\""), std::string::npos);
  EXPECT_NE(config_text.find("SMTPPassword = \"stored-secret\""), std::string::npos);

  const json sent =
      TestOutcome(Post("/api/dialog/alarm/test", Form("test@example.org", smtp.address())));
  EXPECT_TRUE(sent.value("sent", false)) << sent;
  EXPECT_EQ(sent.value("text", ""), "Test mail sent to test@example.org.");
  // Checks the mail the SMTP server actually got, apart from the page's report: one mail,
  // addressed only to the test recipient.
  ASSERT_TRUE(smtp.WaitForMails(1, 10s));
  const json mail = smtp.mails().front();
  EXPECT_EQ(mail["rcpt_tos"], json::array({"test@example.org"}));
  // rfind with position 0 matches only at the start, so this checks that the content begins with
  // the subject line.
  EXPECT_EQ(
      mail["content"].get<std::string>().rfind("SUBJECT:Cvn: Test mail; System: Callvane\r\n", 0),
      0u)
      << mail;

  // A server nobody answers on: the page hears where it failed, and so does the log.
  const std::string nobody = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  // FreePort gives a port nobody listens on, so the send fails at the connect stage, and the
  // reported text must name that stage.
  const json failed = TestOutcome(Post("/api/dialog/alarm/test", Form("test@example.org", nobody)));
  EXPECT_FALSE(failed.value("sent", true)) << failed;
  EXPECT_EQ(
      failed.value("text", "").rfind("The test mail to test@example.org failed at connect: ", 0),
      0u)
      << failed;
  EXPECT_TRUE(WaitFor(
      [&] { return Logged("[ERR] alarm mail to test@example.org failed at connect"); }, 10s))
      << Log();
  // The failure log must not carry the stored password either.
  EXPECT_EQ(Log().find("stored-secret"), std::string::npos);
}

TEST_F(AlarmMailProgramTest, SilentGatewayIsMailedAsGatewayDown) {
  SmtpServer smtp;
  ASSERT_TRUE(smtp.ready()) << smtp.output();
  // A short NoChannelInfoTimeout lets the gateways count as silent within the test's wait.
  StartWithMail(smtp, "NoChannelInfoTimeout = 1\n");
  // With --once the simulator reports the farm a single time and exits, so the gateways fall
  // silent afterwards.
  Child sim(
      {GATEWAY_SIM_PATH, "--once", "--host", "127.0.0.1", "--port", std::to_string(channel_port_)},
      runtime_dir().string(), folder_.path() / "gateway_sim.out");
  // wait gives no value on timeout; that is mapped to -1 so the assert fails.
  ASSERT_EQ(sim.wait(20s).value_or(-1), 0) << sim.output();
  // Recipients changed in the dialog reach the alarm thread.
  ASSERT_EQ(Post("/api/dialog/alarm/save", Form("after@example.org", smtp.address())),
            json({{"changed", true}}));

  // Silent for a minute, found by the sweep every 15 s.
  ASSERT_TRUE(smtp.WaitForMails(1, 150s)) << Log();
  const json mail = smtp.mails().front();
  // The mail goes to the recipient saved through the dialog after start, not the one written in
  // the settings file.
  EXPECT_EQ(mail["rcpt_tos"], json::array({"after@example.org"}));
  const std::string content = mail["content"];
  EXPECT_EQ(content.rfind("SUBJECT:Cvn: Gateway Down; System: ", 0), 0u) << content;
  EXPECT_NE(content.find("] WARNING: [System: "), std::string::npos) << content;
  EXPECT_NE(content.find(", Value: 0.00, Gateway Down]\r\n"), std::string::npos) << content;
  EXPECT_TRUE(Logged("[DBG] Sending email : GW: ")) << Log();
}

}  // namespace
}  // namespace cv::server::test_support
