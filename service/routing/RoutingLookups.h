#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/routing/RoutingInterfaces.h"

namespace cv::routing {

// The answer line of an iMNP server, split: a marker character, the routing number up to
// the first comma, fields the program does not read, and the request number after the last
// comma.
struct SImnpAnswerLine {
  std::string_view routing_number;
  std::uint32_t request_number = 0;
};
// Nothing for a line that is empty once trailing blanks, CR and LF are gone.
std::optional<SImnpAnswerLine> ParseImnpAnswerLine(std::string_view line);

// A request number as the iMNP texts carry it: leading blanks skipped, decimal digits read
// as far as they go; 0 when there are none.
std::uint32_t ParseUnsigned(std::string_view text);

enum ImnpStatus : int { kImnpCodeFound = 0, kImnpUnknownCode = 1, kImnpDatabaseError = 2 };

// What ProcessiMNPResponse gives the route lookup.
struct SImnpResult {
  int status = kImnpUnknownCode;
  std::uint32_t request_number = 0;
  std::string number;  // routed number without the matched code
  GroupMap groups;
  std::string target;  // DirectRoute of the shortest matching code
  int direct_route_flag = 0;
  std::string lain;  // the code, when it is a LAIN
  std::string code;
  std::string unknown_code;  // first 5 characters of the routing number
};

// What the intake and the route decision read about the routing tables. The server's
// implementation is the in-memory snapshot (RoutingSnapshot); the tests hold a per-request
// SQL form as the reference it must agree with. Views returned stay valid while the
// object lives.
class IRoutingLookups {
 public:
  virtual ~IRoutingLookups() = default;

  // nassecrets: the Secret of the source address, when a row exists.
  virtual std::optional<std::string_view> NasSecret(std::string_view source_ip) const = 0;
  // accesstable: the Password of the user's first row, or empty.
  virtual std::string_view UserPassword(std::string_view user_name) const = 0;
  // The gateway system's usertable: the "password@customer;..." list of the user (passwords
  // decrypted with SipRadiusPasswordKey), or empty.
  virtual std::string_view OstraUserPassword(std::string_view user_name) const = 0;
  // carrierprefix: the iMNPId of the first row whose Prefix begins the number.
  virtual std::optional<std::uint16_t> ImnpId(std::string_view number) const = 0;
  // groupdetails: the groups of the number's first `digits` characters; the last row's
  // DirectRoute and GroupFlag become target and flag. True when a row was found.
  virtual bool CheckCalledNumber(std::string_view number, int digits, std::string& target,
                                 GroupMap& groups, int& direct_route_flag) const = 0;
  // carriers and carrierprefix: the carriers of `lain` (when not empty) or of every carrier
  // prefix that begins the number, in ascending Priority (equal priorities in the order of
  // carrierprefix's CarrierId, then Prefix). True when at least one row.
  virtual bool Carriers(std::string_view number, std::string_view lain,
                        std::vector<SCarrierPrefixInfo>& rows) const = 0;
  // Interprets an iMNP answer line and looks its code up in groupdetails (prefixes of 3 or
  // more characters, longest first; rows of one code by GroupId).
  virtual SImnpResult ProcessiMNPResponse(std::string_view line) const = 0;
  // gateways: whether the serial number (compared without a leading "QSN") is down or
  // excluded (GWStatus != 0 or Flags & 4).
  virtual bool IsBlocked(std::string_view serial) const = 0;
};

}  // namespace cv::routing
