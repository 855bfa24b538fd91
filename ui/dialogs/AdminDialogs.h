#pragma once

// The administration dialogs of the web administration and what they work with. The
// program (server/) and the test host (tools/webadmin_host) build the services they have
// and get every dialog's server side from MakeAdminDialogs.

#include <functional>
#include <string>
#include <vector>

#include "app/AlarmMail.h"
#include "app/CSMTP.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "platform/SettingsStore.h"
#include "ui/AdminDialog.h"

namespace cv::channels {
class ChannelModel;
struct CLainRefreshObj;
}  // namespace cv::channels
namespace cv::protocols {
class SipResponseCodes;
}

namespace cv::ui {

// Everything here belongs to the main thread, where every dialog handler runs.
struct DialogServices {
  app::SSettings& settings;  // the main window's record (database parameters, strategy, mail)
  SettingsStore& store;      // where changed settings are written
  channels::ChannelModel& model;
  app::Logger logger = app::Logger();
  // The SIP response code table; null where the host has no SIP front end.
  protocols::SipResponseCodes* sip_response_codes = nullptr;
  // Routing tables were changed (routing::RoutingTable bits): returns once the routing
  // service sees them. Empty: nothing to tell.
  std::function<void(unsigned tables)> tables_changed = {};
  // The settings record changed: write it and copy it to the running threads.
  std::function<void()> settings_changed = {};
  // The routing rules were saved: the routing service reloads its rule list (returns once
  // the new list is in use). Empty: nothing to tell.
  std::function<void()> rules_changed = {};
  // Carrier totals (the channel-info server's ChannelRefresh to the main window) for the
  // open channel usage windows: sets the listener, which runs on the main thread; an empty
  // listener stops them. Empty: the host has none to pass on and the counters stay 0.
  std::function<void(std::function<void(const channels::CLainRefreshObj&)>)> carrier_refresh = {};
  // The VoIP profile names the channel-info server has seen so far (routing priorities).
  // Empty: none known.
  std::function<std::vector<std::string>()> voip_profile_names = {};
  // Alarm mail: the mail settings in `settings` were changed and stored; hand them to the
  // alarm thread. Empty: nothing to tell.
  std::function<void()> mail_settings_changed = {};
  // Alarm mail: sends the alarm as a mail with these settings through the alarm thread;
  // `done` gets the outcome on a mail worker thread. Empty: the host sends no mail.
  std::function<void(const app::SAlarmRecord& alarm, app::SMailSettings settings,
                     std::function<void(const app::SMailOutcome&)> done)>
      send_test_mail = {};
};

AdminDialogs MakeAdminDialogs(DialogServices& services);

}  // namespace cv::ui
