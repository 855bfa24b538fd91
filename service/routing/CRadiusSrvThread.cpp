#include "service/routing/CRadiusSrvThread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include <charconv>
#include <cstdio>
#include <set>

#include "db/GatewaySerial.h"
#include "db/Sql.h"
#include "service/channels/ChannelModel.h"
#include "service/protocols/RadiusPacket.h"
#include "service/protocols/RadiusPassword.h"
#include "service/routing/RejectReasons.h"
#include "service/routing/StaticRouting.h"

namespace cv::routing {

namespace {

using protocols::AccessRequestView;
using protocols::MessageAuthenticatorCheck;

// Parked requests older than this are dropped by the sweep.
constexpr std::int64_t kImnpParkingLimit = 10;
// Counters are written to the settings every this many steps.
constexpr std::uint32_t kCounterWriteStep = 25;

constexpr std::string_view kScriptingLabel = "Scripting";

std::int32_t Stored32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// The first address of the local host name, as dotted text; empty when there is none.
std::string FindOwnIpAddress() {
  char host[51] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

}  // namespace

CRadiusSrvThread::CRadiusSrvThread(app::SSettings settings, SRoutingThreadLinks links)
    : settings_(std::move(settings)),
      links_(std::move(links)),
      log_(links_.logger),
      selector_(links_.gateway_selector != nullptr ? *links_.gateway_selector
                                                   : no_gateway_selector_),
      rules_(links_.routing_rules != nullptr ? *links_.routing_rules : no_routing_rules_),
      voice_mail_profile_name_(app::ReadVoiceMailVoipProfileName(links_.store)),
      lookups_(routing_db_, ostra_db_, log_),
      own_counter_writer_(
          links_.counter_sink != nullptr ? nullptr : std::make_unique<CounterWriter>(links_.store)),
      counters_(links_.counter_sink != nullptr ? *links_.counter_sink : *own_counter_writer_),
      gateway_statistics_(
          links_.statistics_writer, links_.store, links_.clock, links_.logger,
          [this](std::string_view key, std::int32_t value) { counters_.write(key, value); }),
      thread_("CRadiusSrvThread") {
  const std::int64_t check_interval = app::ReadDatabaseConnectionCheckInterval(links_.store);
  routing_db_.setCheckInterval(check_interval);
  ostra_db_.setCheckInterval(check_interval);
  answer_context_.ostra_vendor_id = static_cast<std::uint32_t>(settings_.OstraVendorId);
}

CRadiusSrvThread::~CRadiusSrvThread() {
  stop();
  radius_socket_.reset();
}

void CRadiusSrvThread::start() {
  thread_.post([this] { InitInstance(); });
  thread_.start();
}

bool CRadiusSrvThread::stop(std::chrono::milliseconds limit) {
  if (!thread_.started()) {
    return true;
  }
  if (!stopped_) {
    stopped_ = true;
    thread_.requestStop([this] { StopRoutine(); });
  }
  return thread_.join(limit);
}

void CRadiusSrvThread::post(std::function<void()> work) { thread_.post(std::move(work)); }

asio::ip::udp::endpoint CRadiusSrvThread::radiusEndpoint() const {
  return {radius_address_, radius_port_.load()};
}

// ---- Start and stop ------------------------------------------------------------------

void CRadiusSrvThread::InitInstance() {
  const bool session_saved = links_.store.contains(app::kSettingsSection, "CvnSessionId");
  const bool imnp_saved = links_.store.contains(app::kSettingsSection, "iMNPRequestId");
  session_counter_ = static_cast<std::uint32_t>(app::ReadCvnSessionId(links_.store));
  imnp_request_counter_ = static_cast<std::uint32_t>(app::ReadiMNPRequestId(links_.store));
  if (!imnp_saved) {
    links_.store.setInt(app::kSettingsSection, "iMNPRequestId", 0);
  }
  // The counters are saved every kCounterWriteStep values, so after a hard stop up to that
  // many past the saved one may be in use already: go on beyond them, and save that at once.
  if (session_saved) {
    session_counter_ += kCounterWriteStep;
    counters_.write("CvnSessionId", Stored32(session_counter_));
  }
  if (imnp_saved) {
    imnp_request_counter_ += kCounterWriteStep;
    counters_.write("iMNPRequestId", Stored32(imnp_request_counter_));
  }
  counters_.flush();

  if (settings_.OwnIPAddress.empty()) {
    settings_.OwnIPAddress = FindOwnIpAddress();
    if (settings_.OwnIPAddress.empty()) {
      log_.log("[ERR] Unable to get own IP");
      StopRoutine();
      links_.main_window.serverStartResult(1, 1);
      thread_.requestStop();
      return;
    }
  }

  const auto connect = [&](db::DbConnection& connection, const app::SDatabaseParams& params) {
    try {
      connection.open(params.Name, params.Host, params.User, params.Password,
                      static_cast<unsigned>(params.Port));
    } catch (const std::exception& error) {
      log_.log(db::ErrorLine("CRadiusSrvThread::InitInstance", error));
    }
  };
  connect(routing_db_, app::RoutingDatabaseParams(settings_));
  connect(ostra_db_, app::OstraDatabaseParams(settings_));

  rules_.InitExtRoutingRules();
  gateway_statistics_.reload(routing_db_);
  lookups_.DBGetCustomerInfo();

  if (settings_.StaticRouting == 0 && !InitRadiusSocket()) {
    // The thread ends after telling the main window, which forgets it.
    auto timer = std::make_shared<asio::steady_timer>(thread_.context(), std::chrono::seconds(2));
    timer->async_wait([this, timer](const std::error_code&) {
      links_.main_window.serverStartResult(1, 1);
      thread_.requestStop();
    });
    return;
  }
  links_.main_window.serverStartResult(1, 0);
}

bool CRadiusSrvThread::InitRadiusSocket() {
  radius_socket_ = std::make_unique<app::CUdpSocket>(thread_);
  radius_socket_->setMessage(MsgId::DatagramReceived);
  radius_socket_->setReceiver(
      [this](MsgId, app::Datagram&& datagram) { OnDatagram(std::move(datagram)); });
  std::error_code error;
  const auto address = asio::ip::make_address(settings_.OwnIPAddress, error);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitRadiusSocket(): Create SocketError %d", error.value());
    return false;
  }
  const asio::ip::udp::endpoint local(
      address, static_cast<unsigned short>(settings_.RadiusAuthenticationPort));
  auto& socket = radius_socket_->socket();
  socket.open(local.protocol(), error);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitRadiusSocket(): Create SocketError %d", error.value());
    return false;
  }
  socket.set_option(asio::socket_base::reuse_address(true), error);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitRadiusSocket(): SetSockOpt SocketError %d",
              error.value());
    return false;
  }
  error = radius_socket_->bind(local);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitRadiusSocket(): Bind SocketError %d", error.value());
    radius_socket_.reset();
    return false;
  }
  socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) {
    socket.set_option(asio::socket_base::do_not_route(true), error);
  }
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitRadiusSocket(): SetSockOpt SocketError %d",
              error.value());
  }
  answer_context_.socket = radius_socket_.get();
  const auto bound = radius_socket_->localEndpoint();
  radius_address_ = bound.address();
  radius_port_.store(bound.port());
  return true;
}

