#pragma once

// "Call statistics": the callstatistics rows whose original called party matches the
// operator's pattern, with per-day figures for the chart.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgCallStats final : public AdminDialog {
 public:
  explicit CDlgCallStats(DialogServices& services) : services_(services) {}
  // statistics/calls {called}: rows and chart.
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
