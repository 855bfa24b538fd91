#pragma once

// "SIP response codes" (from "Configure Callvane"): the status code that answers each
// reject reason over SIP. Every code must be one the SIP reason-phrase table knows.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgSipResponseCodes final : public AdminDialog {
 public:
  explicit CDlgSipResponseCodes(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
