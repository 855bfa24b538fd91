#pragma once

// "IP Addresses / Radius Secrets": the RADIUS secrets per address (`nassecrets`), the default
// secret and the address whitelist. Secrets never leave the server; they show as a mask.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgSecrets final : public AdminDialog {
 public:
  explicit CDlgSecrets(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
