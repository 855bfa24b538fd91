#pragma once

namespace cv::routing {

// Reject reasons of the routing answers. The number travels through the answer cache, the
// gateway counters and the SIP response-code table (keyed by the name).
enum RejectReason : int {
  kAccepted = 0,
  kWrongServiceType = 1,
  kWrongUserPassword = 2,
  kUnknownCarrier = 3,
  kNoFreeChannel = 4,
  kNotImplemented = 5,
  kUnknownImnpCode = 6,
  kLostImnpConnection = 7,
  kDatabaseError = 8,
  kUnknownCustomerPrefix = 9,
  kUnknownRequest = 10,
  kRejectSourceIp = 11,
  kLoopDetected = 12,
  kUnauthorized = 13,
  kRedirect = 14,
  kOK = 15,
  kUnknown = 16,
  kBadRequest = 17,
  kNotFound = 18,
  kTemporarilyUnavailable = 19,
};

// The text of the reject log line and of SIP-side statistics ("Unknown." for any number
// without its own text).
const char* ReasonText(int reason);

// The key of the SIP response-code table; empty for 0 and 1, which have no entry.
const char* ReasonName(int reason);

}  // namespace cv::routing
