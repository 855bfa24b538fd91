// Alarm mail texts: formatting of an alarm, the recipient split, the lines of the mail's
// data, the server:port split and the SMTP reply reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/AlarmMail.h"
#include "app/CBase64.h"
#include "app/CSMTP.h"
#include "app/SmtpReply.h"

namespace cv::app {
namespace {

class AlarmMailTest : public ::testing::Test {
 protected:
  // Sets TZ to UTC and calls tzset so the epoch times in these tests format the same on any host;
  // the expected date strings depend on it.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The server keeps its ":2525" and the recipient is a single address, so the first test can
  // check that FormatAlarm copies both into the job unchanged.
  static SMailSettings Settings() {
    SMailSettings s;
    s.SendMail = 1;
    s.SMTPServer = "mail.example:2525";
    s.SMTPOriginator = "cvn@example.org";
    s.MailTo = "ops@example.org";
    return s;
  }
};

TEST_F(AlarmMailTest, FormatsSubjectDateMailLineAndText) {
  // 2026-12-13 10:05:00 UTC, a Sunday.
  const SAlarmRecord alarm = MakeAlarmRecord("Excluded GW from routing. Low ASR", "QSN42",
                                             "10.1.2.3", 12.345, 1, 1797156300);
  const SMailJob job = FormatAlarm(alarm, Settings());
  EXPECT_EQ(job.subject, "Cvn: Excluded GW from routing. Low ASR; System: QSN42");
  EXPECT_EQ(job.date, "Sunday, December 13, 2026, 10:05");
  EXPECT_EQ(job.mail_line,
            "System: QSN42 (10.1.2.3), Value: 12.35, Excluded GW from routing. Low ASR");
  // MailText is built from the job alone, as "[date] SEVERITY: [mail_line]".
  EXPECT_EQ(MailText(job),
            "[Sunday, December 13, 2026, 10:05] WARNING: [System: QSN42 (10.1.2.3), Value: "
            "12.35, Excluded GW from routing. Low ASR]");
  EXPECT_EQ(job.server, "mail.example:2525");
  EXPECT_EQ(job.recipients, "ops@example.org");
}

// Only 0 through 4 have their own names; 5, 7 and -1 all give "Unknown Error".
TEST_F(AlarmMailTest, SeverityNames) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "OK"},       {1, "WARNING"},       {2, "MINOR"},         {3, "MAJOR"},
      {4, "CRITICAL"}, {5, "Unknown Error"}, {7, "Unknown Error"}, {-1, "Unknown Error"}};
  for (const auto& [severity, name] : cases) {
    EXPECT_EQ(SeverityName(severity), name) << severity;
  }
}

// Each CR and each LF in a setting or alarm field becomes one blank, so no field can put a second
// command line into the SMTP dialogue.
TEST_F(AlarmMailTest, LineBreaksInFieldsBecomeBlanksAndTextsAreCut) {
  SMailSettings settings = Settings();
  settings.MailTo = "ops@example.org\r\nRCPT TO: <x@evil>";
  const SAlarmRecord alarm =
      MakeAlarmRecord("Gateway Down", "QSN1\r\nRCPT TO: <evil@x>", "1.2.3.4\n.", 0, 1, 0);
  const SMailJob job = FormatAlarm(alarm, settings);
  for (const std::string* text : {&job.subject, &job.mail_line, &job.recipients}) {
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos) << *text;
  }
  // The "\r\n" in the serial became two blanks, hence the double space after QSN1.
  EXPECT_EQ(job.subject, "Cvn: Gateway Down; System: QSN1  RCPT TO: <evil@x>");

  // With every field 400 characters long, the subject and the mail line are each cut to 254
  // characters.
  const std::string long_text(400, 'x');
  const SMailJob cut =
      FormatAlarm(MakeAlarmRecord(long_text, long_text, long_text, 0, 1, 0), Settings());
  EXPECT_EQ(cut.subject.size(), 254u);
  EXPECT_EQ(cut.mail_line.size(), 254u);
}

// SplitRecipients cuts at each semicolon, trims blanks from each part and drops parts left empty.
// An empty or blank setting therefore gives no recipient, and ";;" gives no empty address.
TEST_F(AlarmMailTest, SplitsRecipientsAtSemicolonsAndTrimsBlanks) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a@x; b@x", {"a@x", "b@x"}},
      {" a@x ;b@x; ", {"a@x", "b@x"}},
      {"a@x", {"a@x"}},
      {"", {}},
      {"  ", {}},
      {"a@x;;b@x", {"a@x", "b@x"}},
  };
  for (const auto& [mail_to, expected] : cases) {
    EXPECT_EQ(SplitRecipients(mail_to), expected) << mail_to;
  }
}

