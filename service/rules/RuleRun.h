#pragma once

// One matched rule carried out against the gateway system's database: the SIM query built
// from the selector, the choice of the least recently used SIM on a gateway in routing,
// the OAD/DAD translations, the callback cache and the final translation, and the usage
// stamp that rotates the SIMs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/Log.h"
#include "db/DbConnection.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/rules/CRoutingRule.h"
#include "service/rules/RoutingRuleList.h"

namespace cv::rules {

// Whether a gateway (serial number without "QSN") is in routing. The server asks the
// routing core's in-memory tables, so no statement runs for it per call.
using ActiveGatewayCheck = std::function<bool(std::string_view serial)>;

struct SRuleContext {
  db::DbConnection& ostra;  // the gateway system's database
  const ActiveGatewayCheck& is_active_gateway;
  // RequireOstraSipAuthentication: only gateways of the request's customer.
  bool customer_condition = false;
  std::uint32_t customer_id = 0;
  // A dry run reads but writes nothing: no callback row saved, no SIM stamped.
  bool dry_run = false;
  app::Logger log = app::Logger();
};

// The chosen SIM's row of the SIM query.
struct SChosenSim {
  std::uint32_t simid = 0;
  std::uint32_t ctrlid = 0;
  std::uint32_t gatewayid = 0;
  std::uint32_t carrierid = 0;
  std::string ipaddr{};
  std::string serialnumber{};  // without a leading "QSN"
  std::string lain{};
  std::uint32_t autoid = 0;
  std::string ownnumber{};
};

struct SRuleRun {
  int result = routing::kRuleNoMatch;
  std::string condition{};  // the selector as SQL (empty when it could not be built)
  std::optional<SChosenSim> sim{};
  std::string number{};          // the translated number
  std::string calling_number{};  // the translated calling number (e164oad)
};

// Runs one rule whose patterns matched. Database errors are logged (with the SIM statement
// in pieces) and end the rule with 18; they are never thrown.
SRuleRun RunMatchedRule(const CRoutingRule& rule, const SRuleSubjects& subjects,
                        const SRuleMatch& match, const SRuleContext& context);

}  // namespace cv::rules
