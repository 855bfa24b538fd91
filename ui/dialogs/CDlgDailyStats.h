#pragma once

// "Daily Statistics": the rows of dailygatewaystatistic of the chosen days for one
// gateway (or the totals of all), with per-day figures for the chart.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgDailyStats final : public AdminDialog {
 public:
  explicit CDlgDailyStats(DialogServices& services) : services_(services) {}
  // statistics/daily {qsn?, from, to} (days "YYYY-MM-DD"): rows and chart.
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
