#pragma once

// "General Statistics": the counters of gatewaystatistic for the gateway chosen in
// the list, or the totals of all gateways.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgGenStats final : public AdminDialog {
 public:
  explicit CDlgGenStats(DialogServices& services) : services_(services) {}
  // statistics/general {qsn?}: one gateway's row, or the totals without qsn.
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
