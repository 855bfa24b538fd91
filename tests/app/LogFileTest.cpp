/*
 * Tests LogFile in a temporary folder. The .log file is created only on the first non-empty write,
 * each write adds a line end, and a file above the size limit is renamed to <stem>_<12 digits>.log
 * before the next write. Rotation retries when that name is taken, and a write fails once the
 * retries run out. The tests also check file and folder permissions and the repair of a last line
 * left without its line end. RotatedFiles counts the renamed files.
 */
#include "app/LogFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace cv::app {
namespace {

namespace fs = std::filesystem;

// Only names of exactly head + 12 digits + ".log" count. For stem "CDR" that is "CDR_" (4
// characters), 12 digits and ".log" (4), 20 characters in all.
std::vector<fs::path> RotatedFiles(const fs::path& dir, const std::string& stem) {
  // "<stem>_" + 12 digits + ".log"
  auto rotated = [&](const std::string& name) {
    const std::string head = stem + "_";
    if (name.size() != head.size() + 16 || !name.starts_with(head) || !name.ends_with(".log")) {
      return false;
    }
    // end() - 4 stops before ".log", so only the 12 characters after the head must be digits.
    return std::all_of(name.begin() + head.size(), name.end() - 4,
                       [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (rotated(entry.path().filename().string())) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(LogFile, AppendsLinesAndSkipsEmptyOrDisabled) {
  test::TempDir dir;
  LogFile file(dir / "RedeZidador");
  EXPECT_FALSE(fs::exists(file.currentPath()));  // create touches nothing
  EXPECT_TRUE(file.write(""));
  EXPECT_FALSE(fs::exists(file.currentPath()));
  EXPECT_TRUE(file.write("first"));
  // write appends its own line end, so a message that already ends in a newline leaves an empty
  // line. writeBlock writes its text exactly as given.
  EXPECT_TRUE(file.write("[ERR] x Error: y\n"));  // a message ending in "\n": empty line after
  EXPECT_TRUE(file.writeBlock("a\nb\n"));
  EXPECT_EQ(test::ReadFile(dir / "RedeZidador.log"), "first\n[ERR] x Error: y\n\na\nb\n");

  // An empty path disables the file, yet writes still report success.
  LogFile disabled{fs::path()};
  EXPECT_FALSE(disabled.enabled());
  EXPECT_TRUE(disabled.write("nowhere"));
}

TEST(LogFile, RotatesOnlyAboveTheLimit) {
  test::TempDir dir;
  LogFile file(dir / "CDR");
  const auto current = dir / "CDR.log";
  // The boundary case: a file of exactly kRotateSize is appended to, while one byte more is
  // rotated away first.
  for (const std::uintmax_t size : {LogFile::kRotateSize, LogFile::kRotateSize + 1}) {
    SCOPED_TRACE(size);
    fs::remove(current);
    for (const auto& old : RotatedFiles(dir.path(), "CDR")) {
      fs::remove(old);
    }
    ASSERT_TRUE(file.write("seed"));
    // truncate extends the file to the wanted size without writing data, so the limit is reached
    // cheaply.
    ASSERT_EQ(truncate(current.c_str(), static_cast<off_t>(size)), 0);  // sparse
    ASSERT_TRUE(file.write("next"));
    const auto rotated = RotatedFiles(dir.path(), "CDR");
    if (size > LogFile::kRotateSize) {
      ASSERT_EQ(rotated.size(), 1u);
      EXPECT_EQ(fs::file_size(rotated[0]), size);
      EXPECT_EQ(test::ReadFile(current), "next\n");
    } else {
      EXPECT_TRUE(rotated.empty());
      // size + 5 is "next" plus its line end, appended to the unrotated file.
      EXPECT_EQ(fs::file_size(current), size + 5);
    }
  }
}

TEST(LogFile, NeverOverwritesARotatedFileOfTheSameSecond) {
  test::TempDir dir;
  LogFile file(dir / "log");
  // Both rounds rotate within moments of each other. The test requires two distinct rotated files,
  // so the second rename must not reuse the first name.
  file.setRetryPause(std::chrono::milliseconds(150));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(file.write("seed"));
    ASSERT_EQ(truncate((dir / "log.log").c_str(), LogFile::kRotateSize + 1), 0);
    ASSERT_TRUE(file.write("after"));  // the second round waits for a new stamp
  }
  EXPECT_EQ(RotatedFiles(dir.path(), "log").size(), 2u);
}

TEST(LogFile, FailsAfterAllAttemptsWhenTheFolderIsMissing) {
  test::TempDir dir;
  LogFile file(dir / "missing" / "RedeZidador");
  // With a 1 ms pause the retries finish quickly; write returns false only after all of them fail.
  file.setRetryPause(std::chrono::milliseconds(1));
  EXPECT_FALSE(file.write("lost"));
}

// The files hold user names and phone numbers: neither they nor the folders made for them
// are readable by others (with the usual umask 022).
TEST(LogFile, FilesAre0640AndNewFolders0750) {
  test::TempDir dir;
  // The umask is fixed at 022 so that the expected modes do not depend on the environment. It is
  // restored once the files exist.
  const mode_t previous = ::umask(022);
  const fs::path folder = dir / "logs" / "CDR";
  EXPECT_TRUE(CreatePrivateFolders(folder));
  // A second call on folders that already exist still succeeds.
  EXPECT_TRUE(CreatePrivateFolders(folder));  // already there
  LogFile file(folder / "CDR");
  EXPECT_TRUE(file.write("4930123456"));
  ::umask(previous);
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Only the permission bits are compared.
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir / "logs"), 0750u);
  EXPECT_EQ(mode(folder), 0750u);
  EXPECT_EQ(mode(file.currentPath()), 0640u);
}

TEST(PathFromSetting, TurnsBackslashesIntoSlashes) {
  EXPECT_EQ(PathFromSetting(".\\logfiles"), fs::path("./logfiles"));
  EXPECT_EQ(PathFromSetting(".\\CDR\\CDR"), fs::path("./CDR/CDR"));
  EXPECT_EQ(PathFromSetting("/var/log/callvane"), fs::path("/var/log/callvane"));
}

// A process killed in the middle of a line leaves it without its line end; the next start
// must not glue the next record to it.
TEST(LogFile, StartCompletesATornLastLine) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string after;
  };
  const Case cases[] = {
      {"torn", "a,1\nb,2,partial", "a,1\nb,2,partial\nnext\n"},
      {"torn single line", "x", "x\nnext\n"},
      {"whole", "a,1\n", "a,1\nnext\n"},
      {"empty", "", "next\n"},
      {"missing", std::nullopt, "next\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    LogFile file(dir / "CDR");
    if (c.before) {
      std::ofstream(file.currentPath(), std::ios::binary) << *c.before;
    }
    // A line end is added only when the file exists and does not already end in one. An empty or
    // missing file is left alone, so the next write starts at the top.
    EXPECT_TRUE(file.completeLastLine());
    EXPECT_TRUE(file.completeLastLine());  // a second start adds nothing
    EXPECT_TRUE(file.write("next"));
    EXPECT_EQ(test::ReadFile(file.currentPath()), c.after);
  }
}

}  // namespace
}  // namespace cv::app
