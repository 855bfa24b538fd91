/*
 * Tests the settings parser and the store built on it. SettingsDocument::Parse reads INI-style
 * text into sections of typed values (integers, quoted strings, hex octets). format() writes the
 * text back unchanged apart from what set and remove touched. SettingsStore holds a document tied
 * to a file path. The tests expect each setter to write the file at once, or at the end of an open
 * Batch, and getters to check the value's kind. ResolvePath chooses the file from a command-line
 * option, the environment or the XDG rules.
 */
#include "platform/SettingsStore.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace cv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Masks the status down to the permission bits, so comparisons ignore set-uid, set-gid and sticky
// bits.
std::filesystem::perms Mode(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

TEST(SettingsDocumentTest, ReadsEachKindAndCountsBadValuesAsMissing) {
  struct Case {
    std::string line;
    std::optional<SettingsValue> expected;  // nullopt: no value
  };
  // Integers take a sign, surrounding blanks and a trailing CR. The last accepted positive value,
  // 4294967295, is stored as -1, and one more fails, as does anything below -2147483648. Strings
  // accept only the escapes shown, so \t and an unterminated string fail. Hex needs an even count
  // of digits of either case.
  const Case cases[] = {
      {"K = 12", SettingsValue(12)},
      {"K=-7", SettingsValue(-7)},
      {"  K  =  +5  \r", SettingsValue(5)},
      {"K = 4294967295", SettingsValue(-1)},  // an unsigned 32-bit value wraps
      {"K = 4294967296", std::nullopt},
      {"K = -2147483649", std::nullopt},
      {"K = 12abc", std::nullopt},
      {"K = ", std::nullopt},
      {"K = \"x\\\\y\\\"z\\n\"", SettingsValue(std::string("x\\y\"z\n"))},
      {"K = \"\"", SettingsValue(std::string())},
      {"K = \"a = b ; c\"", SettingsValue(std::string("a = b ; c"))},
      {"K = \"open", std::nullopt},
      {"K = \"a\" b", std::nullopt},
      {"K = \"a\\t\"", std::nullopt},
      {"K = \"a\\\"", std::nullopt},
      {"K = hex:0102030405060708", SettingsValue(Bytes{1, 2, 3, 4, 5, 6, 7, 8})},
      {"K = hex:0a0B", SettingsValue(Bytes{10, 11})},
      {"K = hex:0g", std::nullopt},
      {"K = hex:123", std::nullopt},
      {"K", std::nullopt},
      {"= 5", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case is the only line of section S, followed by a newline.
    const auto document = SettingsDocument::Parse("[S]\n" + c.line + "\n");
    const SettingsValue* value = document.find("S", "K");
    if (!c.expected) {
      EXPECT_EQ(value, nullptr) << c.line;
      // A bad line stays in the file as it was.
      EXPECT_EQ(document.format(),
                "[S]\n" + c.line.substr(0, c.line.find_last_not_of('\r') + 1) + "\n")
          << c.line;
    } else {
      ASSERT_NE(value, nullptr) << c.line;
      EXPECT_EQ(*value, *c.expected) << c.line;
    }
  }
}

TEST(SettingsDocumentTest, RewriteKeepsUnknownLinesSectionsAndOrder) {
  const std::string original =
      "; written by hand\n"
      "[Settings]\n"
      "Unknown = \"keep me\"\n"
      "RadiusAuthenticationPort = 1812\n"
      "Broken = 12abc\n"
      "Unknown = 99\n"
      "\n"
      "[Other Tool]\n"
      "Z = 1\n"
      "A = hex:01\n";
  auto document = SettingsDocument::Parse(original);
  // With no changes, formatting must reproduce the text byte for byte, including the comment, the
  // blank line, the repeated key and the unparsable Broken line.
  EXPECT_EQ(document.format(), original);
  // With Unknown present twice, find returns the first, the quoted one.
  EXPECT_EQ(*document.find("Settings", "Unknown"), SettingsValue(std::string("keep me")));
  // Lookups ignore case in both section and key names.
  EXPECT_EQ(*document.find("settings", "radiusauthenticationport"), SettingsValue(1812));

  // An existing key keeps its stored spelling and place. A new key goes after the section's last
  // entry but before its blank line. A new section goes at the end, after an added blank line.
  ASSERT_TRUE(document.set("Settings", "radiusAuthenticationPort", 1900));  // keeps spelling
  ASSERT_TRUE(document.set("Settings", "DefaultSecret", std::string("mivok")));
  ASSERT_TRUE(document.set("Settings\\SipResponseCodes", "Redirect", 302));
  EXPECT_EQ(document.format(),
            "; written by hand\n"
            "[Settings]\n"
            "Unknown = \"keep me\"\n"
            "RadiusAuthenticationPort = 1900\n"
            "Broken = 12abc\n"
            "Unknown = 99\n"
            "DefaultSecret = \"mivok\"\n"
            "\n"
            "[Other Tool]\n"
            "Z = 1\n"
            "A = hex:01\n"
            "\n"
            "[Settings\\SipResponseCodes]\n"
            "Redirect = 302\n");

  // set returns false for a key with '=' or a leading blank and for a section with ']'.
  EXPECT_FALSE(document.set("Settings", "Bad=Name", 1));
  EXPECT_FALSE(document.set("Settings", " Padded", 1));
  EXPECT_FALSE(document.set("Bad]Section", "K", 1));
  EXPECT_TRUE(document.remove("Settings", "DefaultSecret"));
  EXPECT_EQ(document.find("Settings", "DefaultSecret"), nullptr);
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // file_ lies in a KARVO subfolder that the fixture does not create.
  std::filesystem::path file_ = dir_ / "KARVO" / "Callvane.ini";
};

TEST_F(SettingsStoreTest, ValueOfTheWrongKindOrLengthReadsAsMissing) {
  // A store made without a path, used here for its values in memory and its text().
  SettingsStore store;
  store.setInt("S", "Number", 7);
  store.setString("S", "Text", "7");
  store.setValue("S", "Short", Bytes{1, 2, 3, 4, 5, 6, 7});
  // A getter gives nullopt when the stored kind differs. getBinary also rejects the 7-octet Short
  // while accepting the 8-octet time, yet contains still reports Short.
  store.setBinary("S", "Time", SettingsStore::FromTime(1'700'000'000));

  EXPECT_EQ(store.getInt("S", "Number"), 7);
  EXPECT_EQ(store.getString("S", "Number"), std::nullopt);
  EXPECT_EQ(store.getBinary("S", "Number"), std::nullopt);
  EXPECT_EQ(store.getInt("S", "Text"), std::nullopt);
  EXPECT_EQ(store.getBinary("S", "Short"), std::nullopt);
  EXPECT_TRUE(store.contains("S", "Short"));
  EXPECT_EQ(SettingsStore::ToTime(*store.getBinary("S", "Time")), 1'700'000'000);

  // Memory order (little-endian): a time and a double as the format shows them.
  store.setBinary("S", "Double", SettingsStore::FromDouble(2.0));
  // 1'700'000'000 is 0x6553F100, so its eight little-endian octets are 00 f1 53 65 00 00 00 00.
  // 2.0 is 0x4000000000000000 and shows as seven zero octets, then 40.
  EXPECT_NE(store.text().find("Time = hex:00f1536500000000\n"), std::string::npos);
  EXPECT_NE(store.text().find("Double = hex:0000000000000040\n"), std::string::npos);
}

TEST_F(SettingsStoreTest, WritesAtomicallyWithMode0600AndReadsBack) {
  const mode_t old_mask = ::umask(0);  // the file must not depend on the caller's umask
  {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << "[Settings]\nKeep = 1\n";
    // The file starts with every permission bit set, so the mode check below shows that the store
    // narrows it to owner read and write.
    std::filesystem::permissions(file_, std::filesystem::perms::all);
    SettingsStore store(file_);
    // The value holds quotes and a line feed, which must survive writing for the reread below to
    // match.
    EXPECT_TRUE(store.setString("Settings", "DefaultSecret", "a \"secret\"\nline"));
  }
  ::umask(old_mask);
  EXPECT_EQ(Mode(file_), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Listing the folder proves that the write left exactly one file.
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
    EXPECT_EQ(entry.path(), file_) << "temporary file left behind";
  }
  SettingsStore reread(file_);
  EXPECT_EQ(reread.getInt("Settings", "Keep"), 1);
  EXPECT_EQ(reread.getString("Settings", "DefaultSecret"), "a \"secret\"\nline");
}

TEST_F(SettingsStoreTest, BatchWritesOnceAtItsEnd) {
  SettingsStore store(file_);
  {
    // While the Batch lives the file stays unwritten; it appears when the Batch is destroyed at
    // the closing brace.
    SettingsStore::Batch batch(store);
    store.setInt("Settings", "A", 1);
    store.setInt("Settings", "B", 2);
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
  EXPECT_EQ(SettingsStore(file_).getInt("Settings", "B"), 2);
}

TEST_F(SettingsStoreTest, TwoThreadsWritingDifferentKeysBothSurvive) {
  SettingsStore store(file_);
  constexpr int kKeys = 40;
  // Each thread sets its own 40 keys and reads each back at once. The reread afterwards checks
  // that neither thread's writes lost the other's keys.
  auto writer = [&store](const std::string& prefix) {
    for (int i = 0; i < kKeys; ++i) {
      store.setInt("Settings", prefix + std::to_string(i), i);
      EXPECT_EQ(store.getInt("Settings", prefix + std::to_string(i)), i);
    }
  };
  std::thread first(writer, "Routing");
  std::thread second(writer, "Channel");
  first.join();
  second.join();

  SettingsStore reread(file_);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(reread.getInt("Settings", "Routing" + std::to_string(i)), i);
    EXPECT_EQ(reread.getInt("Settings", "Channel" + std::to_string(i)), i);
  }
}

TEST_F(SettingsStoreTest, UnreadableFileIsNeverOverwritten) {
  // A directory at the file's path makes loading fail.
  std::filesystem::create_directories(file_);  // a folder where the file should be
  SettingsStore store(file_);
  EXPECT_FALSE(store.loadError().empty());
  // After a failed load, setters refuse to write, yet the value takes effect in memory and the
  // directory is left in place.
  EXPECT_FALSE(store.setInt("Settings", "A", 1));
  EXPECT_EQ(store.getInt("Settings", "A"), 1);  // in force in memory
  EXPECT_TRUE(std::filesystem::is_directory(file_));
}

// Order checked: an absolute XDG_CONFIG_HOME is used, a relative one falls back to HOME/.config,
// CALLVANE_CONFIG overrides both, and a --config option overrides all. The folder of the result is
// created.
TEST_F(SettingsStoreTest, ResolvesThePathFromOptionEnvironmentAndXdg) {
  // HOME is saved and restored at the end, because the test changes the process environment.
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::unsetenv("CALLVANE_CONFIG");
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(SettingsStore::ResolvePath(std::nullopt), dir_ / "xdg" / "KARVO" / "Callvane.ini");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "xdg" / "KARVO"));

  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(SettingsStore::ResolvePath(std::nullopt),
            dir_ / "home" / ".config" / "KARVO" / "Callvane.ini");

  ::setenv("CALLVANE_CONFIG", (dir_ / "env.ini").c_str(), 1);
  EXPECT_EQ(SettingsStore::ResolvePath(std::nullopt), dir_ / "env.ini");

  const std::string option = (dir_ / "cli" / "x.ini").string();
  char program[] = "callvane", flag[] = "--config";
  // The option value is the argument after --config, in the argv form that main receives.
  char* arguments[] = {program, flag, const_cast<char*>(option.c_str())};
  EXPECT_EQ(SettingsStore::ResolvePath(SettingsStore::ConfigOption(arguments)), option);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "cli"));
  ::unsetenv("CALLVANE_CONFIG");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace cv
