// The alarm thread against a real SMTP server: alarms are mailed only with "SendMail" on
// in the thread's copy of the settings, in their order, and a failed mail is logged once
// with its step and the server's reply (never the password).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/CServerAlarmThread.h"
#include "support/SmtpServer.h"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using cv::test::SmtpServer;

// SetUp attaches an empty callback to the queue; LogLines then reads the entries directly with
// takeAll.
class CServerAlarmThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_.attach([] {});
  }

  // takeAll empties the queue, so lines are collected in lines_ and the whole list is returned on
  // every call.
  std::vector<std::string> LogLines() {
    std::vector<LogEntry> entries;
    queue_.takeAll(entries);
    for (LogEntry& entry : entries) {
      lines_.push_back(std::move(entry.line));
    }
    return lines_;
  }

  static SMailSettings Settings(const SmtpServer& server, std::int32_t send_mail) {
    SMailSettings settings;
    settings.SendMail = send_mail;
    settings.SMTPServer = server.address();
    settings.SMTPOriginator = "callvane@alarms.example";
    settings.MailTo = "ops@example.org";
    return settings;
  }
  static std::unique_ptr<SAlarmRecord> Alarm(const std::string& serial) {
    return std::make_unique<SAlarmRecord>(
        MakeAlarmRecord("Gateway Down", serial, "10.0.0.1", 0, 1, 0));
  }

  LogQueue queue_;
  std::vector<std::string> lines_;
};

// Settings posted before an alarm apply to it. QSN-OFF meets SendMail 0 and is not mailed, and
// QSN-1 to QSN-3 arrive in the order posted.
TEST_F(CServerAlarmThreadTest, MailsOnlyWithSendMailOnAndInAlarmOrder) {
  SmtpServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  CServerAlarmThread thread{Logger(queue_)};
  thread.start();
  thread.postSettings(Settings(server, 0));
  thread.postAlarm(Alarm("QSN-OFF"));
  thread.postSettings(Settings(server, 1));
  for (const char* serial : {"QSN-1", "QSN-2", "QSN-3"}) {
    thread.postAlarm(Alarm(serial));
  }
  ASSERT_TRUE(server.WaitForMails(3, 20s));
  // Waits for the thread as well, so it has finished its mails before stop.
  ASSERT_TRUE(thread.waitForMails(10s));
  const auto mails = server.mails();
  ASSERT_EQ(mails.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string subject = "SUBJECT:Cvn: Gateway Down; System: QSN-" + std::to_string(i + 1);
    EXPECT_EQ(mails[i]["content"].get<std::string>().rfind(subject, 0), 0u) << mails[i];
  }
  EXPECT_TRUE(thread.stop(10s));
}

// The refused recipient makes the mail fail at RCPT TO. It is logged once with the step and the
// server's reply, without the password. The second alarm has only a blank recipient, so it adds
// neither a mail nor a line.
TEST_F(CServerAlarmThreadTest, AFailedMailIsLoggedOnceWithStepAndReply) {
  SmtpServer server({.auth = "alarm-user:pw-secret", .refuse = {"gone@example.org"}});
  ASSERT_TRUE(server.ready()) << server.output();
  CServerAlarmThread thread{Logger(queue_)};
  thread.start();
  SMailSettings settings = Settings(server, 1);
  settings.MailTo = "gone@example.org";
  settings.MailLogon = 1;
  settings.SMTPUser = "alarm-user";
  settings.SMTPPassword = "pw-secret";
  settings.Base64 = 1;
  settings.AllowPlainSmtpLogin = 1;
  thread.postSettings(settings);
  thread.postAlarm(Alarm("QSN-1"));
  // An alarm without recipients does nothing.
  settings.MailTo = " ";
  thread.postSettings(settings);
  thread.postAlarm(Alarm("QSN-2"));
  // Waits for the first line only; the later count of exactly one shows the second alarm logged
  // nothing.
  ASSERT_TRUE(cv::test::WaitFor([&] { return !LogLines().empty(); }, 20s));
  ASSERT_TRUE(thread.waitForMails(10s));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERR] alarm mail to gone@example.org failed at RCPT TO: 550 5.1.1 no "
                          "such user"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("pw-secret"), std::string::npos);
  EXPECT_TRUE(server.mails().empty());
}

// postTestAlarm uses the settings passed with it, mails even with SendMail 0, and hands the
// outcome to the callback. Connection failures come back as step "connect".
TEST_F(CServerAlarmThreadTest, TestAlarmReportsItsOutcomeWhateverSendMailSays) {
  SmtpServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  CServerAlarmThread thread{Logger(queue_)};
  thread.start();
  thread.postSettings(Settings(server, 0));
  std::promise<SMailOutcome> sent;
  thread.postTestAlarm(*Alarm("Callvane"), Settings(server, 0),
                       [&](const SMailOutcome& outcome) { sent.set_value(outcome); });
  auto result = sent.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get().sent);
  EXPECT_EQ(server.mails().size(), 1u);

  std::promise<SMailOutcome> refused;
  SMailSettings nobody = Settings(server, 1);
  // A free port with no listener makes the connection fail.
  nobody.SMTPServer = "127.0.0.1:" + std::to_string(cv::test::FreePort(SOCK_STREAM));
  thread.postTestAlarm(*Alarm("Callvane"), nobody,
                       [&](const SMailOutcome& outcome) { refused.set_value(outcome); });
  auto failure = refused.get_future();
  ASSERT_EQ(failure.wait_for(20s), std::future_status::ready);
  const SMailOutcome outcome = failure.get();
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.step, "connect");
}

}  // namespace
}  // namespace cv::app

namespace cv::app {
namespace {

// lock(ticket) blocks until every earlier ticket has been served or abandoned. Abandoning the
// middle ticket lets the third run as soon as the first unlocks, and waitIdle then succeeds.
TEST(MailLockTest, ServesTicketsInOrderAndSkipsAbandonedOnes) {
  MailLock lock;
  const std::uint64_t first = lock.takeTicket();
  const std::uint64_t lost = lock.takeTicket();
  const std::uint64_t third = lock.takeTicket();
  std::vector<std::uint64_t> served;
  std::thread later([&] {
    lock.lock(third);
    served.push_back(third);
    lock.unlock();
  });
  lock.lock(first);
  // Gives the other thread time to block on its ticket, so the order shows the lock holding it
  // back.
  std::this_thread::sleep_for(50ms);  // the third waits for its turn
  served.push_back(first);
  lock.abandon(lost);
  lock.unlock();
  later.join();
  EXPECT_EQ(served, (std::vector<std::uint64_t>{first, third}));
  EXPECT_TRUE(lock.waitIdle(1s));
}

}  // namespace
}  // namespace cv::app
