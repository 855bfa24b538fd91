#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "db/DbConnection.h"

namespace cv::routing {

class RoutingRequest;

// Number forms of static routing: "00..." has the "+" form "+..." and "+..." the "00"
// form "00..."; other numbers are their own forms. Two numbers are the same number when
// their "+" forms are equal.
std::string PlusForm(std::string_view number);
std::string ZeroZeroForm(std::string_view number);
bool SameNumber(std::string_view a, std::string_view b);

// The outcome of a static route: a redirect to the gateway of the target SIM, or a reject.
struct SStaticRoute {
  bool routed = false;
  // Redirect.
  std::string target_address;
  std::string number;
  std::string gateway_id;  // the gateway's SerialNumber
  std::vector<std::string> header_lines;
  // Reject.
  int reason = 0;
  std::string label;
  std::string statistics_text;
};

// Routes a call between dispatcher and agent SIM cards by the gateway system's call routes
// (static routing mode). Reads only; the caller answers, counts and records.
SStaticRoute DecideStaticRoute(db::DbConnection& ostra, const app::Logger& log,
                               const RoutingRequest& request,
                               std::string_view voice_mail_profile_name);

}  // namespace cv::routing
