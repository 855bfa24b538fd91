#include "ui/dialogs/AdminDialogs.h"

#include "ui/dialogs/CDlgAlarmSettings.h"

namespace cv::ui {

AdminDialogs MakeAdminDialogs(DialogServices& services) {
  AdminDialogs dialogs;
  dialogs.push_back(std::make_unique<CDlgAlarmSettings>(services));
  return dialogs;
}

}  // namespace cv::ui
