#pragma once

// "Customer Groups": the customers and their edit dialog with the prefix length check.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgCustomerGroups final : public AdminDialog {
 public:
  explicit CDlgCustomerGroups(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
