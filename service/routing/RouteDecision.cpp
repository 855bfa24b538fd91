/*
 * Turns one routing request into a single outcome: a redirect, a reject or a park for iMNP. Decide
 * runs the external routing rules and reads the iMNP switches, then either parks the number or
 * builds an SRoutingData for RouteCall. RoutingDataFromImnp and DefaultRoutingData build that same
 * data after an iMNP answer or a lost iMNP request. RouteCall checks the iMNP status, direct
 * routes, the customer prefix and the carriers, then picks a gateway under the channel-model lock
 * and composes the number to dial. carrier_rows_ is member state: it is filled by Carriers and
 * read by SelectGateway and by the dial-number loop.
 */
#include "service/routing/RouteDecision.h"

#include <charconv>
#include <cstdio>

#include "db/GatewaySerial.h"
#include "service/routing/RejectReasons.h"

namespace cv::routing {

namespace {

// Label of every reject caused by the routing rules in Decide.
constexpr std::string_view kScriptingLabel = "Scripting";

}  // namespace

// Copies each iMNP answer field into the routing data; imnp_status lets RouteCall reject unknown
// codes and database errors before any gateway is chosen.
SRoutingData RoutingDataFromImnp(SImnpResult result) {
  SRoutingData data;
  data.number = std::move(result.number);
  data.groups = std::move(result.groups);
  data.direct_route_target = std::move(result.target);
  data.direct_route_flag = result.direct_route_flag;
  data.imnp_request_number = result.request_number;
  data.lain = std::move(result.lain);
  data.imnp_status = result.status;
  data.unknown_code = std::move(result.unknown_code);
  data.imnp_code = std::move(result.code);
  return data;
}

// No iMNP number, status or code is set, so RouteCall goes straight to the customer, carrier and
// gateway steps with the default group.
SRoutingData DefaultRoutingData(std::string_view called_number) {
  SRoutingData data;
  data.number = called_number;
  data.groups.emplace(kDefaultGroupId, kDefaultGroupLabel);
  return data;
}

RouteDecision::RouteDecision(const app::SSettings& settings, SRouteDecisionLinks links)
    : reject_label_(settings.CvnRejectLabel),
      num_digits_prefix_(settings.NumDigitsPrefix),
      num_digits_customer_prefix_(settings.NumDigitsCustomerPrefix),
      links_(std::move(links)),
      log_(links_.logger) {}

// store_in_cache keeps its default of true, so every reject built here may enter the answer cache.
SRouteReject RouteDecision::Reject(int reason, std::string_view label, const char* statistics_text,
                                   std::uint32_t imnp_request_number) const {
  return SRouteReject{.reason = reason,
                      .label = std::string(label),
                      .statistics_text = statistics_text,
                      .imnp_request_number = imnp_request_number};
}

RouteOutcome RouteDecision::Decide(const IRoutingLookups& data, std::uint32_t customer_id,
                                   std::string_view originating_host,
                                   const RoutingRequest& request) {
  // A copy, because the rules may rewrite it; it is restored from the request when no rule
  // matched.
  std::string number = request.called_number;
  std::string target;
  int direct_route_flag = 0;
  if (links_.rules.loaded()) {
    SRuleOutcome outcome =
        links_.rules.HandleExtRoutingRules(originating_host, customer_id, number, request);
    int reject_reason = 0;
    switch (outcome.result) {
      case kRuleRouted: {
        target = std::move(outcome.target);
        direct_route_flag = outcome.direct_route_flag;
        // A rule result of the form "number@host" is split. For example, "4912345@gw1" gives the
        // target "gw1" and the number "4912345". An '@' at position 0 is left unsplit.
        if (const auto at = number.find('@'); at != std::string::npos && at >= 1) {
          target = number.substr(at + 1);
          number.resize(at);
        }
        break;
      }
      case kRuleTranslationFailed:
        log_.logf("[DBG] Redirecting call via script matched but translation failed{%s:%s}...",
                  target.c_str(), app::LogSafe(number).c_str());
        reject_reason = kTemporarilyUnavailable;
        break;
      case kRuleNoChannel:
        log_.logf("[DBG] Redirecting call via script matched but no channel available{%s:%s}...",
                  target.c_str(), app::LogSafe(number).c_str());
        reject_reason = kNoFreeChannel;
        break;
      default:
        if (outcome.matched) {
          log_.logf(
              "[DBG] Redirecting call via script matched but no gateway/simcard "
              "available{%s:%s}...",
              target.c_str(), app::LogSafe(number).c_str());
          // The rule's own result code becomes the reject reason; a result of 0 would not reject
          // and would fall through to default routing.
          reject_reason = outcome.result;
        } else {
          log_.logf(
              "[DBG] Redirecting call via script not matched: iRret = %d, continuing with "
              "default routing ...",
              outcome.result);
          // Undoes any rewrite the unmatched rules made.
          number = request.called_number;
        }
        break;
    }
    if (reject_reason != 0) {
      // The reject carries no iMNP request number, because iMNP has not been asked yet.
      return Reject(reject_reason, kScriptingLabel, "Scripting failed");
    }
  }

  bool use_prefix_as_code = false;
  {
    // When iMNP is on, only a direct route from the rules avoids parking; every other number is
    // parked for the iMNP server, with the rules' rewrite if there was one.
    std::lock_guard lock(links_.imnp.mutex);
    if (links_.imnp.EnableiMNPConnection && direct_route_flag == 0) {
      return SRoutePark{.number = std::move(number)};
    }
    use_prefix_as_code = links_.imnp.UsePrefixAsiMNPCode;
  }

  SRoutingData routing;
  routing.number = std::move(number);
  routing.direct_route_target = std::move(target);
  routing.direct_route_flag = direct_route_flag;
  // The prefix lookup runs only when no direct route exists. CheckCalledNumber may fill in the
  // target, the groups and the flag; on a miss, the default group is used.
  if (use_prefix_as_code && direct_route_flag == 0) {
    if (!data.CheckCalledNumber(routing.number, num_digits_prefix_, routing.direct_route_target,
                                routing.groups, routing.direct_route_flag)) {
      log_.logf("[DBG] Code not found in DB. Using default gateway group <%d>...",
                static_cast<int>(kDefaultGroupId));
      routing.groups.emplace(kDefaultGroupId, kDefaultGroupLabel);
    }
  } else {
    log_.logf("[DBG] Using default gateway group <%d>...", static_cast<int>(kDefaultGroupId));
    routing.groups.emplace(kDefaultGroupId, kDefaultGroupLabel);
  }
  return RouteCall(data, routing);
}

// The prefix is the first num_digits_customer_prefix_ characters, for example "491" of "4912345"
// with 3 digits. A negative setting gives an empty prefix. The first customer in map order with an
// equal prefix wins.
bool RouteDecision::LookupCustomerByPrefix(std::string_view number, std::uint32_t& customer_id) {
  const std::string_view prefix = number.substr(
      0,
      std::min(number.size(), static_cast<std::size_t>(std::max(num_digits_customer_prefix_, 0))));
  std::lock_guard lock(links_.model.mutex());
  for (const auto& [id, customer] : links_.model.customers()) {
    if (customer.CustomerPrefix == prefix) {
      customer_id = customer.CustomerId;
      return true;
    }
  }
  return false;
}

std::optional<SSelectedGateway> RouteDecision::SelectGateway(const IRoutingLookups& data,
                                                             const GroupMap& groups,
                                                             bool customer_routing,
                                                             std::uint32_t customer_id) {
  IGatewaySelector& selector = links_.selector;
  // Without customer routing, the selector is asked for customer 1 at position 1. An empty carrier
  // list gives no gateway.
  if (!customer_routing) {
    for (std::size_t i = 0; i < carrier_rows_.size(); ++i) {
      if (auto chosen = selector.SelectGatewayForCarriers(data, carrier_rows_, groups, 1, 1)) {
        return chosen;
      }
    }
    return std::nullopt;
  }
  // The caller's own customer first (exempt from its channel limit), then the customers of
  // its priority order. Called with the channel-model lock held.
  std::string order;
  // An unknown customer has no priority order, so only its own id is tried.
  const auto found = links_.model.customers().find(customer_id);
  if (found != links_.model.customers().end()) {
    order = found->second.PriorityOrder;
  }
  char head[16];
  std::snprintf(head, sizeof head, "%u", customer_id);
  const std::string list =
      order.empty() ? std::string(head) + "\n" : std::string(head) + "," + order + "\n";
  int position = 0;
  std::size_t start = 0;
  while (start < list.size()) {
    // The trailing '\n' ensures the last entry has a terminator.
    const std::size_t end = list.find_first_of(",\n", start);
    const std::string_view entry(list.data() + start,
                                 (end == std::string::npos ? list.size() : end) - start);
    start = end == std::string::npos ? list.size() : end + 1;
    // Empty entries, as in "3,,5", are skipped without using up a position.
    if (entry.empty()) {
      continue;
    }
    std::uint32_t id = 0;
    // An entry that is not a number leaves id at 0 but still takes a position.
    std::from_chars(entry.data(), entry.data() + entry.size(), id);
    ++position;
    if (auto chosen =
            selector.SelectGatewayForCarriers(data, carrier_rows_, groups, id, position)) {
      return chosen;
    }
  }
  return std::nullopt;
}

RouteOutcome RouteDecision::RouteCall(const IRoutingLookups& data, const SRoutingData& routing) {
  const std::uint32_t imnp_number = routing.imnp_request_number;

  // The label is the unknown code itself, and the iMNP server is told about the number.
  if (routing.imnp_status == kImnpUnknownCode) {
    SRouteReject reject =
        Reject(kUnknownImnpCode, routing.unknown_code, "Unknown iMNP code", imnp_number);
    reject.tell_imnp = true;
    reject.imnp_number = routing.number;
    return reject;
  }
  if (routing.imnp_status == kImnpDatabaseError) {
    return Reject(kDatabaseError, reject_label_, "DB error", imnp_number);
  }
  // A direct route names no gateway of the model, so gateway_id and counted_serial stay empty. The
  // label comes from the first group in map order.
  if (routing.direct_route_flag == 1) {
    const std::string_view label = routing.groups.empty()
                                       ? std::string_view{}
                                       : std::string_view(routing.groups.begin()->second);
    return SRouteRedirect{.target = routing.direct_route_target,
                          .number = routing.number,
                          .label = std::string(label),
                          .imnp_request_number = imnp_number,
                          .direct_route = true};
  }

  bool precede_imnp_code = false;
  if (!routing.imnp_code.empty()) {
    // The global lock is never taken under the channel-model lock: read it first.
    std::lock_guard lock(links_.imnp.mutex);
    precede_imnp_code = links_.imnp.PrecedeiMNPCode;
  }
  const bool customer_routing = links_.customer_routing.enabled();
  std::uint32_t customer_id = 0;
  // With customer routing on, a number whose prefix matches no customer is rejected before any
  // carrier lookup.
  if (customer_routing && !LookupCustomerByPrefix(routing.number, customer_id)) {
    return Reject(kUnknownCustomerPrefix, reject_label_, "Unknown customer prefix", imnp_number);
  }
  // Fills carrier_rows_ from the LAIN, or from the number's prefix when the LAIN is empty.
  if (!data.Carriers(routing.number, routing.lain, carrier_rows_)) {
    return Reject(kUnknownCarrier, reject_label_, "Unknown LAIN", imnp_number);
  }

  std::optional<SSelectedGateway> chosen;
  {
    // The same lock covers the customer map that SelectGateway reads and the booking of the chosen
    // gateway.
    std::lock_guard model_lock(links_.model.mutex());
    chosen = SelectGateway(data, routing.groups, customer_routing, customer_id);
  }
  if (!chosen) {
    return Reject(kNoFreeChannel, reject_label_, "No channel available", imnp_number);
  }
  log_.logf("[DBG] Selected GW [%s], SubId [%d]", chosen->ip_address.c_str(), chosen->sub_id);

  SRouteRedirect redirect;
  redirect.number = routing.number;
  // Only the first row whose LAIN matches the chosen gateway's LAIN decides whether the LAIN is
  // prefixed.
  for (const SCarrierPrefixInfo& row : carrier_rows_) {
    if (row.LAIN == chosen->lain) {
      if (row.PrecedeNumberWithLAIN) {
        redirect.number.insert(0, chosen->lain);
      }
      break;
    }
  }
  // The code is inserted after the LAIN, so it ends up in front. For example, number "555", LAIN
  // "L" and code "C" give "CL555".
  if (precede_imnp_code) {
    redirect.number.insert(0, routing.imnp_code);
  }
  char carrier_text[64];
  // For example, LAIN "L1" and SubId 2 give "L1;2"; longer text is cut at 63 characters.
  std::snprintf(carrier_text, sizeof carrier_text, "%s;%d", chosen->lain.c_str(), chosen->sub_id);
  redirect.carrier_text = carrier_text;
  redirect.gateway_id = db::SerialWithoutQsn(chosen->serial_number);
  // A gateway's response address, when set, takes precedence over its IP address.
  redirect.target =
      chosen->response_address.empty() ? chosen->ip_address : chosen->response_address;
  redirect.label = std::move(chosen->label);
  redirect.counted_serial = std::move(chosen->serial_number);
  redirect.imnp_request_number = imnp_number;
  return redirect;
}

}  // namespace cv::routing
