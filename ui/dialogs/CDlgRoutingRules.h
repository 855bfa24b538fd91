#pragma once

// "Extended Routing Rules": the rule list with its editor ("Route Scripting"), the save
// that renumbers the list and makes the routing service reload it, and a dry run that shows
// which rule a call would take, with the condition and the SIM, without changing anything.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgRoutingRules final : public AdminDialog {
 public:
  explicit CDlgRoutingRules(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