void CRadiusSrvThread::StopRoutine() {
  if (radius_socket_) {
    radius_socket_->close();
  }
  answer_context_.socket = nullptr;
  // Counts since the last periodic save would otherwise be lost at every stop.
  gateway_statistics_.saveNow();
  counters_.write("CvnSessionId", Stored32(session_counter_));
  counters_.write("iMNPRequestId", Stored32(imnp_request_counter_));
  counters_.flush();
  try {
    routing_db_.disconnect();
  } catch (...) {
  }
  answer_cache_.clear();
  blocked_gateways_.clear();
}

// ---- Intake --------------------------------------------------------------------------

void CRadiusSrvThread::OnDatagram(app::Datagram&& datagram) {
  const auto read =
      protocols::ReadAccessRequest(datagram.payload(), settings_.DefaultSecret.size());
  if (!read && read.error().reason == protocols::RadiusDropReason::kTooShort) {
    LogMalformed(datagram.sender.address().to_string(), protocols::RadiusDropLogText(read.error()));
    return;
  }
  auto request = std::make_shared<RadiusRoutingRequest>(answer_context_);
  request->source = datagram.sender;
  request->source_ip = datagram.sender.address().to_string();
  request->source_port = datagram.sender.port();
  log_.logf("CRadiusSrvThread: Message received from [%s:%u]", request->source_ip.c_str(),
            request->source_port);
  if (!read) {
    if (const std::string text = protocols::RadiusDropLogText(read.error()); !text.empty()) {
      log_.log(text);
    }
    return;
  }
  const AccessRequestView& packet = *read;
  const int service_type = static_cast<int>(packet.service_type.value_or(0));
  {
    const app::SafeValue user(packet.user_name);
    const app::SafeValue calling(packet.calling_station_id);
    const app::SafeValue called(packet.called_station_id);
    log_.logf(
        "[DBG] AccessRequest (id: %d) received from: %s, user: %.*s, servicetype: %d, callid: "
        "%.*s, calledid: %.*s",
        static_cast<int>(packet.identifier), request->source_ip.c_str(), user.size(), user.data(),
        service_type, calling.size(), calling.data(), called.size(), called.data());
  }

  // The shared secret of the source; without one the default secret, and with the
  // whitelist on the source is refused below.
  bool source_rejected = false;
  if (auto secret = lookups_.DBGetNASSecret(request->source_ip)) {
    request->secret = std::move(*secret);
  } else {
    request->secret = settings_.DefaultSecret;
    source_rejected = settings_.IpAddressWhitelist != 0;
  }

  // A request that carries a Message-Authenticator must carry the right one; with
  // RequireMessageAuthenticator every request must carry one.
  switch (protocols::CheckRequestMessageAuthenticator(packet.packet, request->secret)) {
    case MessageAuthenticatorCheck::kInvalid:
      LogMalformed(request->source_ip, protocols::BadMessageAuthenticatorLogText(
                                           request->source_ip, request->source_port));
      return;
    case MessageAuthenticatorCheck::kAbsent:
      if (settings_.RequireMessageAuthenticator != 0) {
        LogMalformed(request->source_ip, protocols::MissingMessageAuthenticatorLogText(
                                             request->source_ip, request->source_port));
        return;
      }
      break;
    case MessageAuthenticatorCheck::kValid:
      break;
  }

  request->session_id = session_counter_;
  char identifier[4];
  const auto end = std::to_chars(identifier, identifier + sizeof identifier,
                                 static_cast<int>(packet.identifier));
  request->request_id.assign(identifier, end.ptr);
  request->user_name = packet.user_name;
  request->calling_number = packet.calling_station_id;
  request->called_number = packet.called_station_id;
  request->creation_time = links_.clock.secondsSinceEpoch();
  request->identifier = packet.identifier;
  request->request_authenticator = packet.request_authenticator;
  request->add_gateway_id = settings_.AddGwIdToRadiusResponse != 0;
  request->emulator_support = settings_.EmulatorSupport != 0;

  if (service_type != static_cast<int>(protocols::kServiceTypeLogin)) {
    RejectCall(*request, kWrongServiceType, settings_.CvnRejectLabel, "Wrong service type", false);
    return;
  }
  if (source_rejected) {
    log_.logf("[DBG] AccessReject %s; Reason: Source IP address is rejected",
              request->source_ip.c_str());
    gateway_statistics_.count({}, kRejectSourceIp);
    DBSaveCallStatistics(request->called_number, {}, "Source IP address is rejected", *request);
    return;
  }

  std::optional<std::uint32_t> customer_id;
  if (packet.user_password && !packet.user_name.empty()) {
    if (settings_.RequireOstraSipAuthentication != 0) {
      const std::string list =
          lookups_.DBGetOstraUserPassword(settings_.SipRadiusPasswordKey, request->user_name);
      customer_id = protocols::VerifyOstraPassword(list, *packet.user_password,
                                                   packet.request_authenticator, request->secret);
    } else {
      const std::string stored = lookups_.DBGetUserPassword(request->user_name);
      if (protocols::VerifyRadiusPassword(stored, *packet.user_password,
                                          packet.request_authenticator, request->secret)) {
        customer_id = 0;
      }
    }
  }
  if (!customer_id) {
    RejectCall(*request, kWrongUserPassword, settings_.CvnRejectLabel, "Wrong user password",
               false);
    return;
  }
  StartRouting(*customer_id, std::nullopt, request);
}

