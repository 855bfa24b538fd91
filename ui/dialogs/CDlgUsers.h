#pragma once

// "Users": the routing database's users (`accesstable`) and the two SIP authentication
// switches. Passwords never leave the server; the list and the edit dialog show a mask.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgUsers final : public AdminDialog {
 public:
  explicit CDlgUsers(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
