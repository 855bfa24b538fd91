#pragma once

// "iMNP Groups": the gateway groups' detail rows and the "Add/Edit iMNP Group" dialog.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgGatewayGroups final : public AdminDialog {
 public:
  explicit CDlgGatewayGroups(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