void CRadiusSrvThread::LogMalformed(std::string_view source_ip, const std::string& line) {
  const auto verdict = malformed_log_.admit(source_ip, links_.clock.secondsSinceEpoch());
  if (!verdict.write) {
    return;
  }
  if (verdict.suppressed != 0) {
    log_.logf(
        "[ERR] CRadiusSrvThread: %llu further line(s) about dropped datagrams from [%.*s] "
        "suppressed",
        static_cast<unsigned long long>(verdict.suppressed), static_cast<int>(source_ip.size()),
        source_ip.data());
  }
  log_.log(line);
}

// ---- Answer steps --------------------------------------------------------------------

void CRadiusSrvThread::AnswerReject(RoutingRequest& request, int reason, std::string_view label) {
  request.answerReject(reason, label);
  log_.logf("[DBG] AccessReject (id: %s) sent to %s; Reason: %s; Label: %.*s",
            request.request_id.c_str(), request.peerAddress().c_str(), ReasonText(reason),
            static_cast<int>(label.size()), label.data());
}

void CRadiusSrvThread::AnswerRedirect(RoutingRequest& request, std::string_view target,
                                      std::string_view number, std::string_view gateway_id,
                                      std::string_view label, std::string_view carrier_text,
                                      std::span<const std::string> header_lines,
                                      std::uint32_t imnp_request_number) {
  request.answerRedirect(target, number, gateway_id, label, carrier_text, header_lines);
  links_.active_calls.put(
      request.session_id,
      SActiveCallInfo{.calling_number = request.calling_number,
                      .imnp_request_number = static_cast<std::int32_t>(imnp_request_number),
                      .imnp_id = request.imnp_id});
  const app::SafeValue user(request.user_name);
  const app::SafeValue shown_number(number);
  log_.logf("[DBG] AccessAccept (id: %s) to: %s, user: %.*s redirected to %.*s[%.*s] CvnId:[%d]",
            request.request_id.c_str(), request.peerAddress().c_str(), user.size(), user.data(),
            static_cast<int>(target.size()), target.data(), shown_number.size(),
            shown_number.data(), static_cast<int>(request.session_id));
}

