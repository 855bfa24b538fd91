/*
 * Turns the program's arguments into an SCommandLine, stopping at the first one it cannot take and
 * returning the reason. Each word is checked in turn as a flag, a valued option (`--config`,
 * `--answer`), an unknown `--` option or a directory word.
 */
#include "server/CommandLine.h"

#include <string_view>

namespace cv::server {

namespace {

constexpr std::string_view kNoDoubleBuffer = "/NODoubleBuf";

// Strips blanks and tabs from both ends; a word made only of them becomes empty, so it adds
// nothing to the directory.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<SCommandLine, std::string> ParseCommandLine(std::span<char* const> arguments) {
  SCommandLine line;
  // Starts at 1 to skip the program name.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view word = arguments[i];
    // Takes "--config=x" as "x"; for a bare "--config" it consumes the next argument by advancing
    // i, so the loop skips it.
    auto value_of = [&](std::string_view option) -> std::expected<std::string, std::string> {
      if (word.size() > option.size() && word.substr(0, option.size()) == option &&
          word[option.size()] == '=') {
        return std::string(word.substr(option.size() + 1));
      }
      if (i + 1 >= arguments.size()) {
        return std::unexpected(std::string(option) + " needs a value");
      }
      return std::string(arguments[++i]);
    };
    auto is_option = [&](std::string_view option) {
      return word == option ||
             (word.size() > option.size() && word.substr(0, option.size()) == option &&
              word[option.size()] == '=');
    };
    // Flags only set fields; parsing goes on, so a later bad word still fails the whole line.
    if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else if (word == "--set-admin-password") {
      line.set_admin_password = true;
    } else if (is_option("--config")) {
      auto value = value_of("--config");
      if (!value) {
        return std::unexpected(value.error());
      }
      line.config = std::move(*value);
    } else if (is_option("--answer")) {
      auto value = value_of("--answer");
      if (!value) {
        return std::unexpected(value.error());
      }
      if (*value == "yes") {
        line.answer = true;
      } else if (*value == "no") {
        line.answer = false;
      } else {
        return std::unexpected("--answer takes yes or no, not \"" + *value + "\"");
      }
    } else if (word.size() > 2 && word.substr(0, 2) == "--") {
      return std::unexpected("unknown option " + std::string(word));
    } else {
      std::string rest(word);
      // Removes every occurrence, e.g. "/NODoubleBufapp" leaves "app".
      for (auto at = rest.find(kNoDoubleBuffer); at != std::string::npos;
           at = rest.find(kNoDoubleBuffer)) {
        rest.erase(at, kNoDoubleBuffer.size());
        line.no_double_buffer = true;
      }
      const std::string_view directory = Trim(rest);
      // Joins the directory words by one blank: "my" and "dir" give "my dir".
      if (!directory.empty()) {
        if (!line.application_directory.empty()) {
          line.application_directory += ' ';
        }
        line.application_directory += directory;
      }
    }
  }
  return line;
}

}  // namespace cv::server
