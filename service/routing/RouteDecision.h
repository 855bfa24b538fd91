#pragma once

// The route decision that every front end shares: a request that passed its intake checks
// goes in, one outcome comes out. Redirect names the target (a gateway chosen from the
// channel model, or a direct route); Reject names the reason and label; Park says that the
// number's carrier must first be asked of an iMNP server. The decision reads the routing
// tables through IRoutingLookups (the in-memory snapshot in the server) and books a chosen
// gateway in the channel model; answering, counting and recording are the caller's.
//
// Runs on the routing service thread only. Locks: the channel-model lock around the
// customer lookup and the gateway selection; the customer-routing lock and the global iMNP
// lock only to read their switches, the global lock never under the channel-model lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/Log.h"
#include "app/Settings.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/routing/RoutingLookups.h"
#include "service/routing/RoutingRequest.h"

namespace cv::routing {

struct SRouteRedirect {
  std::string target{};          // address the answer names
  std::string number{};          // number to dial
  std::string gateway_id{};      // serial number without "QSN"; empty for a direct route
  std::string label{};           // route label
  std::string carrier_text{};    // "LAIN;SubId" of a chosen gateway, else empty
  std::string counted_serial{};  // serial number as counted (with "QSN"); empty: direct route
  std::vector<std::string> header_lines{};  // extra SIP header lines (static routes)
  std::uint32_t imnp_request_number = 0;
  bool direct_route = false;  // a groupdetails or rule target, not a gateway of the model
};

struct SRouteReject {
  int reason = 0;
  std::string label{};
  const char* statistics_text = "";  // the callstatistics RejectReason
  bool store_in_cache = true;        // false for the intake and static-routing rejects
  std::uint32_t imnp_request_number = 0;
  // An unknown iMNP code: the iMNP server learns that routing rejected the call (the number
  // of that call state is `imnp_number`).
  bool tell_imnp = false;
  std::string imnp_number{};
};

struct SRoutePark {
  std::string number{};  // asked of the iMNP server: the called number or the rules' rewrite
};

using RouteOutcome = std::variant<SRouteRedirect, SRouteReject, SRoutePark>;

// The routing data handed to RouteCall.
struct SRoutingData {
  std::string number{};  // the number to route
  GroupMap groups{};
  std::string direct_route_target{};
  int direct_route_flag = 0;              // 1: answer with the target at once
  std::uint32_t imnp_request_number = 0;  // 0 when iMNP was not asked
  std::string lain{};                     // empty: carriers by prefix
  int imnp_status = 0;                    // ImnpStatus
  std::string unknown_code{};
  std::string imnp_code{};
};

// The routing data of an iMNP answer (ProcessiMNPResponse's result).
SRoutingData RoutingDataFromImnp(SImnpResult result);
// Default routing after a lost iMNP request: the called number in group 1.
SRoutingData DefaultRoutingData(std::string_view called_number);

struct SRouteDecisionLinks {
  channels::ChannelModel& model;  // customers and the gateways selection books on
  ImnpGlobal& imnp;
  CustomerRoutingSwitch& customer_routing;
  IGatewaySelector& selector;
  IRoutingRules& rules;
  app::Logger logger = app::Logger();
};

class RouteDecision {
 public:
  RouteDecision(const app::SSettings& settings, SRouteDecisionLinks links);

  // After the intake checks and the answer cache: the routing rules, the group lookup, and
  // either parking for iMNP or RouteCall.
  RouteOutcome Decide(const IRoutingLookups& data, std::uint32_t customer_id,
                      std::string_view originating_host, const RoutingRequest& request);

  // Customer prefix, carriers, gateway selection and the number to dial.
  RouteOutcome RouteCall(const IRoutingLookups& data, const SRoutingData& routing);

 private:
  bool LookupCustomerByPrefix(std::string_view number, std::uint32_t& customer_id);
  std::optional<SSelectedGateway> SelectGateway(const IRoutingLookups& data, const GroupMap& groups,
                                                bool customer_routing, std::uint32_t customer_id);
  SRouteReject Reject(int reason, std::string_view label, const char* statistics_text,
                      std::uint32_t imnp_request_number = 0) const;

  std::string reject_label_{};
  int num_digits_prefix_;
  int num_digits_customer_prefix_;
  SRouteDecisionLinks links_;
  const app::Logger& log_;
  std::vector<SCarrierPrefixInfo> carrier_rows_;  // reused between calls
};

}  // namespace cv::routing
