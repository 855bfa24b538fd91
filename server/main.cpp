// callvane: the routing server. Makes sure only one instance runs, fixes the working
// directory, reads the settings and runs the main frame until SIGTERM or SIGINT.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/SettingsStore.h"
#include "platform/SingleInstanceLock.h"
#include "server/CMainFrame.h"
#include "server/CommandLine.h"
#include "ui/AdminPassword.h"

namespace {

using namespace cv;

// A yes/no question at start-up: on the terminal when standard input is one, else the
// --answer option; with neither, No, and the reason is said.
bool Ask(std::string_view question, std::optional<bool> answer_option) {
  if (::isatty(STDIN_FILENO) == 1) {
    for (;;) {
      std::fprintf(stderr, "%.*s [y/N] ", static_cast<int>(question.size()), question.data());
      std::fflush(stderr);
      std::string reply;
      if (!std::getline(std::cin, reply)) {
        return false;
      }
      if (reply == "y" || reply == "Y" || reply == "yes" || reply == "Yes") {
        return true;
      }
      if (reply.empty() || reply == "n" || reply == "N" || reply == "no" || reply == "No") {
        return false;
      }
    }
  }
  if (answer_option) {
    std::fprintf(stderr, "%.*s %s (--answer)\n", static_cast<int>(question.size()), question.data(),
                 *answer_option ? "Yes" : "No");
    return *answer_option;
  }
  std::fprintf(stderr,
               "%.*s\nNo terminal to ask on and no --answer option: the answer is No, so "
               "callvane ends. Start it with --answer yes to go on without iMNP.\n",
               static_cast<int>(question.size()), question.data());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  auto command_line = server::ParseCommandLine(std::span<char* const>(argv, argc));
  if (!command_line) {
    std::fprintf(stderr, "callvane: %s\n%s", command_line.error().c_str(), server::kUsageText);
    return 2;
  }
  if (command_line->help) {
    std::fputs(server::kUsageText, stdout);
    return 0;
  }
  if (command_line->version) {
    std::printf("callvane %s\n", CALLVANE_VERSION_TEXT);
    return 0;
  }

  if (command_line->set_admin_password) {
    SettingsStore store(SettingsStore::ResolvePath(
        command_line->config ? std::optional<std::string_view>(*command_line->config)
                             : std::nullopt));
    return ui::SetAdminPasswordFromInput(std::cin, store, std::cout);
  }

  // The signals are blocked until the main loop waits for them, so a SIGTERM during the
  // start sequence still runs the orderly close once the loop is up.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto lock = SingleInstanceLock::Acquire();
  if (!lock) {
    std::fputs(lock.error().text.c_str(), stderr);
    return 1;
  }

  // The settings file is named before the working directory changes, so a relative
  // --config stays relative to where the program was started.
  std::error_code error;
  std::filesystem::path config = SettingsStore::ResolvePath(
      command_line->config ? std::optional<std::string_view>(*command_line->config) : std::nullopt);
  config = std::filesystem::absolute(config, error);

  std::filesystem::path directory =
      command_line->application_directory.empty()
          ? std::filesystem::current_path(error)
          : std::filesystem::path(command_line->application_directory);
  std::filesystem::current_path(directory, error);
  if (error) {
    std::fprintf(stderr, "callvane: cannot change to the working directory %s: %s\n",
                 directory.c_str(), error.message().c_str());
    return 1;
  }
  directory = std::filesystem::current_path(error);

  SettingsStore store(config);
  if (!store.loadError().empty()) {
    std::fprintf(stderr, "callvane: %s\n", store.loadError().c_str());
  }

  const std::optional<bool> answer = command_line->answer;
  server::CMainFrame frame(
      store, server::SMainFrameOptions{
                 .application_directory = directory,
                 .ask = [answer](std::string_view question) { return Ask(question, answer); },
                 .show_message = {},
                 .clock = &SystemClock(),
             });
  std::fprintf(stderr, "callvane %s: working directory %s, settings %s\n", CALLVANE_VERSION_TEXT,
               directory.c_str(), config.c_str());
  if (!frame.Create()) {
    return 1;
  }
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  frame.Run();
  return 0;
}
