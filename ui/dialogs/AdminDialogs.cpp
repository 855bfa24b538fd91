/*
 * Builds the server side of every administration dialog and returns them in one list. Each dialog
 * is constructed from the same DialogServices, and the alarm settings dialog keeps a reference to
 * it, so the services must outlive the list. The dialogs are pushed in a fixed order, and nothing
 * else is done with them here. Each one registers its handlers when it is attached.
 */
#include "ui/dialogs/AdminDialogs.h"

#include "ui/dialogs/CDlgAlarmSettings.h"
#include "ui/dialogs/CDlgCallStats.h"
#include "ui/dialogs/CDlgCarrierList.h"
#include "ui/dialogs/CDlgChannelUsage.h"
#include "ui/dialogs/CDlgConfigure.h"
#include "ui/dialogs/CDlgCustomerGroups.h"
#include "ui/dialogs/CDlgDailyStats.h"
#include "ui/dialogs/CDlgGatewayGroups.h"
#include "ui/dialogs/CDlgGenStats.h"
#include "ui/dialogs/CDlgImnpList.h"
#include "ui/dialogs/CDlgOstraImport.h"
#include "ui/dialogs/CDlgRoutingPriorities.h"
#include "ui/dialogs/CDlgRoutingRules.h"
#include "ui/dialogs/CDlgSecrets.h"
#include "ui/dialogs/CDlgSipResponseCodes.h"
#include "ui/dialogs/CDlgUsers.h"

namespace cv::ui {

// Adding a dialog takes one include and one push_back. The list starts empty, so any dialog not
// pushed here is never attached.
AdminDialogs MakeAdminDialogs(DialogServices& services) {
  AdminDialogs dialogs;
  dialogs.push_back(std::make_unique<CDlgGenStats>(services));
  dialogs.push_back(std::make_unique<CDlgDailyStats>(services));
  dialogs.push_back(std::make_unique<CDlgCallStats>(services));
  dialogs.push_back(std::make_unique<CDlgOstraImport>(services));
  dialogs.push_back(std::make_unique<CDlgRoutingRules>(services));
  dialogs.push_back(std::make_unique<CDlgCarrierList>(services));
  dialogs.push_back(std::make_unique<CDlgGatewayGroups>(services));
  dialogs.push_back(std::make_unique<CDlgCustomerGroups>(services));
  dialogs.push_back(std::make_unique<CDlgImnpList>(services));
  dialogs.push_back(std::make_unique<CDlgChannelUsage>(services));
  dialogs.push_back(std::make_unique<CDlgConfigure>(services));
  dialogs.push_back(std::make_unique<CDlgSipResponseCodes>(services));
  dialogs.push_back(std::make_unique<CDlgUsers>(services));
  dialogs.push_back(std::make_unique<CDlgSecrets>(services));
  dialogs.push_back(std::make_unique<CDlgRoutingPriorities>(services));
  dialogs.push_back(std::make_unique<CDlgAlarmSettings>(services));
  return dialogs;
}

}  // namespace cv::ui
