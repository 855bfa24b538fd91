#pragma once

// "Routing Priorities": the gateway selection's strategy and quality criteria, the VoIP
// profile basis, the daily windows, the quality thresholds and the ACD intervals. On OK the
// record is written and handed to the running selection and threshold check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

// "hh:mm" of a stored time's local time of day.
std::string TimeOfDayText(std::int64_t time);
// The time today (local date of `today`) at a typed "hh:mm" or "hh:mm:ss", or nothing.
std::optional<std::int64_t> ParseTimeOfDay(std::string_view text, std::int64_t today);

class CDlgRoutingPriorities final : public AdminDialog {
 public:
  explicit CDlgRoutingPriorities(DialogServices& services) : services_(services) {}
  void attach(DialogHost& host) override;

 private:
  DialogServices& services_;
};

}  // namespace cv::ui
