#pragma once

// "Carriers": the carriers with their prefixes, the "Add/Edit Carrier" dialog, deleting,
// "Carrier Prefix Priorities..." and the priority editor. After every change the channel
// model's Sub Id priority lists are rebuilt and routing is told.

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgCarrierList final : public AdminDialog {
 public:
  explicit CDlgCarrierList(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  // Rebuilds the Sub Id priority lists from the tables and tells routing; the answer.
  nlohmann::json Changed(nlohmann::json answer);

  DialogServices& services_;
};

}  // namespace cv::ui
