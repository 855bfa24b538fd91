#pragma once

// Alarm mail: the alarm record that services post (AlarmRequest), the mail settings the
// alarm thread keeps, and how one alarm becomes one mail job (subject, date, mail line,
// recipients, the lines of the mail's data).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Settings.h"

namespace cv::app {

// An alarm for the alarm mail: fixed fields, texts cut at 254 characters.
struct SAlarmRecord {
  char alarm_text[256] = {};
  char system[256] = {};  // the gateway's serial number, or "iMNP"
  char detail[256] = {};  // the gateway's IP address, or the iMNP server's address
  double value = 0.0;     // ASR, ACD in minutes, or 0
  std::int32_t severity = 0;
  std::int32_t time = 0;  // seconds since 1970
  std::int32_t reserved = 0;
};

SAlarmRecord MakeAlarmRecord(std::string_view text, std::string_view system,
                             std::string_view detail, double value, std::int32_t severity,
                             std::int64_t now);

// The alarm thread's copy of the mail settings (made by the main window).
struct SMailSettings {
  std::int32_t SendMail = 0;
  std::string SMTPServer;
  std::string SMTPOriginator;
  std::int32_t Base64 = 0;
  std::int32_t MailLogon = 0;
  std::string SMTPPassword;
  std::string SMTPUser;
  std::string MailTo;
  std::int32_t AllowPlainSmtpLogin = 0;

  static SMailSettings From(const SSettings& settings);
};

// "OK", "WARNING", "MINOR", "MAJOR", "CRITICAL" for 0 to 4; "Unknown Error" otherwise.
std::string_view SeverityName(std::int32_t severity);

// One mail: what the worker that sends it needs, texts cut to their sizes.
struct SMailJob {
  static constexpr std::size_t kTextSize = 254;
  static constexpr std::size_t kDateSize = 59;

  std::string server;
  std::string user;
  std::string password;
  std::string originator;
  bool base64 = false;
  bool logon = false;
  bool allow_plain_login = false;
  std::string date;
  std::string subject;
  std::string mail_line;
  std::string recipients;
  std::int32_t severity = 0;
};

// Formats one alarm with the settings: "Cvn: %s; System: %s", the local date
// "%A, %B %d, %Y, %H:%M", "System: %s (%s), Value: %.02f, %s". CR and LF in any text
// become blanks, so that no field can end an SMTP command or the subject line.
SMailJob FormatAlarm(const SAlarmRecord& alarm, const SMailSettings& settings);

// "[%s] %s: [%s]" with date, severity name and mail line.
std::string MailText(const SMailJob& job);

// The recipients of a "MailTo" text: split at ";", each piece trimmed of blanks, empty
// pieces left out.
std::vector<std::string> SplitRecipients(std::string_view mail_to);

// The lines between DATA and the final ".", without their CR LF: the subject line, an
// empty line and the mail text, or for a first recipient containing "SMS" the subject and
// the mail text on one line. Each line is cut at 255 characters, then dot-stuffed.
std::vector<std::string> MailDataLines(const SMailJob& job, std::string_view first_recipient);

// The text with CR and LF replaced by blanks and cut at `size` bytes.
std::string MailField(std::string_view text, std::size_t size);

}  // namespace cv::app
