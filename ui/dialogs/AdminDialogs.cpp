#include "ui/dialogs/AdminDialogs.h"

#include "ui/dialogs/CDlgConfigure.h"
#include "ui/dialogs/CDlgRoutingPriorities.h"
#include "ui/dialogs/CDlgSecrets.h"
#include "ui/dialogs/CDlgSipResponseCodes.h"
#include "ui/dialogs/CDlgUsers.h"

namespace cv::ui {

AdminDialogs MakeAdminDialogs(DialogServices& services) {
  AdminDialogs dialogs;
  dialogs.push_back(std::make_unique<CDlgConfigure>(services));
  dialogs.push_back(std::make_unique<CDlgSipResponseCodes>(services));
  dialogs.push_back(std::make_unique<CDlgUsers>(services));
  dialogs.push_back(std::make_unique<CDlgSecrets>(services));
  dialogs.push_back(std::make_unique<CDlgRoutingPriorities>(services));
  return dialogs;
}

}  // namespace cv::ui