void CRadiusSrvThread::RejectCall(RoutingRequest& request, int reason, std::string_view label,
                                  const char* statistics_text, bool store_in_cache,
                                  std::uint32_t imnp_request_number) {
  if (store_in_cache) {
    StoreAnswer(request, AnswerKind::Reject, {}, {}, {}, label, {}, imnp_request_number, reason);
  }
  AnswerReject(request, reason, label);
  gateway_statistics_.count({}, reason);
  DBSaveCallStatistics(request.called_number, {}, statistics_text, request);
}

void CRadiusSrvThread::StoreAnswer(const RoutingRequest& request, AnswerKind kind,
                                   std::string_view target, std::string_view number,
                                   std::string_view gateway_id, std::string_view label,
                                   std::string_view carrier_text, std::uint32_t imnp_request_number,
                                   int reason) {
  answer_cache_.store(AnswerCacheEntry{.target_address = std::string(target),
                                       .called_number = request.called_number,
                                       .number = std::string(number),
                                       .calling_number = request.calling_number,
                                       .label = std::string(label),
                                       .gateway_id = std::string(gateway_id),
                                       .carrier_text = std::string(carrier_text),
                                       .request_id = request.request_id,
                                       .imnp_request_number = imnp_request_number,
                                       .reason = reason,
                                       .imnp_id = request.imnp_id,
                                       .kind = kind,
                                       .session_id = request.session_id},
                      links_.clock.secondsSinceEpoch());
}

bool CRadiusSrvThread::RepeatCachedAnswer(RoutingRequest& request) {
  const AnswerCacheEntry* entry =
      answer_cache_.lookup(request.request_id, request.calling_number, request.called_number,
                           links_.clock.secondsSinceEpoch(), settings_.DuplicateRequestTimeout);
  if (entry == nullptr) {
    return false;
  }
  log_.logf(
      "[DBG] AccessRequest DUPLICATE REQUEST: repeat answer(id: %s) received from: %s, user: %s, "
      "callid: %s, calledid: %s",
      request.request_id.c_str(), request.peerAddress().c_str(),
      app::LogSafe(request.user_name).c_str(), app::LogSafe(request.calling_number).c_str(),
      app::LogSafe(request.called_number).c_str());
  if (entry->kind == AnswerKind::Redirect) {
    // The repeat is the same answer: same session id, same active call.
    request.session_id = entry->session_id;
    request.imnp_id = entry->imnp_id;
    AnswerRedirect(request, entry->target_address, entry->number, entry->gateway_id, entry->label,
                   entry->carrier_text, {}, entry->imnp_request_number);
  } else {
    AnswerReject(request, entry->reason, entry->label);
  }
  return true;
}

void CRadiusSrvThread::DBSaveCallStatistics(std::string_view called_party,
                                            std::string_view routed_gateway,
                                            std::string_view statistics_text,
                                            const RoutingRequest& request) {
  if (settings_.EnableCallStatistics == 0) {
    return;
  }
  // The writer's thread runs the INSERT; the answer never waits for the database.
  links_.statistics_writer.saveCallStatistics(request.calling_number, request.called_number,
                                              called_party, routed_gateway, statistics_text);
}

