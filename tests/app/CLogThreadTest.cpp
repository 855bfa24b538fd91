/*
 * Tests CLogThread, which takes lines that Logger puts into a LogQueue and writes them with a
 * 24-character time stamp to RedeZidador.log. The file lives in the directory that openLog reads
 * through a callback. Each line also goes to a trace window when one is set. Lines arriving with
 * neither a file nor a window go nowhere. flush waits until queued lines are handled. stop drains
 * the queue, after which Logger::log returns false.
 */
#include "app/CLogThread.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "app/CDlgTrace.h"
#include "support/TempDir.h"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Splits text at '\n' without keeping line ends; an empty line stays as "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The message part of a written line (after "YYYY-MM-DD HH:MM:SS.mmm ").
std::string Message(const std::string& line) { return line.size() > 24 ? line.substr(24) : ""; }

// Gives each test its own directory, queue and logger. The log mask is global and is reset first,
// so one test's mask does not change what another writes.
class CLogThreadTest : public testing::Test {
 protected:
  void SetUp() override { SetLogMask(kDefaultLogMask); }

  // openLog takes a function that reads the path; this one always yields the test directory.
  CLogThread::ReadLogPath logPathIn() const {
    return [dir = dir_.path().string()] { return dir; };
  }
  std::string logText() const { return test::ReadFile(dir_ / "RedeZidador.log"); }

  test::TempDir dir_;
  LogQueue queue_;
  Logger logger_{queue_};
};

// A line up to 255 characters with its time stamp is written whole, and a longer one is cut to
// 254. For example, "[DBG] " plus 225 gives 231 + 24 = 255, kept whole; plus 226 gives 256, cut to
// 254.
TEST_F(CLogThreadTest, WritesLinesWithTheirCutsAndEmptyLineAfterNewline) {
  CLogThread thread(queue_);
  thread.start();
  thread.openLog(logPathIn());
  const std::string long_text = "[ERR] " + std::string(400, 'x');
  ASSERT_TRUE(logger_.log("[ERR] CRadiusSrvThread::DBGetLAIN Error: gone\n"));
  ASSERT_TRUE(logger_.log(long_text));
  ASSERT_TRUE(logger_.log("[DBG] " + std::string(225, 'y')));  // 255 with the time
  ASSERT_TRUE(logger_.log("[DBG] " + std::string(226, 'z')));  // 256 with the time
  ASSERT_TRUE(logger_.log("[MUST] word"));
  ASSERT_TRUE(thread.flush(5s));

  const auto lines = Lines(logText());
  // Six lines, because the first message's trailing "\n" is written as an empty line after it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Message(lines[0]), "[ERR] CRadiusSrvThread::DBGetLAIN Error: gone");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].size(), 254u);
  EXPECT_EQ(lines[3].size(), 255u);
  EXPECT_EQ(lines[4].size(), 254u);
  // The "[MUST]" tag is not written; the blank after it stays.
  EXPECT_EQ(Message(lines[5]), " word");
  EXPECT_TRUE(thread.stop(5s));
}

// 20000 lines are queued far faster than they are written. stop returns only after all of them are
// in the file, in order.
TEST_F(CLogThreadTest, StopDrainsEveryQueuedLine) {
  constexpr int kLines = 20000;
  CLogThread thread(queue_);
  thread.start();
  thread.openLog(logPathIn());
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(logger_.logf("[DBG] line %d", i));
  }
  EXPECT_TRUE(thread.stop(60s));
  EXPECT_FALSE(logger_.log("[ERR] after stop"));  // dropped

  const auto lines = Lines(logText());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(Message(lines[i]), "[DBG] line " + std::to_string(i));
  }
}

