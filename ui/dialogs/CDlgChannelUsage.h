#pragma once

// "Prefix based channel usage - !!!!!!Theoretical values!!!!!!" and the "LAIN-Sub Id View":
// rows from the routing database whose counters start at 0 and then follow the carrier
// totals that the channel-info server sends while a window is open. The page polls its
// window's rows; a window that was not polled for a minute counts as closed.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgChannelUsage final : public AdminDialog {
 public:
  explicit CDlgChannelUsage(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

  // A carrier's latest totals reach every open window (main thread).
  void OnCarrierRefresh(const channels::CLainRefreshObj& carrier);

 private:
  struct Counters {
    std::int64_t active = 0;
    std::int64_t free = 0;
    std::int64_t total = 0;
  };
  struct Row {
    std::vector<std::string> cells;  // the texts before the counters
    std::vector<std::string> keys;   // the LAIN:SubId combinations summed into the counters
  };
  struct Window {
    std::vector<Row> rows;
    std::map<std::string, Counters, std::less<>> counters;  // by LAIN:SubId key
    std::chrono::steady_clock::time_point last_poll;
  };

  nlohmann::json RowsJson(const Window& window) const;
  void DropStaleWindows();
  void Listen(bool on);

  DialogServices& services_;
  std::map<std::uint64_t, Window> windows_;
  std::uint64_t next_window_ = 1;
  bool listening_ = false;
  // The listener handed out holds this weakly: once the dialog is gone (the web
  // administration ends before the main frame) a late record finds nothing to update.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace cv::ui
