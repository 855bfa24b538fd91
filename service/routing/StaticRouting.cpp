/*
 * Decides a static route for a call between a dispatcher and an agent, using the callroutes table
 * of the ostra database. DecideStaticRoute finds the route whose dispatcher or agent SIM number
 * equals the called number in "+" or "00" form, and settles the direction and whether the caller
 * may use it. It then looks up the gateway holding the target SIM, falling back to the first
 * gateway with gwstatus 0. The result is the redirect target, gateway serial, number and extra
 * header lines. Every statement goes through FirstRow, so a database error behaves like finding no
 * row.
 */
#include "service/routing/StaticRouting.h"

#include <exception>
#include <optional>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "service/routing/RejectReasons.h"
#include "service/routing/RoutingRequest.h"

namespace cv::routing {

namespace {

using db::DbResult;

constexpr const char* kOperation = "CRadiusSrvThread::RouteCallStatically";

// A refusal: only the reason, the label and the statistics text are set.
SStaticRoute Reject(int reason, const char* label, const char* statistics_text) {
  SStaticRoute route;
  route.reason = reason;
  route.label = label;
  route.statistics_text = statistics_text;
  return route;
}

// One row of a static-routing statement, as texts; nothing when there is no row or the
// statement failed (the failure is logged).
std::optional<std::vector<std::string>> FirstRow(db::DbConnection& ostra, const app::Logger& log,
                                                 const std::string& statement) {
  // Any exception from connecting, querying or reading fields is caught below. A failed statement
  // therefore looks the same as an empty result.
  try {
    ostra.ensure();
    db::CMyQuery query(ostra.handle());
    DbResult result(query.query(), statement);
    // Only the first row is read. The statements below have no ORDER BY except the fallback, so
    // with several matches the database's first row is used.
    const auto row = result.first();
    if (row == nullptr) {
      return std::nullopt;
    }
    std::vector<std::string> fields;
    for (int i = 0; i < static_cast<int>(row->size()); ++i) {
      fields.push_back(DbResult::field(row, i));
    }
    return fields;
  } catch (const std::exception& error) {
    log.log(db::ErrorLine(kOperation, error));
    return std::nullopt;
  }
}

std::uint32_t ToId(const std::string& text) {
  // A non-numeric text gives 0 and a number is read up to its first non-digit. For example, ""
  // gives 0 and "12x" gives 12.
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

std::string PlusForm(std::string_view number) {
  // For example, "0049301" becomes "+49301"; any other number is returned unchanged.
  if (number.starts_with("00")) {
    return "+" + std::string(number.substr(2));
  }
  return std::string(number);
}

std::string ZeroZeroForm(std::string_view number) {
  // For example, "+49301" becomes "0049301".
  if (number.starts_with("+")) {
    return "00" + std::string(number.substr(1));
  }
  return std::string(number);
}

// For example, "0049301" and "+49301" are the same number, but "049301" and "+49301" are not.
bool SameNumber(std::string_view a, std::string_view b) { return PlusForm(a) == PlusForm(b); }

SStaticRoute DecideStaticRoute(db::DbConnection& ostra, const app::Logger& log,
                               const RoutingRequest& request,
                               std::string_view voice_mail_profile_name) {
  const std::string& called = request.called_number;
  const std::string& calling = request.calling_number;
  // Both forms are searched so that a SIM number stored either as "+49..." or as "0049..."
  // matches.
  const std::string plus = ostra.escape(PlusForm(called));
  const std::string zeros = ostra.escape(ZeroZeroForm(called));
  const auto route = FirstRow(
      ostra, log,
      db::Format("SELECT cr.DispatcherSIMId, cr.AgentSIMId, disp.ExternalCallerSIMId, "
                 "disp.OwnNumber, agent.OwnNumber, disp.AnnouncementPIN, dispsim.OwnNumber, "
                 "agentsim.OwnNumber, cr.AgentRestrictUnknown FROM callroutes cr JOIN simcards "
                 "dispsim ON dispsim.SIMId = cr.DispatcherSIMId JOIN simcards agentsim ON "
                 "agentsim.SIMId = cr.AgentSIMId JOIN dispatcher disp ON disp.Id = "
                 "cr.DispatcherId JOIN agent agent ON agent.Id = cr.AgentId WHERE "
                 "dispsim.OwnNumber='%s' OR agentsim.OwnNumber='%s' OR dispsim.OwnNumber='%s' OR "
                 "agentsim.OwnNumber='%s'",
                 plus.c_str(), plus.c_str(), zeros.c_str(), zeros.c_str()));
  if (!route || route->size() < 9) {
    return Reject(kNotFound, "RouteNotFound", "Route not found");
  }
  const auto& row = *route;
  const std::uint32_t dispatcher_sim = ToId(row[0]);
  const std::uint32_t agent_sim = ToId(row[1]);
  const std::uint32_t external_caller_sim = ToId(row[2]);
  const std::string& dispatcher_number = row[3];
  const std::string& agent_number = row[4];
  const std::string& announcement_pin = row[5];
  // A value like "1" restricts the route; "0" or an empty text does not.
  const bool agent_restrict_unknown = ToId(row[8]) != 0;

  SStaticRoute result;
  std::uint32_t target_sim = 0;
  // row[6] is the dispatcher SIM's number and row[7] the agent SIM's. When both equal the called
  // number, the dispatcher branch wins because it is tested first.
  if (SameNumber(called, row[6])) {
    // The dispatcher SIM was called: the call goes on to the agent.
    if (!SameNumber(calling, dispatcher_number)) {
      log.logf("[ERR] %s is not allowed to call %s. Rejecting call", app::LogSafe(calling).c_str(),
               app::LogSafe(called).c_str());
      return Reject(kNotFound, "NotAllowed", "OAD is not allowed to call this DAD");
    }
    result.number = agent_number;
    target_sim = agent_sim;
    if (!announcement_pin.empty()) {
      result.header_lines.push_back("X-KARVO-Announcement-PIN: " + announcement_pin);
    }
    result.header_lines.push_back("X-KARVO-Announcement-Menu: true");
  } else if (SameNumber(called, row[7])) {
    // The agent SIM was called: the call goes back to the dispatcher.
    result.number = dispatcher_number;
    target_sim = dispatcher_sim;
    // An unknown caller to the agent SIM is refused when the restriction is on. Otherwise the call
    // goes out on the external caller SIM when one is set, else on the dispatcher SIM; the number
    // stays the dispatcher's.
    if (!SameNumber(calling, agent_number)) {
      if (agent_restrict_unknown) {
        log.logf(
            "[ERR] %s is not allowed to call %s (agent caller restriction enabled). Rejecting "
            "call",
            app::LogSafe(calling).c_str(), app::LogSafe(called).c_str());
        return Reject(kNotFound, "NotAllowed", "OAD is not allowed to call this DAD");
      }
      if (external_caller_sim != 0) {
        target_sim = external_caller_sim;
      }
    }
  } else {
    return Reject(kNotFound, "RouteNotFound", "Route not found");
  }

  std::string gateway_address;
  std::string imsi;
  std::string own_number;
  // The target SIM counts as online when ctrls links it to a gateway.
  if (const auto online = FirstRow(
          ostra, log,
          db::Format("SELECT g.IPAddr, g.SerialNumber, s.IMSI, s.OwnNumber FROM ctrls c JOIN "
                     "gateways g ON g.GatewayId = c.GWId JOIN simcards s ON s.SIMId = c.SIMId "
                     "WHERE c.SIMId=%u",
                     target_sim));
      online && online->size() >= 4) {
    gateway_address = (*online)[0];
    result.gateway_id = (*online)[1];
    imsi = (*online)[2];
    own_number = (*online)[3];
  } else {
    // The fallback is the lowest GatewayId with gwstatus 0. The SIM's IMSI and number must still
    // be read from simcards.
    const auto fallback = FirstRow(ostra, log,
                                   "SELECT g.IPAddr, g.SerialNumber FROM gateways g WHERE "
                                   "g.gwstatus = 0 ORDER BY g.GatewayId ASC LIMIT 1");
    if (!fallback || fallback->size() < 2) {
      log.logf(
          "[DBG] Destination SIM (id=%u) is not online and no fallback gateway found. Rejecting "
          "call with Temporarily Unavailable",
          target_sim);
      return Reject(kTemporarilyUnavailable, "TemporarilyUnavailable", "Temporarily Unavailable");
    }
    const auto sim = FirstRow(
        ostra, log,
        db::Format("SELECT s.IMSI, s.OwnNumber FROM simcards s WHERE s.SIMId=%u", target_sim));
    if (!sim || sim->size() < 2) {
      log.logf(
          "[DBG] Destination SIM (id=%u) is not online, a fallback gateway was found but no SIM "
          "with ID %u. Rejecting call with Temporarily Unavailable",
          target_sim, target_sim);
      return Reject(kTemporarilyUnavailable, "TemporarilyUnavailable", "Temporarily Unavailable");
    }
    gateway_address = (*fallback)[0];
    result.gateway_id = (*fallback)[1];
    imsi = (*sim)[0];
    own_number = (*sim)[1];
    log.logf(
        "[DBG] Destination SIM (id=%u) is not online, forwarding call to the first gateway in the "
        "list which is supposed to reject the call.",
        target_sim);
  }

  // The voice-mail header is added only when the call goes out on the dispatcher SIM itself, not
  // on the agent SIM or the external caller SIM.
  if (target_sim == dispatcher_sim && !voice_mail_profile_name.empty()) {
    result.header_lines.push_back("X-KARVO-Redirect-On-Failure: " + imsi + "@" +
                                  std::string(voice_mail_profile_name));
  }
  result.header_lines.push_back("X-KARVO-Use-SIM: " + imsi);
  // X-KARVO-Use-SIM is always added, while Use-OAD is added only when the SIM has a number of its
  // own.
  if (!own_number.empty()) {
    result.header_lines.push_back("X-KARVO-Use-OAD: " + own_number);
  }
  result.target_address = std::move(gateway_address);
  result.routed = true;
  return result;
}

}  // namespace cv::routing
