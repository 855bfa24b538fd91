#include "ui/dialogs/AdminDialogs.h"

#include "ui/dialogs/CDlgCallStats.h"
#include "ui/dialogs/CDlgDailyStats.h"
#include "ui/dialogs/CDlgGenStats.h"
#include "ui/dialogs/CDlgOstraImport.h"
#include "ui/dialogs/CDlgRoutingRules.h"

namespace cv::ui {

AdminDialogs MakeAdminDialogs(DialogServices& services) {
  AdminDialogs dialogs;
  dialogs.push_back(std::make_unique<CDlgGenStats>(services));
  dialogs.push_back(std::make_unique<CDlgDailyStats>(services));
  dialogs.push_back(std::make_unique<CDlgCallStats>(services));
  dialogs.push_back(std::make_unique<CDlgOstraImport>(services));
  dialogs.push_back(std::make_unique<CDlgRoutingRules>(services));
  return dialogs;
}

}  // namespace cv::ui