void CRadiusSrvThread::AssignSessionId(RoutingRequest& request) {
  // Taken when the answer is made, not when the request arrived: requests parked for iMNP
  // were all created with the same counter value and would share one active-call entry.
  request.session_id = session_counter_;
  ++session_counter_;
  if (session_counter_ % kCounterWriteStep == 0) {
    counters_.write("CvnSessionId", Stored32(session_counter_));
  }
}

// ---- Route lookup --------------------------------------------------------------------

void CRadiusSrvThread::StartRouting(std::uint32_t customer_id,
                                    std::optional<std::string_view> originating_host,
                                    const std::shared_ptr<RoutingRequest>& request) {
  if (settings_.StaticRouting != 0) {
    RouteCallStatically(request);
    return;
  }
  if (RepeatCachedAnswer(*request)) {
    return;
  }

  std::string number = request->called_number;
  std::string target;
  int direct_route_flag = 0;
  if (rules_.loaded()) {
    SRuleOutcome outcome = rules_.HandleExtRoutingRules(
        originating_host.value_or(std::string_view{}), customer_id, number, *request);
    int reject_reason = 0;
    switch (outcome.result) {
      case kRuleRouted: {
        target = std::move(outcome.target);
        direct_route_flag = outcome.direct_route_flag;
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
          reject_reason = outcome.result;
        } else {
          log_.logf(
              "[DBG] Redirecting call via script not matched: iRret = %d, continuing with "
              "default routing ...",
              outcome.result);
          number = request->called_number;
        }
        break;
    }
    if (reject_reason != 0) {
      RejectCall(*request, reject_reason, kScriptingLabel, "Scripting failed", true);
      return;
    }
  }

  bool use_prefix_as_code = false;
  {
    std::unique_lock lock(links_.imnp.mutex);
    if (links_.imnp.EnableiMNPConnection && direct_route_flag == 0) {
      // Parked while the lock is held; the iMNP answer goes on with the routing.
      ParkForImnp(request, number);
      lock.unlock();
      HandleOneImnpMessage();
      return;
    }
    use_prefix_as_code = links_.imnp.UsePrefixAsiMNPCode;
  }

  SRoutingData data;
  data.number = std::move(number);
  data.direct_route_target = std::move(target);
  data.direct_route_flag = direct_route_flag;
  data.request = request;
  if (use_prefix_as_code && direct_route_flag == 0) {
    if (!lookups_.CheckCalledNumber(data.number, settings_.NumDigitsPrefix,
                                    data.direct_route_target, data.groups,
                                    data.direct_route_flag)) {
      log_.logf("[DBG] Code not found in DB. Using default gateway group <%d>...",
                static_cast<int>(kDefaultGroupId));
      data.groups.emplace(kDefaultGroupId, kDefaultGroupLabel);
    }
  } else {
    log_.logf("[DBG] Using default gateway group <%d>...", static_cast<int>(kDefaultGroupId));
    data.groups.emplace(kDefaultGroupId, kDefaultGroupLabel);
  }
  RouteCall(std::move(data));
}

bool CRadiusSrvThread::LookupCustomerByPrefix(std::string_view number, std::uint32_t& customer_id) {
  const std::string_view prefix = number.substr(
      0, std::min(number.size(),
                  static_cast<std::size_t>(std::max(settings_.NumDigitsCustomerPrefix, 0))));
  std::lock_guard lock(ChannelModelLock());
  for (const auto& [id, customer] : CustomerTable()) {
    if (customer.CustomerPrefix == prefix) {
      customer_id = customer.CustomerId;
      return true;
    }
  }
  return false;
}

std::optional<SSelectedGateway> CRadiusSrvThread::SelectGateway(
    const std::vector<SCarrierPrefixInfo>& carriers, const GroupMap& groups, bool customer_routing,
    std::uint32_t customer_id) {
  if (!customer_routing) {
    for (std::size_t i = 0; i < carriers.size(); ++i) {
      if (auto chosen = selector_.SelectGatewayForCarriers(carriers, groups, 1, 1)) {
        return chosen;
      }
    }
    return std::nullopt;
  }
  // The caller's own customer first (exempt from its channel limit), then the customers of
  // its priority order.
  std::string order;
  {
    std::lock_guard lock(ChannelModelLock());
    const auto found = CustomerTable().find(customer_id);
    if (found != CustomerTable().end()) {
      order = found->second.PriorityOrder;
    }
  }
  char head[16];
  std::snprintf(head, sizeof head, "%u", customer_id);
  const std::string list =
      order.empty() ? std::string(head) + "\n" : std::string(head) + "," + order + "\n";
  int position = 0;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find_first_of(",\n", start);
    const std::string_view entry(list.data() + start,
                                 (end == std::string::npos ? list.size() : end) - start);
    start = end == std::string::npos ? list.size() : end + 1;
    if (entry.empty()) {
      continue;
    }
    std::uint32_t id = 0;
    std::from_chars(entry.data(), entry.data() + entry.size(), id);
    ++position;
    if (auto chosen = selector_.SelectGatewayForCarriers(carriers, groups, id, position)) {
      return chosen;
    }
  }
  return std::nullopt;
}

