/*
 * Maps reject reason numbers to a short name and a text through one table indexed by the number.
 * Numbers outside the table give "Unknown." and an empty name.
 */
#include "service/routing/RejectReasons.h"

#include <array>

namespace cv::routing {

namespace {
struct ReasonEntry {
  const char* name;
  const char* text;
};

// The index is the reason number, so the entries must keep this order. Several entries share the
// text "Unknown.", and the first two have empty names.
constexpr std::array<ReasonEntry, 20> kReasons{{
    {"", "Unknown."},
    {"", "Wrong service type."},
    {"WrongUserPassword", "Wrong user password."},
    {"UnknownCarrier", "LAIN unknown."},
    {"NoFreeChannel", "No channel available."},
    {"NotImplemented", "Feature not implemented."},
    {"UnknownImnpCode", "Unknown iMNP Code."},
    {"LostImnpConnection", "Connection to iMNP Lost."},
    {"DatabaseError", "DB error - Could not read iMNP code."},
    {"UnknownCustomerPrefix", "Unknown customer prefix. "},
    {"UnknownRequest", "Unknown request"},
    {"RejectSourceIp", "Source IP address is rejected"},
    {"LoopDetected", "Unknown."},
    {"Unauthorized", "Unknown."},
    {"Redirect", "Unknown."},
    {"OK", "Unknown."},
    {"Unknown", "Unknown."},
    {"BadRequest", "Bad Request"},
    {"NotFound", "Not Found"},
    {"TemporarilyUnavailable", "Temporarily Unavailable"},
}};

// The bounds check for both lookups: negative numbers and numbers of 20 or more are unknown, so
// ReasonText(4) gives "No channel available." and ReasonText(25) gives "Unknown.".
bool Known(int reason) { return reason >= 0 && reason < static_cast<int>(kReasons.size()); }
}  // namespace

const char* ReasonText(int reason) { return Known(reason) ? kReasons[reason].text : "Unknown."; }

const char* ReasonName(int reason) { return Known(reason) ? kReasons[reason].name : ""; }

}  // namespace cv::routing
