#include "ui/dialogs/AdminDialogs.h"

#include "ui/dialogs/CDlgRoutingRules.h"

namespace cv::ui {

AdminDialogs MakeAdminDialogs(DialogServices& services) {
  (void)services;
  AdminDialogs dialogs;
  dialogs.push_back(std::make_unique<CDlgRoutingRules>(services));
  return dialogs;
}

}  // namespace cv::ui