void CRadiusSrvThread::RouteCall(SRoutingData data) {
  RoutingRequest& request = *data.request;
  const std::string& label_reject = settings_.CvnRejectLabel;
  const std::uint32_t imnp_number = data.imnp_request_number;

  if (data.imnp_status == kImnpUnknownCode) {
    RejectCall(request, kUnknownImnpCode, data.unknown_code, "Unknown iMNP code", true,
               imnp_number);
    std::lock_guard lock(links_.imnp.mutex);
    if (links_.imnp.EnableiMNPConnection && links_.imnp_client != nullptr) {
      links_.imnp_client->sendCallState(ImnpCallState::RejectedByRouting, data.number,
                                        request.calling_number, imnp_number, request.imnp_id, 0,
                                        {});
    }
    return;
  }
  if (data.imnp_status == kImnpDatabaseError) {
    RejectCall(request, kDatabaseError, label_reject, "DB error", true, imnp_number);
    return;
  }
  if (data.direct_route_flag == 1) {
    AssignSessionId(request);
    const std::string_view label =
        data.groups.empty() ? std::string_view{} : std::string_view(data.groups.begin()->second);
    StoreAnswer(request, AnswerKind::Redirect, data.direct_route_target, data.number, {}, label, {},
                imnp_number, 0);
    log_.logf("[DBG] Redirecting call to external entity {%s:%.*s}...",
              data.direct_route_target.c_str(), static_cast<int>(label.size()), label.data());
    AnswerRedirect(request, data.direct_route_target, data.number, {}, label, {}, {}, imnp_number);
    gateway_statistics_.count({}, kAccepted);
    DBSaveCallStatistics(data.number, data.direct_route_target, {}, request);
    return;
  }

  bool precede_imnp_code = false;
  if (!data.imnp_code.empty()) {
    // The global lock is never taken under the channel-model lock: read it first.
    std::lock_guard lock(links_.imnp.mutex);
    precede_imnp_code = links_.imnp.PrecedeiMNPCode;
  }
  const bool customer_routing = links_.customer_routing.enabled();
  std::uint32_t customer_id = 0;
  if (customer_routing && !LookupCustomerByPrefix(data.number, customer_id)) {
    RejectCall(request, kUnknownCustomerPrefix, label_reject, "Unknown customer prefix", true,
               imnp_number);
    return;
  }
  if (!lookups_.DBGetLAIN(data.number, data.lain, carrier_rows_)) {
    RejectCall(request, kUnknownCarrier, label_reject, "Unknown LAIN", true, imnp_number);
    return;
  }

  std::unique_lock model_lock(ChannelModelLock());
  const auto chosen = SelectGateway(carrier_rows_, data.groups, customer_routing, customer_id);
  if (!chosen) {
    model_lock.unlock();
    RejectCall(request, kNoFreeChannel, label_reject, "No channel available", true, imnp_number);
    return;
  }
  log_.logf("[DBG] Selected GW [%s], SubId [%d]", chosen->ip_address.c_str(), chosen->sub_id);
  const std::string_view gateway_id = db::SerialWithoutQsn(chosen->serial_number);

  std::string number_to_dial = data.number;
  for (const SCarrierPrefixInfo& row : carrier_rows_) {
    if (row.LAIN == chosen->lain) {
      if (row.PrecedeNumberWithLAIN) {
        number_to_dial.insert(0, chosen->lain);
      }
      break;
    }
  }
  if (precede_imnp_code) {
    number_to_dial.insert(0, data.imnp_code);
  }
  char carrier_text[64];
  std::snprintf(carrier_text, sizeof carrier_text, "%s;%d", chosen->lain.c_str(), chosen->sub_id);
  const std::string& target =
      chosen->response_address.empty() ? chosen->ip_address : chosen->response_address;

  AssignSessionId(request);
  StoreAnswer(request, AnswerKind::Redirect, target, number_to_dial, gateway_id, chosen->label,
              carrier_text, imnp_number, 0);
  AnswerRedirect(request, target, number_to_dial, gateway_id, chosen->label, carrier_text, {},
                 imnp_number);
  gateway_statistics_.count(chosen->serial_number, kAccepted);
  DBSaveCallStatistics(number_to_dial, target, {}, request);
}