// A normal recipient gets three data lines: "SUBJECT:" with the subject, an empty line, then the
// text. The "...SMS@..." recipient gets subject, a blank and the text on one line. The match is
// case-sensitive, so "sms@" stays in the three-line form.
TEST_F(AlarmMailTest, DataLinesSubjectFormSmsFormCutAndDotStuffing) {
  SMailJob job =
      FormatAlarm(MakeAlarmRecord("Gateway Down", "QSN1", "1.2.3.4", 0, 7, 0), Settings());
  // A one-letter date keeps the expected lines short; severity 7 shows as "Unknown Error".
  job.date = "D";
  EXPECT_EQ(MailDataLines(job, "ops@example.org"),
            (std::vector<std::string>{
                "SUBJECT:Cvn: Gateway Down; System: QSN1", "",
                "[D] Unknown Error: [System: QSN1 (1.2.3.4), Value: 0.00, Gateway Down]"}));
  EXPECT_EQ(MailDataLines(job, "0049151SMS@gw.example"),
            (std::vector<std::string>{"Cvn: Gateway Down; System: QSN1 [D] Unknown Error: "
                                      "[System: QSN1 (1.2.3.4), Value: 0.00, Gateway Down]"}));
  // "sms" is not "SMS".
  EXPECT_EQ(MailDataLines(job, "sms@gw.example").size(), 3u);

  // "SUBJECT:" (8 characters) plus 254 gives 262, and the data line is cut to 255.
  job.subject = std::string(254, 's');
  EXPECT_EQ(MailDataLines(job, "a@x").front().size(), 255u);
  // In the one-line form the text starts ". [.] ...". A data line that starts with a dot gets a
  // second dot in front, giving ".. ".
  job.subject = ".";
  job.date = ".";
  EXPECT_EQ(MailDataLines(job, "SMS@x").front().substr(0, 3), ".. ");
}

// The port follows the last colon, and 25 is used when there is no colon. A leading colon leaves
// the whole string as the host with port 25. A trailing colon gives port 0.
TEST(SmtpServerSettingTest, PortAfterColonAndHeloName) {
  struct Case {
    std::string server;
    std::string host;
    long port;
  };
  for (const Case& c : std::vector<Case>{{"mail.example:2525", "mail.example", 2525},
                                         {"mail.example", "mail.example", 25},
                                         {"127.0.0.1:587", "127.0.0.1", 587},
                                         {":2525", ":2525", 25},
                                         {"mail.example:", "mail.example", 0}}) {
    const SSmtpServer server = SplitSmtpServer(c.server);
    EXPECT_EQ(server.host, c.host) << c.server;
    EXPECT_EQ(server.port, c.port) << c.server;
  }
  // The HELO name is the part after "@" of the originator. Without "@", or with nothing before it,
  // the whole string is used.
  EXPECT_EQ(HeloName("cvn@example.org"), "example.org");
  EXPECT_EQ(HeloName("callvane.example"), "callvane.example");
  EXPECT_EQ(HeloName("@example.org"), "@example.org");
}

// Standard Base64 with "=" padding: 1 byte gives 2 characters plus "==", 2 bytes give 3 plus "=",
// and 3 bytes give 4.
TEST(Base64Test, StandardAlphabetWithPadding) {
  const CBase64 base64;
  EXPECT_EQ(base64.Encode(""), "");
  EXPECT_EQ(base64.Encode("f"), "Zg==");
  EXPECT_EQ(base64.Encode("fo"), "Zm8=");
  EXPECT_EQ(base64.Encode("foo"), "Zm9v");
  EXPECT_EQ(base64.Encode("alarm-user@example.org"), "YWxhcm0tdXNlckBleGFtcGxlLm9yZw==");
}

// Leading blanks and a lone line end before the code are skipped. The reply ends only at a line
// whose code is followed by a blank, so "250-" lines keep it open.
TEST(SmtpReplyReaderTest, ReadsOneReplyFromPieces) {
  SmtpReplyReader reader;
  // A lone line end is no reply; a reply split over receives is joined.
  EXPECT_EQ(reader.feed("\r\n"), SmtpReplyReader::State::NeedMore);
  EXPECT_EQ(reader.feed("  25"), SmtpReplyReader::State::NeedMore);
  EXPECT_EQ(reader.feed("0-mail.example\r\n250-STARTTLS\r"), SmtpReplyReader::State::NeedMore);
  EXPECT_EQ(reader.feed("\n250 AUTH LOGIN\r\n354 next"), SmtpReplyReader::State::Complete);
  EXPECT_EQ(reader.code(), 250);
  // offers finds a keyword without regard to case among the reply's lines; 8BITMIME is not among
  // them.
  EXPECT_TRUE(reader.offers("starttls"));
  EXPECT_TRUE(reader.offers("AUTH"));
  EXPECT_FALSE(reader.offers("8BITMIME"));
  // ReplyForLog drops the line ends and joins the lines with " | ".
  EXPECT_EQ(ReplyForLog(reader.reply()), "250-mail.example | 250-STARTTLS | 250 AUTH LOGIN");
  // What came after the reply starts the next one.
  reader.next();
  EXPECT_EQ(reader.feed("\r\n"), SmtpReplyReader::State::Complete);
  EXPECT_EQ(reader.code(), 354);
}

// The code is only the leading digits: "5x0" gives 5, no digits give 0, and a bare "\n" ends a
// line as well.
TEST(SmtpReplyReaderTest, CodeIsTheLeadingDigitsAndLongRepliesAreRefused) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"220 ready\r\n", 220}, {"5x0 odd\r\n", 5}, {"hello\r\n", 0}, {"22\n", 22}};
  for (const auto& [text, code] : cases) {
    SmtpReplyReader reader;
    ASSERT_EQ(reader.feed(text), SmtpReplyReader::State::Complete) << text;
    EXPECT_EQ(reader.code(), code) << text;
  }
  SmtpReplyReader reader;
  // Each 1002-character continuation line leaves the reply open, so only the reader's size limit
  // can end it, as TooLong. The 100-round cap stops the loop if it never does.
  const std::string line = "250-" + std::string(996, 'x') + "\r\n";
  SmtpReplyReader::State state = SmtpReplyReader::State::NeedMore;
  for (int i = 0; i < 100 && state == SmtpReplyReader::State::NeedMore; ++i) {
    state = reader.feed(line);
  }
  EXPECT_EQ(state, SmtpReplyReader::State::TooLong);
}

}  // namespace
}  // namespace cv::app
