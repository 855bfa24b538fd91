// The program's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/CommandLine.h"

namespace cv::server {
namespace {

// Builds an argv as main would receive it, with a program name first and then pointers into the
// caller's words; taking the vector by value keeps those pointers valid until ParseCommandLine
// returns.
std::expected<SCommandLine, std::string> Parse(std::vector<std::string> words) {
  std::vector<char*> argv = {const_cast<char*>("callvane")};
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  return ParseCommandLine(std::span<char* const>(argv.data(), argv.size()));
}

TEST(CommandLineTest, OptionsSwitchAndDirectory) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> config;
    std::optional<bool> answer;
    bool no_double_buffer;
    std::string directory;
  };
  // Each case gives the words and the expected config, answer, switch and directory; loose words
  // are joined with one space, so "/srv/my" and "farm" give "/srv/my farm".
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, false, ""},
      {{"/srv/callvane"}, std::nullopt, std::nullopt, false, "/srv/callvane"},
      {{"--config", "a.ini", "--answer", "yes"}, "a.ini", true, false, ""},
      {{"--config=b.ini", "--answer=no", "/NODoubleBuf"}, "b.ini", false, true, ""},
      // The switch anywhere in a word; the rest of the word is trimmed and kept.
      {{"/NODoubleBuf/srv/cv"}, std::nullopt, std::nullopt, true, "/srv/cv"},
      {{"/srv/my", "farm", "/NODoubleBuf"}, std::nullopt, std::nullopt, true, "/srv/my farm"},
      // Case-sensitive: anything else is part of the directory.
      {{"/nodoublebuf"}, std::nullopt, std::nullopt, false, "/nodoublebuf"},
  };
  for (const Case& c : cases) {
    const auto line = Parse(c.words);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->config, c.config);
    EXPECT_EQ(line->answer, c.answer);
    EXPECT_EQ(line->no_double_buffer, c.no_double_buffer);
    EXPECT_EQ(line->application_directory, c.directory);
  }
  // Dereferencing the result directly relies on --help and --version parsing successfully on their
  // own.
  EXPECT_TRUE(Parse({"--help"})->help);
  EXPECT_TRUE(Parse({"--version"})->version);
}

// An answer other than yes or no, --config with no value, and an unknown option each give an error
// instead of a parsed line.
TEST(CommandLineTest, RefusesWhatItCannotTake) {
  EXPECT_FALSE(Parse({"--answer", "maybe"}));
  EXPECT_FALSE(Parse({"--config"}));
  EXPECT_FALSE(Parse({"--verbose"}));
}

}  // namespace
}  // namespace cv::server