// With the thread never started, stop writes the whole queue itself. Here a long line is cut to
// 255 rather than 254, and the trace window gets nothing.
TEST_F(CLogThreadTest, DrainAtStopCutsAt255AndSkipsTheTrace) {
  auto trace = std::make_shared<CDlgTrace>();
  CLogThread thread(queue_);  // never started: everything is handled by stop()
  thread.setTraceWindow(trace);
  thread.openLog(logPathIn());
  ASSERT_TRUE(logger_.log("[ERR] " + std::string(400, 'x')));
  ASSERT_TRUE(logger_.log("[ERR] short"));
  EXPECT_TRUE(thread.stop(5s));

  const auto lines = Lines(logText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 255u);
  EXPECT_EQ(Message(lines[1]), "[ERR] short");
  EXPECT_TRUE(trace->snapshot().lines.empty());
}

TEST_F(CLogThreadTest, FeedsAndResetsTheTraceWindow) {
  auto trace = std::make_shared<CDlgTrace>();
  CLogThread thread(queue_);
  thread.start();
  // This line is gone for good: it is not written later when the file opens.
  ASSERT_TRUE(logger_.log("[ERR] before the log is open"));  // nowhere: no file, no trace
  ASSERT_TRUE(thread.flush(5s));
  thread.setTraceWindow(trace);
  ASSERT_TRUE(logger_.log("[ERR] still before"));  // trace only
  thread.openLog(logPathIn());
  ASSERT_TRUE(logger_.log("[ERR] " + std::string(300, 'q')));
  ASSERT_TRUE(thread.flush(5s));

  auto shown = trace->snapshot().lines;
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(Message(shown[0].text), "[ERR] still before");
  EXPECT_EQ(shown[1].text.size(), 254u);  // the trace gets the shortened text
  const auto written = Lines(logText());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], shown[1].text);

  // resetTrace is handled on the thread, so flush before checking the window.
  thread.resetTrace();
  ASSERT_TRUE(thread.flush(5s));
  EXPECT_TRUE(trace->snapshot().lines.empty());

  thread.setTraceWindow(nullptr);
  thread.resetTrace();  // no trace window: nothing happens
  ASSERT_TRUE(logger_.log("[ERR] no window"));
  ASSERT_TRUE(thread.flush(5s));
  // Without a window, logging still reaches the file, giving its second line.
  EXPECT_EQ(Lines(logText()).size(), 2u);
}

// An empty path setting falls back to ./logfiles below the working directory, and the second
// callback receives that value to store. The directory and the file get no permissions for others.
TEST_F(CLogThreadTest, EmptyLogPathUsesTheDefaultBelowTheWorkingDirectory) {
  // The working directory belongs to the whole process. The thread lives in the inner scope, so it
  // is gone before the old directory is restored.
  const auto previous = fs::current_path();
  fs::current_path(dir_.path());
  std::string written_back;
  {
    CLogThread thread(queue_);
    thread.start();
    thread.openLog([] { return std::string(); },
                   [&](const std::string& value) { written_back = value; });
    ASSERT_TRUE(logger_.log("[ERR] default place"));
    EXPECT_TRUE(thread.stop(5s));
    EXPECT_EQ(thread.logDirectory(), fs::path("./logfiles"));
  }
  fs::current_path(previous);
  EXPECT_EQ(written_back, "./logfiles");
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "logfiles" / "RedeZidador.log")).size(), 1u);
  // Made for the log alone: no access for others.
  EXPECT_EQ(fs::status(dir_ / "logfiles").permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(fs::status(dir_ / "logfiles" / "RedeZidador.log").permissions() & fs::perms::others_all,
            fs::perms::none);
}

// Backslashes become slashes, an empty setting becomes ./logfiles, and an absolute path stays as
// it is.
TEST_F(CLogThreadTest, BackslashLogPathIsRelativeToTheWorkingDirectory) {
  EXPECT_EQ(LogDirectoryFromSetting(".\\logfiles"), fs::path("./logfiles"));
  EXPECT_EQ(LogDirectoryFromSetting(""), fs::path("./logfiles"));
  EXPECT_EQ(LogDirectoryFromSetting("/srv/log"), fs::path("/srv/log"));
}

}  // namespace
}  // namespace cv::app