void CRadiusSrvThread::RouteCallStatically(const std::shared_ptr<RoutingRequest>& request) {
  const SStaticRoute route = DecideStaticRoute(ostra_db_, log_, *request, voice_mail_profile_name_);
  if (!route.routed) {
    RejectCall(*request, route.reason, route.label, route.statistics_text.c_str(), false);
    return;
  }
  request->imnp_id = 1;
  AnswerRedirect(*request, route.target_address, route.number, route.gateway_id, "StaticRoute", {},
                 route.header_lines, 0);
  gateway_statistics_.count(route.gateway_id, kAccepted);
  DBSaveCallStatistics(route.number, route.target_address, {}, *request);
}

// ---- iMNP ----------------------------------------------------------------------------

void CRadiusSrvThread::ParkForImnp(const std::shared_ptr<RoutingRequest>& request,
                                   const std::string& number) {
  // Called with the global iMNP lock held.
  if (const auto imnp_id = lookups_.DBGetiMNP(number)) {
    request->imnp_id = *imnp_id;
  } else {
    log_.log("[DBG] iMNP id for prefix not found in DB. Using default iMNP <1>...");
    request->imnp_id = 1;
  }
  ++imnp_request_counter_;
  if (imnp_request_counter_ % kCounterWriteStep == 0) {
    counters_.write("iMNPRequestId", Stored32(imnp_request_counter_));
  }
  request_map_[imnp_request_counter_] = request;
  log_.logf("[Detail] Sending iMNP Request to iMNP <%u> for Called id <%s>...",
            static_cast<unsigned>(request->imnp_id), app::LogSafe(number).c_str());
  if (links_.imnp_client != nullptr) {
    links_.imnp_client->sendQuery(number, request->calling_number, imnp_request_counter_,
                                  request->imnp_id);
  }
}

void CRadiusSrvThread::postImnpAnswer(std::uint16_t imnp_id, std::string line) {
  QueueImnpMessage({MsgId::iMNPAnswer, imnp_id, std::move(line)});
}

void CRadiusSrvThread::postImnpRequestFailed(std::uint16_t imnp_id, std::string request_number) {
  QueueImnpMessage({MsgId::iMNPRequestFailed, imnp_id, std::move(request_number)});
}

void CRadiusSrvThread::postImnpConnectionLost(std::uint16_t imnp_id, std::string address) {
  QueueImnpMessage({MsgId::iMNPConnectionLost, imnp_id, std::move(address)});
}

void CRadiusSrvThread::QueueImnpMessage(ImnpMessage message) {
  // The iMNP messages wait in an inbox of their own so that parking can take one that is
  // already there at once; the posted handler takes the oldest one left.
  {
    std::lock_guard lock(imnp_inbox_mutex_);
    imnp_inbox_.push_back(std::move(message));
  }
  thread_.post([this] { HandleOneImnpMessage(); });
}

bool CRadiusSrvThread::HandleOneImnpMessage() {
  ImnpMessage message;
  {
    std::lock_guard lock(imnp_inbox_mutex_);
    if (imnp_inbox_.empty()) {
      return false;
    }
    message = std::move(imnp_inbox_.front());
    imnp_inbox_.pop_front();
  }
  switch (message.id) {
    case MsgId::iMNPAnswer:
      OnImnpAnswer(message.text);
      break;
    case MsgId::iMNPRequestFailed:
      OnImnpRequestFailed(message.text);
      break;
    case MsgId::iMNPConnectionLost:
      OnImnpConnectionLost(message.imnp_id, message.text);
      break;
    default:
      break;
  }
  return true;
}

void CRadiusSrvThread::LogRequestMapSize() {
  log_.logf("[Detail] No. of elements in radius request map <%d>",
            static_cast<int>(request_map_.size()));
}

void CRadiusSrvThread::OnImnpAnswer(std::string_view line) {
  SImnpResult result = lookups_.ProcessiMNPResponse(line);
  const auto found = request_map_.find(result.request_number);
  if (found != request_map_.end()) {
    SRoutingData data;
    data.request = std::move(found->second);
    request_map_.erase(found);
    data.number = std::move(result.number);
    data.groups = std::move(result.groups);
    data.direct_route_target = std::move(result.target);
    data.direct_route_flag = result.direct_route_flag;
    data.imnp_request_number = result.request_number;
    data.lain = std::move(result.lain);
    data.imnp_status = result.status;
    data.unknown_code = std::move(result.unknown_code);
    data.imnp_code = std::move(result.code);
    RouteCall(std::move(data));
  }
  LogRequestMapSize();
}

