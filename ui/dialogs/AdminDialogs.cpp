#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

AdminDialogs MakeAdminDialogs(DialogServices& services) {
  (void)services;
  AdminDialogs dialogs;
  return dialogs;
}

}  // namespace cv::ui
