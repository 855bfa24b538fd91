#pragma once

// The seams between the routing service thread and the parts it works with but does not
// own: the main window, the iMNP clients, the gateway selection over the channel model,
// the routing rules, and the switches that the main window changes at run time under its
// locks. Lock order: the channel-model lock first; under it the customer-routing lock or
// the active-call table lock may be taken. The global iMNP lock is taken with none of
// these held.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/channels/ChannelModel.h"

namespace cv::routing {

class RoutingRequest;
class IRoutingLookups;

// Gateway group id -> route label, for the groups allowed for a called number.
using GroupMap = std::map<std::uint32_t, std::string>;

// The default group of calls without a group of their own.
inline constexpr std::uint32_t kDefaultGroupId = 1;
inline constexpr std::string_view kDefaultGroupLabel = "Gateway";

// One carrier that serves a called number, as the carrier lookup finds it (ascending
// Priority).
struct SCarrierPrefixInfo {
  std::string LAIN{};
  std::int32_t SubId = 0;
  bool PrecedeNumberWithLAIN = false;
  std::int32_t Priority = 0;
};

// The gateway channel object chosen for a call and the label of its group.
struct SSelectedGateway {
  std::string ip_address{};
  std::string response_address{};  // RadiusResponseIpAddr; empty: answer with ip_address
  std::string lain{};
  std::int32_t sub_id = 0;
  std::string serial_number{};
  std::string label{};
};

// Gateway selection among the gateways that report the given carriers (the carrier
// objects of the channel model), leaving out the gateways `data` names as blocked. Called
// with the channel-model lock held; books the call into the model when it chooses.
// `position` 1 is the exempt flag of customer routing.
class IGatewaySelector {
 public:
  virtual ~IGatewaySelector() = default;
  virtual std::optional<SSelectedGateway> SelectGatewayForCarriers(
      const IRoutingLookups& data, std::span<const SCarrierPrefixInfo> carriers,
      const GroupMap& groups, std::uint32_t customer_id, int position) = 0;
};

// Until a channel model feeds the selection, no carrier object has gateways, so nothing
// is ever chosen and calls end with "No channel available".
class NoGatewaySelector final : public IGatewaySelector {
 public:
  std::optional<SSelectedGateway> SelectGatewayForCarriers(const IRoutingLookups&,
                                                           std::span<const SCarrierPrefixInfo>,
                                                           const GroupMap&, std::uint32_t,
                                                           int) override {
    return std::nullopt;
  }
};

// Kinds of call-state messages to the iMNP server.
enum class ImnpCallState : int { Connected = 0, Failed = 1, RejectedByRouting = 2 };

// The main window's operations on its iMNP clients. Every call is made with the global iMNP
// lock held.
class IImnpClient {
 public:
  virtual ~IImnpClient() = default;
  virtual void sendQuery(std::string_view called_number, std::string_view calling_number,
                         std::uint32_t request_number, std::uint16_t imnp_id) = 0;
  // Drops the connection to one server; the next query connects anew.
  virtual void dropConnection(std::uint16_t imnp_id) = 0;
  virtual void sendCallState(ImnpCallState kind, std::string_view called_number,
                             std::string_view calling_number, std::uint32_t request_number,
                             std::uint16_t imnp_id, std::uint32_t duration,
                             std::string_view extra) = 0;
};

// The global iMNP lock of the main window and the switches it guards. The main window
// changes the switches from its menus; the routing thread reads them under the lock.
struct ImnpGlobal {
  std::mutex mutex;
  bool EnableiMNPConnection = false;
  bool UseDefaultRouting = false;
  bool UsePrefixAsiMNPCode = false;
  bool PrecedeiMNPCode = false;
};

// The customer-routing lock and the one switch it guards.
struct CustomerRoutingSwitch {
  std::mutex mutex;
  bool EnableCustomerPrefixRouting = false;

  bool enabled() {
    std::lock_guard lock(mutex);
    return EnableCustomerPrefixRouting;
  }
};

// The customer table and the lock order are the channel model's
// (service/channels/ChannelModel.h); the routing service uses them from there.
using channels::CustomerMap;
using channels::SCustomerInfo;

// What the routing thread tells the main window.
class IMainWindow {
 public:
  virtual ~IMainWindow() = default;
  // `server` 1 is the authentication (routing) server; `result` 0 sockets open, 1 failure.
  virtual void serverStartResult(int server, int result) = 0;
  // Alarm mail (only called when "SendMail" is on).
  virtual void raiseAlarm(std::string text, std::string system) = 0;
};

// Result codes of the routing rules.
enum RoutingRuleResult : int {
  kRuleRouted = 0,
  kRuleNoChannel = 4,
  kRuleNoMatch = 18,
  kRuleTranslationFailed = 19,
};

// The extended routing rules as the route lookup sees them.
struct SRuleOutcome {
  int result = kRuleNoMatch;
  bool matched = false;
  std::string target{};  // on kRuleRouted: the chosen SIM's gateway address (may be empty)
  int direct_route_flag = 0;
  std::string calling_number{};  // on kRuleRouted: the translated calling number (may be empty)
};

class IRoutingRules {
 public:
  virtual ~IRoutingRules() = default;
  // Loads the rules (at start and after the rule editor saved).
  virtual void InitExtRoutingRules() = 0;
  virtual bool loaded() const = 0;
  // `number` is the called number on entry and the (possibly rewritten) number on return.
  virtual SRuleOutcome HandleExtRoutingRules(std::string_view originating_host,
                                             std::uint32_t customer_id, std::string& number,
                                             const RoutingRequest& request) = 0;
};

// No rules are loaded: the route lookup goes straight to its normal routing.
class NoRoutingRules final : public IRoutingRules {
 public:
  void InitExtRoutingRules() override {}
  bool loaded() const override { return false; }
  SRuleOutcome HandleExtRoutingRules(std::string_view, std::uint32_t, std::string&,
                                     const RoutingRequest&) override {
    return {};
  }
};

}  // namespace cv::routing
