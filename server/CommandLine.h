#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace cv::server {

inline constexpr const char* kUsageText =
    "Usage: callvane [--config PATH] [--answer yes|no] [/NODoubleBuf] [APPDIR]\n"
    "       callvane [--config PATH] --set-admin-password < password-file\n"
    "       callvane --help | --version\n"
    "\n"
    "  --config PATH    settings file (default: $CALLVANE_CONFIG, else\n"
    "                   $XDG_CONFIG_HOME/KARVO/Callvane.ini)\n"
    "  --answer yes|no  answer to the start-up question when standard input is not a\n"
    "                   terminal\n"
    "  /NODoubleBuf     accepted and ignored\n"
    "  --set-admin-password  reads the web administration's password from the first\n"
    "                   line of standard input and stores its salted hash in the settings\n"
    "  APPDIR           working directory: ./logfiles and ./CDR go below it (default: the\n"
    "                   current directory)\n";

// The program's command line.
struct SCommandLine {
  std::optional<std::string> config;
  std::optional<bool> answer;  // --answer yes (true) or no (false)
  bool no_double_buffer = false;
  std::string application_directory;  // empty: the current directory
  bool help = false;
  bool version = false;
  bool set_admin_password = false;
};

// "/NODoubleBuf" is removed wherever it stands (case-sensitive) and the rest of that word
// trimmed; the remaining words form the application directory, joined by one blank as the
// one-string command line would have them. Returns the reason for a command line it cannot
// take.
std::expected<SCommandLine, std::string> ParseCommandLine(std::span<char* const> arguments);

}  // namespace cv::server