void CRadiusSrvThread::ResolveFailedRequest(const std::shared_ptr<RoutingRequest>& request) {
  bool use_default_routing = false;
  {
    std::lock_guard lock(links_.imnp.mutex);
    use_default_routing = links_.imnp.UseDefaultRouting;
  }
  if (use_default_routing) {
    log_.log("[DBG] Using default routing");
    SRoutingData data;
    data.number = request->called_number;
    data.groups.emplace(kDefaultGroupId, kDefaultGroupLabel);
    data.request = request;
    RouteCall(std::move(data));
    return;
  }
  RejectCall(*request, kLostImnpConnection, settings_.CvnRejectLabel, "iMNP connection lost", true);
}

void CRadiusSrvThread::OnImnpRequestFailed(std::string_view request_number_text) {
  const std::uint32_t request_number = ParseUnsigned(request_number_text);
  const auto found = request_map_.find(request_number);
  if (found == request_map_.end()) {
    return;
  }
  const std::shared_ptr<RoutingRequest> request = std::move(found->second);
  request_map_.erase(found);
  ResolveFailedRequest(request);
  LogRequestMapSize();
}

void CRadiusSrvThread::OnImnpConnectionLost(std::uint16_t imnp_id, std::string_view address) {
  for (auto it = request_map_.begin(); it != request_map_.end();) {
    if (it->second->imnp_id != imnp_id) {
      ++it;
      continue;
    }
    log_.log("[ERR] Could not send request to iMNP. Connection Lost.");
    const std::shared_ptr<RoutingRequest> request = std::move(it->second);
    it = request_map_.erase(it);
    ResolveFailedRequest(request);
  }
  if (settings_.SendMail != 0) {
    log_.logf("[DBG] Sending email : iMNP <%.*s> not reachable.", static_cast<int>(address.size()),
              address.data());
    links_.main_window.raiseAlarm("iMNP not reachable.", "iMNP");
  }
}

void CRadiusSrvThread::OnImnpTimeoutSweep() {
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  std::set<std::uint16_t> lost_servers;
  for (auto it = request_map_.begin(); it != request_map_.end();) {
    if (now - it->second->creation_time <= kImnpParkingLimit) {
      ++it;
      continue;
    }
    log_.logf("[Detail] Removing radius request for CalledId <%s>...No iMNP response received.",
              app::LogSafe(it->second->called_number).c_str());
    lost_servers.insert(it->second->imnp_id);
    it = request_map_.erase(it);
  }
  for (const std::uint16_t imnp_id : lost_servers) {
    std::lock_guard lock(links_.imnp.mutex);
    if (links_.imnp_client != nullptr) {
      links_.imnp_client->dropConnection(imnp_id);
    }
    log_.logf("[DBG] Closing existing TCP connection iMNPId <%u>; Trying to establish new...",
              static_cast<unsigned>(imnp_id));
  }
}

// ---- Timer messages ------------------------------------------------------------------

void CRadiusSrvThread::postAnswerCachePurge() {
  thread_.post([this] { answer_cache_.purge(links_.clock.secondsSinceEpoch()); });
}

void CRadiusSrvThread::postImnpTimeoutSweep() {
  thread_.post([this] { OnImnpTimeoutSweep(); });
}

void CRadiusSrvThread::postEnableCallStatistics(bool enable) {
  thread_.post([this, enable] { settings_.EnableCallStatistics = enable ? 1 : 0; });
}

SRoutingSwitches CRadiusSrvThread::switches() {
  SRoutingSwitches switches;
  {
    std::lock_guard lock(links_.imnp.mutex);
    switches.EnableiMNPConnection = links_.imnp.EnableiMNPConnection;
    switches.UseDefaultRouting = links_.imnp.UseDefaultRouting;
    switches.UsePrefixAsiMNPCode = links_.imnp.UsePrefixAsiMNPCode;
    switches.PrecedeiMNPCode = links_.imnp.PrecedeiMNPCode;
  }
  switches.EnableCustomerPrefixRouting = links_.customer_routing.enabled();
  switches.EnableCallStatistics = settings_.EnableCallStatistics != 0;
  return switches;
}

}  // namespace cv::routing
