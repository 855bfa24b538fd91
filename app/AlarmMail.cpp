/*
 * Turns one alarm into the texts of one alarm mail. MakeAlarmRecord packs an alarm into the
 * fixed-size record. FormatAlarm reads such a record together with the mail settings and yields an
 * SMailJob in which every text has passed through MailField, so CR and LF are blanks and lengths
 * are bounded. MailText, SplitRecipients and MailDataLines then work on that job, and the first
 * recipient decides the layout of the data lines.
 */
#include "app/AlarmMail.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace cv::app {

namespace {

// Copies at most N - 2 characters and terminates after them, so the text always ends inside the
// field and the field's last byte is left untouched; a longer text is cut without notice.
template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 2);  // fields of 256 hold at most 254
  std::copy_n(text.data(), n, field);
  field[n] = '\0';
}

// An empty or all-blank text gives an empty view; for example "  a@b\t" gives "a@b".
std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Yields weekday, month name, zero-padded day, year and 24-hour time in local time; it returns
// empty when the time cannot be converted or the text does not fit 128 bytes.
std::string LocalDate(std::int32_t time) {
  const std::time_t when = time;
  std::tm local{};
  char text[128];
  if (localtime_r(&when, &local) == nullptr ||
      std::strftime(text, sizeof text, "%A, %B %d, %Y, %H:%M", &local) == 0) {
    return {};
  }
  return text;
}

}  // namespace

SAlarmRecord MakeAlarmRecord(std::string_view text, std::string_view system,
                             std::string_view detail, double value, std::int32_t severity,
                             std::int64_t now) {
  SAlarmRecord alarm;
  CopyText(alarm.alarm_text, text);
  CopyText(alarm.system, system);
  CopyText(alarm.detail, detail);
  alarm.value = value;
  alarm.severity = severity;
  alarm.time = static_cast<std::int32_t>(now);
  alarm.reserved = 0;
  return alarm;
}

SMailSettings SMailSettings::From(const SSettings& s) {
  return {.SendMail = s.SendMail,
          .SMTPServer = s.SMTPServer,
          .SMTPOriginator = s.SMTPOriginator,
          .Base64 = s.Base64,
          .MailLogon = s.MailLogon,
          .SMTPPassword = s.SMTPPassword,
          .SMTPUser = s.SMTPUser,
          .MailTo = s.MailTo,
          .AllowPlainSmtpLogin = s.AllowPlainSmtpLogin};
}

std::string_view SeverityName(std::int32_t severity) {
  static constexpr std::string_view kNames[] = {"OK", "WARNING", "MINOR", "MAJOR", "CRITICAL"};
  if (severity < 0 || severity > 4) {
    return "Unknown Error";
  }
  return kNames[severity];
}

// Cuts first, then blanks CR and LF, so the result never exceeds size bytes; for example "a\r\nb"
// with size 3 gives "a" followed by two blanks.
std::string MailField(std::string_view text, std::size_t size) {
  std::string out(text.substr(0, std::min(text.size(), size)));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

SMailJob FormatAlarm(const SAlarmRecord& alarm, const SMailSettings& settings) {
  // The record's texts are NUL-terminated within their fields (a sender's record may not be).
  const auto field = [](const char* text, std::size_t size) {
    return MailField(std::string_view(text, strnlen(text, size)), size);
  };
  const std::string text = field(alarm.alarm_text, sizeof alarm.alarm_text);
  const std::string system = field(alarm.system, sizeof alarm.system);
  const std::string detail = field(alarm.detail, sizeof alarm.detail);

  SMailJob job;
  constexpr std::size_t kText = SMailJob::kTextSize;
  job.server = MailField(settings.SMTPServer, kText);
  job.user = MailField(settings.SMTPUser, kText);
  job.password = MailField(settings.SMTPPassword, kText);
  job.originator = MailField(settings.SMTPOriginator, kText);
  job.base64 = settings.Base64 != 0;
  job.logon = settings.MailLogon != 0;
  job.allow_plain_login = settings.AllowPlainSmtpLogin != 0;
  // An unconvertible time gives an empty date, which then shows as "[]" at the start of MailText.
  job.date = MailField(LocalDate(alarm.time), SMailJob::kDateSize);
  // The subject is cut at 254 only after the parts are joined; for example, text "Low ASR" and
  // system "S1" give "Cvn: Low ASR; System: S1".
  job.subject = MailField("Cvn: " + text + "; System: " + system, kText);

  char value[64];
  std::snprintf(value, sizeof value, "%.02f", alarm.value);
  job.mail_line =
      MailField("System: " + system + " (" + detail + "), Value: " + value + ", " + text, kText);
  job.recipients = MailField(settings.MailTo, kText);
  job.severity = alarm.severity;
  return job;
}

std::string MailText(const SMailJob& job) {
  std::string text;
  // 24 covers the fixed parts: "[" and "] " (3), the longest severity name "Unknown Error" (13),
  // and ": [" with "]" (4), which is 20 in all.
  text.reserve(job.date.size() + job.mail_line.size() + 24);
  text.append("[").append(job.date).append("] ").append(SeverityName(job.severity));
  text.append(": [").append(job.mail_line).append("]");
  return text;
}

// For example " a@x ;; b@y " gives "a@x" and "b@y", with the empty piece between the semicolons
// skipped; an empty text gives no recipient at all.
std::vector<std::string> SplitRecipients(std::string_view mail_to) {
  std::vector<std::string> recipients;
  while (true) {
    const auto end = mail_to.find(';');
    const std::string_view piece = Trimmed(mail_to.substr(0, end));
    if (!piece.empty()) {
      recipients.emplace_back(piece);
    }
    if (end == std::string_view::npos) {
      break;
    }
    mail_to.remove_prefix(end + 1);
  }
  return recipients;
}

std::vector<std::string> MailDataLines(const SMailJob& job, std::string_view first_recipient) {
  constexpr std::size_t kLineSize = 255;
  std::vector<std::string> lines;
  // The match is case-sensitive, so "sms" in the first recipient keeps the three-line layout.
  if (first_recipient.find("SMS") != std::string_view::npos) {
    lines.push_back(job.subject + " " + MailText(job));
  } else {
    lines.push_back("SUBJECT:" + job.subject);
    lines.emplace_back();
    lines.push_back(MailText(job));
  }
  for (std::string& line : lines) {
    // The cut comes before stuffing, so a stuffed line can be 256 characters.
    line = MailField(line, kLineSize);
    // A line of its own "." would end the data early.
    if (!line.empty() && line.front() == '.') {
      line.insert(line.begin(), '.');
    }
  }
  return lines;
}

}  // namespace cv::app
