#pragma once

// "iMNPs" (menu "iMNP List"): the iMNP servers and the "Add/Edit iMNP" dialog.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgImnpList final : public AdminDialog {
 public:
  explicit CDlgImnpList(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
