// The main frame hands the channel-info server's view events to the gateway list view; the
// server starts before the view exists, so early events must wait for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/SettingsStore.h"
#include "server/CMainFrame.h"
#include "support/TempDir.h"

namespace cv::server {
namespace {

// Turns each forwarded event into one text line, so a test can compare the order and content of
// what reached the view; events these tests never send have empty bodies.
class RecordingView final : public channels::IChannelEvents {
 public:
  void serverStartResult(int, int) override {}
  void gatewayAppeared(std::string_view s) override {
    lines.push_back("appeared " + std::string(s));
  }
  void gatewayDown(std::string_view s) override { lines.push_back("down " + std::string(s)); }
  void channelRefresh(const channels::CViewRefreshObj& r) override {
    lines.push_back(std::string("refresh ") + r.serial_number);
  }
  void carrierRefresh(const channels::CLainRefreshObj&) override {}
  void gatewayBad(std::string_view s) override { lines.push_back("bad " + std::string(s)); }
  // The percentage is cut to an int before formatting, so 50.0 for "0001" is recorded as "reduce
  // 0001 50".
  void reduceRequest(std::string_view s, double p) override {
    lines.push_back("reduce " + std::string(s) + " " + std::to_string(static_cast<int>(p)));
  }
  void restoreRequest(std::string_view s) override { lines.push_back("restore " + std::string(s)); }
  void voipProfileAppeared(std::string_view) override {}
  void alarmRequest(const channels::SAlarmRecord&) override {}

  std::vector<std::string> lines;
};

class MainFrameViewEventsTest : public ::testing::Test {
 protected:
  test::TempDir folder_;
  SettingsStore store_{folder_.path() / "callvane.ini"};
  // The frame is built with default options and never Create()d; only its handing of view events
  // is used here.
  CMainFrame frame_{store_, SMainFrameOptions{}};
  // Events go through the frame's IChannelEvents side, as the channel-info server sends them.
  channels::IChannelEvents& events_ = frame_;
  std::shared_ptr<RecordingView> view_ = std::make_shared<RecordingView>();
};

TEST_F(MainFrameViewEventsTest, EventsBeforeTheViewWaitAndArriveInOrder) {
  channels::CViewRefreshObj refresh;
  channels::CopyText(refresh.serial_number, "0001");
  events_.gatewayAppeared("0001");
  events_.channelRefresh(refresh);
  events_.reduceRequest("0001", 50.0);
  events_.gatewayDown("0002");
  // With no view set, the four events are held by the frame and none has reached the recorder yet.
  EXPECT_TRUE(view_->lines.empty());

  // Setting the view first delivers the held events in their order; the later restore then goes
  // straight through, which makes five lines.
  frame_.setViewEvents(view_);
  events_.restoreRequest("0001");
  EXPECT_EQ(view_->lines,
            (std::vector<std::string>{"appeared 0001", "refresh 0001", "reduce 0001 50",
                                      "down 0002", "restore 0001"}));

  // Once the view is gone (the close sequence), events are dropped, not held.
  frame_.setViewEvents(nullptr);
  events_.gatewayBad("0001");
  // Attaching the view again replays nothing, because the event sent while the view was null was
  // dropped, so the count stays at five.
  frame_.setViewEvents(view_);
  EXPECT_EQ(view_->lines.size(), 5u);
}

TEST_F(MainFrameViewEventsTest, HeldEventsAreBounded) {
  // Ten more events than the limit arrive before any view exists; the assertions below show that
  // the first kMaxPendingViewEvents are kept and the last ten are discarded.
  for (std::size_t i = 0; i < CMainFrame::kMaxPendingViewEvents + 10; ++i) {
    events_.gatewayAppeared(std::to_string(i));
  }
  frame_.setViewEvents(view_);
  ASSERT_EQ(view_->lines.size(), CMainFrame::kMaxPendingViewEvents);
  EXPECT_EQ(view_->lines.front(), "appeared 0");
  EXPECT_EQ(view_->lines.back(),
            "appeared " + std::to_string(CMainFrame::kMaxPendingViewEvents - 1));
}

}  // namespace
}  // namespace cv::server
