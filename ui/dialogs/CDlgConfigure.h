#pragma once

// "Configure Callvane": the connections of both databases and the RADIUS and SIP ports.
// The values go to the settings file and take effect at the next start. Passwords show as a
// mask and change only when a new one is typed.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgConfigure final : public AdminDialog {
 public:
  explicit CDlgConfigure(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
