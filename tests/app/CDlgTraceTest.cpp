/*
 * Tests CDlgTrace, a bounded list of trace lines fed by onTraceLine that keeps the newest
 * kMaxLines. A filter set beforehand decides on arrival which lines are kept, and stop/start gate
 * intake. The selection follows the newest line unless the viewer has picked an older one that is
 * still present. snapshot() returns the lines with their ids and the selection. subscribe() hands
 * over an initial snapshot and then one update per change until unsubscribe.
 */
#include "app/CDlgTrace.h"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

// Reads the texts of the current snapshot's lines, oldest first.
std::vector<std::string> Texts(const CDlgTrace& trace) {
  std::vector<std::string> texts;
  for (const auto& line : trace.snapshot().lines) {
    texts.push_back(line.text);
  }
  return texts;
}

TEST(CDlgTrace, KeepsTheLast500Lines) {
  CDlgTrace trace;
  for (int i = 0; i < 501; ++i) {
    trace.onTraceLine("line " + std::to_string(i));
  }
  const auto texts = Texts(trace);
  ASSERT_EQ(texts.size(), CDlgTrace::kMaxLines);
  EXPECT_EQ(texts.front(), "line 1");
  EXPECT_EQ(texts.back(), "line 500");
}

// The filter is checked when a line arrives, and the match is case-sensitive. Lines without the
// text are discarded and do not come back when the filter is cleared.
TEST(CDlgTrace, FilterHidesLinesForGood) {
  CDlgTrace trace;
  trace.setFilter("GW7");
  trace.onTraceLine("[DBG] GW7 free 3");
  trace.onTraceLine("[DBG] GW8 free 1");
  trace.onTraceLine("[DBG] gw7 lower case");  // case-sensitive
  EXPECT_EQ(Texts(trace), std::vector<std::string>{"[DBG] GW7 free 3"});
  trace.setFilter("");
  trace.onTraceLine("[DBG] GW9 free 2");
  EXPECT_EQ(Texts(trace), (std::vector<std::string>{"[DBG] GW7 free 3", "[DBG] GW9 free 2"}));
}

// stop adds kStopLine once and drops lines until start. clear and onTraceClear both empty the
// list.
TEST(CDlgTrace, StopAppendsTheStopLineAndIgnoresLinesUntilStart) {
  CDlgTrace trace;
  trace.onTraceLine("a");
  trace.stop();
  EXPECT_TRUE(trace.stopped());
  trace.onTraceLine("ignored");
  trace.start();
  trace.onTraceLine("b");
  EXPECT_EQ(Texts(trace), (std::vector<std::string>{"a", std::string(CDlgTrace::kStopLine), "b"}));
  // The stop line and the restart do not end following; the selection is on the newest line.
  EXPECT_EQ(trace.snapshot().selection, trace.snapshot().lines.back().id);  // still following

  trace.clear();
  EXPECT_TRUE(Texts(trace).empty());
  trace.onTraceLine("c");
  trace.onTraceClear();  // ResetTrace
  EXPECT_TRUE(Texts(trace).empty());
}

TEST(CDlgTrace, FollowsTheTailUnlessTheViewerScrolledUp) {
  CDlgTrace trace;
  trace.onTraceLine("1");
  trace.onTraceLine("2");
  auto state = trace.snapshot();
  EXPECT_EQ(state.selection, state.lines[1].id);  // following

  // Picking an older line stops following: the selection stays there while lines arrive.
  trace.select(state.lines[0].id);  // the viewer reads an older line
  trace.onTraceLine("3");
  EXPECT_EQ(trace.snapshot().selection, state.lines[0].id);

  // Selecting the last line again, or selecting nothing, resumes following.
  trace.select(trace.snapshot().lines.back().id);  // back on the last line
  trace.onTraceLine("4");
  state = trace.snapshot();
  EXPECT_EQ(state.selection, state.lines.back().id);

  trace.select(std::nullopt);  // no selection follows as well
  trace.onTraceLine("5");
  state = trace.snapshot();
  EXPECT_EQ(state.selection, state.lines.back().id);
}

// 500 lines fill the list. The 501st pushes out the selected first line, and the selection moves
// to the newest line rather than keeping a gone id.
TEST(CDlgTrace, SelectedLineThatFallsOffTheTopResumesFollowing) {
  CDlgTrace trace;
  for (int i = 0; i < 500; ++i) {
    trace.onTraceLine(std::to_string(i));
  }
  trace.select(trace.snapshot().lines.front().id);
  trace.onTraceLine("new");
  const auto state = trace.snapshot();
  EXPECT_EQ(state.selection, state.lines.back().id);
}

// The stop line arrives as an ordinary appended line before the state change. Nothing after
// unsubscribe is delivered, so start is not heard.
TEST(CDlgTrace, SubscribersHearEveryChangeUntilTheyLeave) {
  CDlgTrace trace;
  trace.onTraceLine("before");
  std::vector<std::string> heard;
  TraceSnapshot initial;
  const int id = trace.subscribe(
      [&](const TraceUpdate& update) {
        // entry is read only for Appended and stopped only for StateChanged.
        switch (update.change) {
          case TraceChange::Appended:
            heard.push_back(update.entry->text);
            break;
          case TraceChange::Cleared:
            heard.push_back("<clear>");
            break;
          case TraceChange::StateChanged:
            heard.push_back(update.stopped ? "<stopped>" : "<running>");
            break;
        }
      },
      &initial);
  ASSERT_EQ(initial.lines.size(), 1u);
  trace.onTraceLine("after");
  trace.stop();
  trace.onTraceClear();
  trace.unsubscribe(id);
  trace.start();
  EXPECT_EQ(heard, (std::vector<std::string>{"after", std::string(CDlgTrace::kStopLine),
                                             "<stopped>", "<clear>"}));
}

}  // namespace
}  // namespace cv::app
