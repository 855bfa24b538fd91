// Feeds arbitrary server bytes, in pieces, to the SMTP reply reader, and arbitrary alarm
// texts to the mail formatting: a reply never grows past its limit, its code stays three
// digits, and no mail line holds a line break or exceeds its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/AlarmMail.h"
#include "app/SmtpReply.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cv::fuzz::FuzzInput input(data, size);
  const std::size_t piece = 1 + input.octet() % 64;
  const auto severity = static_cast<std::int8_t>(input.octet());
  const std::string_view text = input.text();
  const std::string_view system = input.text();
  const std::string_view recipients = input.text();

  cv::app::SMailSettings settings;
  settings.MailTo = std::string(recipients);
  const cv::app::SMailJob job = cv::app::FormatAlarm(
      cv::app::MakeAlarmRecord(text, system, text, 1.5, severity, 0), settings);
  const auto split = cv::app::SplitRecipients(job.recipients);
  for (const std::string& line :
       cv::app::MailDataLines(job, split.empty() ? std::string_view() : split.front())) {
    if (line.size() > 256 || line.find_first_of("\r\n") != std::string::npos) {
      std::abort();
    }
  }

  const auto rest = input.rest();
  const std::string_view stream(reinterpret_cast<const char*>(rest.data()), rest.size());
  cv::app::SmtpReplyReader reader;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto state = reader.feed(stream.substr(at, piece));
    while (state == cv::app::SmtpReplyReader::State::Complete) {
      const std::string_view reply = reader.reply();
      if (reader.code() < 0 || reader.code() > 999 || reply.empty() || reply.back() != '\n' ||
          reply.size() > cv::app::SmtpReplyReader::kMaxReplySize) {
        std::abort();
      }
      reader.offers("STARTTLS");
      if (cv::app::ReplyForLog(reply).size() > 200) {
        std::abort();
      }
      reader.next();
      state = reader.state();
    }
    if (state == cv::app::SmtpReplyReader::State::TooLong) {
      break;
    }
  }
  return 0;
}
