// Alarm mail under a slow mail server: how fast the alarm thread formats alarms and hands
// them to their workers, and how long a sender's post takes meanwhile (a service thread
// posts to the main window, which passes the record on to the alarm thread, as the
// program does). Starts tests/support/smtp_server.py with a delay before every reply.
//
//   alarm_mail [--alarms N] [--delay SECONDS] [--port PORT]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/CServerAlarmThread.h"
#include "platform/WorkerThread.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int alarms = 500;
  std::string delay = "1";
  int port = 34399;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--alarms") {
      alarms = std::max(1, std::atoi(argv[i + 1]));
    } else if (name == "--delay") {
      delay = argv[i + 1];
    } else if (name == "--port") {
      port = std::atoi(argv[i + 1]);
    }
  }
  const std::filesystem::path maildir =
      std::filesystem::temp_directory_path() / ("alarm_mail_bench." + std::to_string(::getpid()));
  const std::string script = std::string(CALLVANE_SOURCE_DIR) + "/tests/support/smtp_server.py";
  const std::string port_text = std::to_string(port);
  std::vector<const char*> arguments = {"/usr/bin/python3", script.c_str(), "--port",
                                        port_text.c_str(),  "--maildir",    maildir.c_str(),
                                        "--delay",          delay.c_str(),  nullptr};
  pid_t server = 0;
  if (::posix_spawn(&server, arguments[0], nullptr, nullptr,
                    const_cast<char* const*>(arguments.data()), environ) != 0) {
    std::perror("alarm_mail: python3");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  cv::app::LogQueue quiet;  // failed mails are not the measure here
  cv::app::CServerAlarmThread alarm_thread{cv::app::Logger(quiet)};
  alarm_thread.start();
  cv::app::SMailSettings settings;
  settings.SendMail = 1;
  settings.SMTPServer = "127.0.0.1:" + port_text;
  settings.SMTPOriginator = "bench@callvane.example";
  settings.MailTo = "ops@example.org";
  alarm_thread.postSettings(settings);
  cv::WorkerThread main_thread("main");
  main_thread.start();

  // The sender: a service thread posting AlarmRequest records as fast as it can.
  std::vector<double> post_us;
  post_us.reserve(static_cast<std::size_t>(alarms));
  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < alarms; ++i) {
      const cv::app::SAlarmRecord record = cv::app::MakeAlarmRecord(
          "Gateway Down", "QSN" + std::to_string(i), "10.0.0.1", 0, 1, std::time(nullptr));
      const auto before = Clock::now();
      main_thread.post([&alarm_thread, record] {
        alarm_thread.postAlarm(std::make_unique<cv::app::SAlarmRecord>(record));
      });
      post_us.push_back(Micros(Clock::now() - before));
    }
  });
  sender.join();
  while (alarm_thread.mailsQueued() < static_cast<std::uint64_t>(alarms)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The first mail's dialogue, to show the server's pace.
  const auto first_mail = Clock::now();
  while (!std::filesystem::exists(maildir / "mail-1.json") &&
         Clock::now() - first_mail < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double mail_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::sort(post_us.begin(), post_us.end());
  const auto at = [&](double share) {
    return post_us[std::min(post_us.size() - 1, static_cast<std::size_t>(share * post_us.size()))];
  };
  std::printf("alarms %d, reply delay %s s\n", alarms, delay.c_str());
  std::printf("formatted and handed to workers: %.0f alarms/s (%.3f s for all)\n", alarms / seconds,
              seconds);
  const auto slow =
      std::count_if(post_us.begin(), post_us.end(), [](double us) { return us >= 10; });
  std::printf("sender post: p50 %.2f us, p99 %.2f us, max %.2f us, %ld of %d at 10 us or more\n",
              at(0.5), at(0.99), post_us.back(), static_cast<long>(slow), alarms);
  std::printf("first mail accepted by the server after %.1f s\n", mail_seconds);

  main_thread.stop({}, std::chrono::seconds(5));
  alarm_thread.stop(std::chrono::seconds(5));
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(maildir);
  // Workers still waiting for the slow server end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}
