/*
 * A routing-lookup stub for tests of gateway selection. Every lookup returns an empty, false or
 * default result, except IsBlocked. IsBlocked strips "QSN" from the serial with
 * db::SerialWithoutQsn and looks it up in serials, which a test fills in that stripped form.
 */
#pragma once

// Routing lookups that know only the blocked gateways, for tests of gateway selection.

#include <set>
#include <string>

#include "db/GatewaySerial.h"
#include "service/routing/RoutingLookups.h"

namespace cv::routing::test {

class BlockedGateways final : public IRoutingLookups {
 public:
  std::optional<std::string_view> NasSecret(std::string_view) const override { return {}; }
  std::string_view UserPassword(std::string_view) const override { return {}; }
  std::string_view OstraUserPassword(std::string_view) const override { return {}; }
  std::optional<std::uint16_t> ImnpId(std::string_view) const override { return {}; }
  bool CheckCalledNumber(std::string_view, int, std::string&, GroupMap&, int&) const override {
    return false;
  }
  bool Carriers(std::string_view, std::string_view,
                std::vector<SCarrierPrefixInfo>& rows) const override {
    rows.clear();
    return false;
  }
  SImnpResult ProcessiMNPResponse(std::string_view) const override { return {}; }
  bool IsBlocked(std::string_view serial) const override {
    return serials.count(std::string(db::SerialWithoutQsn(serial))) != 0;
  }

  std::set<std::string> serials;  // without "QSN"
};

}  // namespace cv::routing::test
