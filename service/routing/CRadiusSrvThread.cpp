/*
 * Runs the routing service on its own worker thread. The thread answers RADIUS access requests and
 * SIP requests over UDP and TCP with a redirect or a reject. Sockets are opened in InitInstance(),
 * the first work posted to the loop, and closed in StopRoutine(). Each request goes through
 * intake, then Route() and the routing decision, then CarryOut(), which redirects, rejects or
 * parks the request until an iMNP answer arrives. iMNP events come into a locked inbox and are
 * posted to the loop. Session and iMNP request counters are saved every kCounterWriteStep steps
 * and again at stop.
 */
#include "service/routing/CRadiusSrvThread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>

#include <asio/ip/address.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include "app/Version.h"
#include "db/Sql.h"
#include "platform/OwnAddress.h"
#include "service/channels/ChannelModel.h"
#include "service/protocols/OsipParser.h"
#include "service/routing/RejectReasons.h"
#include "service/routing/StaticRouting.h"

namespace cv::routing {

namespace {

// Counters are written to the settings every this many steps.
constexpr std::uint32_t kCounterWriteStep = 25;

// The unsigned counter's bits are stored as a signed value; values above 2147483647 are stored as
// negative numbers.
std::int32_t Stored32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

// Links that are not supplied fall back to objects held by this thread: an empty selector and rule
// set, and a counter writer of its own when no sink is given.
CRadiusSrvThread::CRadiusSrvThread(app::SSettings settings, SRoutingThreadLinks links)
    : settings_(std::move(settings)),
      links_(std::move(links)),
      log_(links_.logger),
      selector_(links_.gateway_selector != nullptr ? *links_.gateway_selector
                                                   : no_gateway_selector_),
      rules_(links_.routing_rules != nullptr ? *links_.routing_rules : no_routing_rules_),
      voice_mail_profile_name_(app::ReadVoiceMailVoipProfileName(links_.store)),
      own_counter_writer_(
          links_.counter_sink != nullptr ? nullptr : std::make_unique<CounterWriter>(links_.store)),
      counters_(links_.counter_sink != nullptr ? *links_.counter_sink : *own_counter_writer_),
      gateway_statistics_(
          links_.statistics_writer, links_.store, links_.clock, links_.logger,
          [this](std::string_view key, std::int32_t value) { counters_.write(key, value); }),
      intake_(settings_, answer_context_, links_.clock, log_),
      sip_intake_(links_.clock, std::chrono::seconds(std::max(1, settings_.SipNonceLifetime)),
                  log_),
      decision_(settings_, SRouteDecisionLinks{.model = links_.model,
                                               .imnp = links_.imnp,
                                               .customer_routing = links_.customer_routing,
                                               .selector = selector_,
                                               .rules = rules_,
                                               .logger = links_.logger}),
      parking_(counters_, log_),
      thread_("CRadiusSrvThread") {
  // Both database connections use the same check interval from the store.
  const std::int64_t check_interval = app::ReadDatabaseConnectionCheckInterval(links_.store);
  routing_db_.setCheckInterval(check_interval);
  ostra_db_.setCheckInterval(check_interval);
  answer_context_.ostra_vendor_id = static_cast<std::uint32_t>(settings_.OstraVendorId);
  protocols::initOsipParser();
  // Without supplied response codes, the thread's own default table is used.
  sip_context_.codes =
      links_.sip_response_codes != nullptr ? links_.sip_response_codes : &default_sip_codes_;
  sip_context_.answer.reason_phrase = &osip_message_get_reason;
  // The answer builder takes its random numbers from the SIP context's generator.
  sip_context_.answer.random = [this] { return static_cast<unsigned>(sip_context_.random()); };
  sip_context_.answer.version = app::ProgramVersion();
  sip_context_.log = links_.logger;
}

CRadiusSrvThread::~CRadiusSrvThread() {
  // The worker thread is stopped first, so no handler can still be using the sockets when they are
  // destroyed below.
  stop();
  radius_socket_.reset();
  sip_tcp_listener_.reset();
  sip_udp_socket_.reset();
}

void CRadiusSrvThread::start() {
  // Posted before the thread starts, so InitInstance() is the first thing that runs on the loop.
  thread_.post([this] { InitInstance(); });
  thread_.start();
}

bool CRadiusSrvThread::stop(std::chrono::milliseconds limit) {
  // StopRoutine() is handed to the worker's stop with the time limit, and the worker's result is
  // returned.
  return thread_.stop([this] { StopRoutine(); }, limit);
}

void CRadiusSrvThread::post(std::function<void()> work) { thread_.post(std::move(work)); }

asio::ip::udp::endpoint CRadiusSrvThread::radiusEndpoint() const {
  // The port is 0 until a socket has been bound.
  return {radius_address_, radius_port_.load()};
}

asio::ip::udp::endpoint CRadiusSrvThread::sipEndpoint() const {
  // Shares radius_address_ with the RADIUS endpoint; InitSipUdpSocket sets it when no RADIUS
  // socket was bound.
  return {radius_address_, sip_port_.load()};
}

// ---- Start and stop ------------------------------------------------------------------

void CRadiusSrvThread::InitInstance() {
  // Checked before reading, because a missing key must not be moved forward by kCounterWriteStep.
  const bool session_saved = links_.store.contains(app::kSettingsSection, "CvnSessionId");
  const bool imnp_saved = links_.store.contains(app::kSettingsSection, "iMNPRequestId");
  session_counter_ = static_cast<std::uint32_t>(app::ReadCvnSessionId(links_.store));
  std::uint32_t imnp_request_counter =
      static_cast<std::uint32_t>(app::ReadiMNPRequestId(links_.store));
  if (!imnp_saved) {
    // Creates the key at 0, so later periodic writes find it.
    links_.store.setInt(app::kSettingsSection, "iMNPRequestId", 0);
  }
  // The counters are saved every kCounterWriteStep values, so after a hard stop up to that
  // many past the saved one may be in use already: go on beyond them, and save that at once.
  if (session_saved) {
    // Example: a saved 100 becomes 125 and is written at once; values 100 to 124 may have been
    // handed out before a hard stop.
    session_counter_ += kCounterWriteStep;
    counters_.write("CvnSessionId", Stored32(session_counter_));
  }
  if (imnp_saved) {
    imnp_request_counter += kCounterWriteStep;
    counters_.write("iMNPRequestId", Stored32(imnp_request_counter));
  }
  // The parking stage owns the iMNP request counter from here on.
  parking_.setCounter(imnp_request_counter);
  counters_.flush();

  if (settings_.OwnIPAddress.empty()) {
    settings_.OwnIPAddress = FindOwnIpAddress();
    if (settings_.OwnIPAddress.empty()) {
      log_.log("[ERR] Unable to get own IP");
      // Without an own address, the SIP answers cannot be built; the main window is told with
      // result 1, and the loop is asked to stop.
      StopRoutine();
      links_.main_window.serverStartResult(1, 1);
      thread_.requestStop();
      return;
    }
  }

  // A failed connection is only logged; the thread starts anyway.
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

  sip_context_.own_address = settings_.OwnIPAddress;
  // With static routing, no RADIUS socket is opened. The SIP sockets are tried only when the
  // RADIUS step succeeds or is skipped.
  const bool opened = (settings_.StaticRouting != 0 || InitRadiusSocket()) && OpenSipSockets();
  if (!opened) {
    // The thread ends after telling the main window, which forgets it.
    auto timer = std::make_shared<asio::steady_timer>(thread_.context(), std::chrono::seconds(2));
    timer->async_wait([this, timer](const std::error_code&) {
      links_.main_window.serverStartResult(1, 1);
      thread_.requestStop();
    });
    return;
  }
  // Second argument 0 here, against 1 on every failure path.
  links_.main_window.serverStartResult(1, 0);
}

bool CRadiusSrvThread::InitRadiusSocket() {
  radius_socket_ = std::make_unique<app::CUdpSocket>(thread_);
  // The receiver is set before the socket is bound, so the first datagram already reaches
  // OnDatagram().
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
  // A failure to set broadcast or do_not_route is logged, but the socket is still used.
  socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) {
    socket.set_option(asio::socket_base::do_not_route(true), error);
  }
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitRadiusSocket(): SetSockOpt SocketError %d",
              error.value());
  }
  // Answers to RADIUS requests go out through this socket.
  answer_context_.socket = radius_socket_.get();
  const auto bound = radius_socket_->localEndpoint();
  radius_address_ = bound.address();
  radius_port_.store(bound.port());
  return true;
}

bool CRadiusSrvThread::InitSipUdpSocket() {
  sip_udp_socket_ = std::make_unique<app::CUdpSocket>(thread_);
  sip_udp_socket_->setMessage(MsgId::SipUdpDatagram);
  sip_udp_socket_->setLengthPrefix(true);
  sip_udp_socket_->setReceiver(
      [this](MsgId, app::Datagram&& datagram) { OnSipDatagram(std::move(datagram)); });
  std::error_code error;
  const auto address = asio::ip::make_address(settings_.OwnIPAddress, error);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitSipUdpSocket(): Create SocketError %d", error.value());
    return false;
  }
  const asio::ip::udp::endpoint local(address, static_cast<unsigned short>(settings_.SipUdpPort));
  auto& socket = sip_udp_socket_->socket();
  socket.open(local.protocol(), error);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitSipUdpSocket(): Create SocketError %d", error.value());
    return false;
  }
  socket.set_option(asio::socket_base::reuse_address(true), error);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitSipUdpSocket(): SetSockOpt SocketError %d",
              error.value());
    return false;
  }
  error = sip_udp_socket_->bind(local);
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitSipUdpSocket(): Bind SocketError %d", error.value());
    sip_udp_socket_.reset();
    return false;
  }
  socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) {
    socket.set_option(asio::socket_base::do_not_route(true), error);
  }
  if (error) {
    log_.logf("[ERR] CRadiusSrvThread::InitSipUdpSocket(): SetSockOpt SocketError %d",
              error.value());
  }
  sip_context_.udp_socket = sip_udp_socket_.get();
  const auto bound = sip_udp_socket_->localEndpoint();
  // A RADIUS port of 0 means no RADIUS socket was bound, as with static routing, so the SIP socket
  // supplies the shared address.
  if (radius_port_.load() == 0) {
    radius_address_ = bound.address();
  }
  sip_port_.store(bound.port());
  return true;
}

bool CRadiusSrvThread::InitSipTcpSocket() {
  // Settings are raised to floors before use. A connection limit of 0 becomes 1, an idle timeout
  // of 0 becomes 1 s, and a message size of 500 becomes 1024 bytes.
  sip_tcp_listener_ = std::make_unique<protocols::SipTcpListener>(
      thread_,
      protocols::SipTcpLimits{
          .max_connections = static_cast<std::size_t>(std::max(1, settings_.SipTcpMaxConnections)),
          .idle_timeout = std::chrono::seconds(std::max(1, settings_.SipTcpIdleTimeout)),
          .max_message = static_cast<std::size_t>(std::max(1024, settings_.SipTcpMaxMessageSize))},
      log_,
      [this](std::string_view message, protocols::SipTcpFrame kind,
             const std::shared_ptr<protocols::SipTcpSocket>& connection) {
        OnSipTcpMessage(message, kind, connection);
      });
  // Same address and port as the UDP socket (which may have been given any free port).
  const asio::ip::tcp::endpoint local(sip_udp_socket_->localEndpoint().address(), sip_port_.load());
  // open() returns an error code, which is true on failure.
  if (sip_tcp_listener_->open(local)) {
    sip_tcp_listener_.reset();
    return false;
  }
  return true;
}

bool CRadiusSrvThread::OpenSipSockets() {
  // With port 0 the UDP socket takes any free port, and the listener needs the same number,
  // which a TCP socket elsewhere may hold: then both try again with another port.
  const int attempts = settings_.SipUdpPort == 0 ? 20 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // A UDP failure is not retried: the loop tries again only when TCP cannot take the UDP port.
    if (!InitSipUdpSocket()) {
      return false;
    }
    if (InitSipTcpSocket()) {
      return true;
    }
    // The context pointer is cleared before the socket is destroyed, so it never points at a freed
    // socket.
    sip_context_.udp_socket = nullptr;
    sip_udp_socket_->close();
    sip_udp_socket_.reset();
    sip_port_.store(0);
  }
  return false;
}

void CRadiusSrvThread::StopRoutine() {
  // Also called from InitInstance() when no own address is found, so every step checks what
  // exists.
  if (radius_socket_) {
    radius_socket_->close();
  }
  answer_context_.socket = nullptr;
  if (sip_udp_socket_) {
    sip_udp_socket_->close();
  }
  sip_context_.udp_socket = nullptr;
  if (sip_tcp_listener_) {
    sip_tcp_listener_->close();
  }
  // Counts since the last periodic save would otherwise be lost at every stop.
  gateway_statistics_.saveNow();
  // The current values are written, not rounded to a step, so the next start resumes past them.
  counters_.write("CvnSessionId", Stored32(session_counter_));
  counters_.write("iMNPRequestId", Stored32(parking_.counter()));
  counters_.flush();
  try {
    // Disconnect errors are swallowed so that stopping always finishes.
    routing_db_.disconnect();
  } catch (...) {
  }
  answer_cache_.clear();
  // Dropping the routing snapshot releases it until the next request fetches a new one.
  data_.reset();
}

// ---- Intake --------------------------------------------------------------------------

void CRadiusSrvThread::OnDatagram(app::Datagram&& datagram) {
  // The current routing snapshot is held in data_ for the whole handling, including later parking
  // and iMNP steps.
  data_ = links_.routing_data.current();
  SRadiusIntake intake = intake_.Read(datagram, *data_, session_counter_);
  switch (intake.verdict) {
    case IntakeVerdict::kDropped:
      return;
    case IntakeVerdict::kWrongServiceType:
      RejectCall(*intake.request, SRouteReject{.reason = kWrongServiceType,
                                               .label = settings_.CvnRejectLabel,
                                               .statistics_text = "Wrong service type",
                                               .store_in_cache = false});
      return;
    case IntakeVerdict::kSourceRejected:
      // Source IP rejects get no answer at all; they are only logged, counted and recorded.
      log_.logf("[DBG] AccessReject %s; Reason: Source IP address is rejected",
                intake.request->source_ip.c_str());
      gateway_statistics_.count({}, kRejectSourceIp);
      DBSaveCallStatistics(intake.request->called_number, {}, "Source IP address is rejected",
                           *intake.request);
      return;
    case IntakeVerdict::kWrongPassword:
      RejectCall(*intake.request, SRouteReject{.reason = kWrongUserPassword,
                                               .label = settings_.CvnRejectLabel,
                                               .statistics_text = "Wrong user password",
                                               .store_in_cache = false});
      return;
    case IntakeVerdict::kAccepted:
      // RADIUS requests pass no originating host; Route() turns that into an empty one.
      Route(intake.customer_id, std::nullopt, intake.request);
      return;
  }
}

void CRadiusSrvThread::OnSipDatagram(app::Datagram&& datagram) {
  // A detail line: the address text is made only when it is written.
  if ((app::LogMask() & app::kLogDetailBit) != 0) {
    log_.logf("CRadiusSrvThread::OnMsgSipUdpPendingRead: Message received from [%s:%u]",
              datagram.sender.address().to_string().c_str(),
              static_cast<unsigned>(datagram.sender.port()));
  }
  TakeSipMessage(
      std::make_shared<SipRoutingRequest>(sip_context_, datagram.text(), datagram.sender), false);
}

void CRadiusSrvThread::OnSipTcpMessage(std::string_view message, protocols::SipTcpFrame kind,
                                       const std::shared_ptr<protocols::SipTcpSocket>& connection) {
  if ((app::LogMask() & app::kLogDetailBit) != 0) {
    const auto& peer = connection->peer();
    log_.logf("CRadiusSrvThread::OnMsgSipTcpPendingRead: Message received from [%s:%u]",
              peer.address().to_string().c_str(), static_cast<unsigned>(peer.port()));
  }
  TakeSipMessage(std::make_shared<SipRoutingRequest>(sip_context_, message, connection),
                 kind == protocols::SipTcpFrame::kMissingContentLength);
}

void CRadiusSrvThread::TakeSipMessage(const std::shared_ptr<SipRoutingRequest>& request,
                                      bool missing_length) {
  data_ = links_.routing_data.current();
  // With the whitelist on, a peer without a NAS secret is dropped without an answer.
  if (settings_.IpAddressWhitelist != 0 && !data_->NasSecret(request->peerIp())) {
    log_.logf("[DBG] AccessReject %s; Reason: Source IP address is rejected",
              request->peerAddress().c_str());
    gateway_statistics_.count({}, kRejectSourceIp);
    DBSaveCallStatistics({}, {}, "Source IP address is rejected", *request);
    return;
  }
  // This is the counter's current value; a redirect later gives the request its own value in
  // AssignSessionId().
  request->session_id = session_counter_;
  if (missing_length) {
    // A TCP stream without lengths cannot be framed; the transport closes it after this.
    request->answerBadRequest("Content-Length missing");
    gateway_statistics_.count({}, kBadRequest);
    DBSaveCallStatistics({}, {}, ReasonText(kBadRequest), *request);
    return;
  }
  request->emulator_support = settings_.EmulatorSupport != 0;
  request->require_sip_authentication = settings_.RequireSipAuthentication != 0;
  request->require_ostra_sip_authentication = settings_.RequireOstraSipAuthentication != 0;
  if (!sip_intake_.Parse(*request, *data_)) {
    // Failures without a reject reason are neither counted nor recorded.
    if (request->sip_reject_reason != 0) {
      gateway_statistics_.count({}, request->sip_reject_reason);
      DBSaveCallStatistics(request->called_number, {}, ReasonText(request->sip_reject_reason),
                           *request);
    }
    return;
  }
  log_.logf(
      "[DBG] SIP AccessRequest (id: %s) received from: %s, user: %s, callid: %s, calledid: %s",
      app::LogSafe(request->request_id).c_str(), request->peerIp().c_str(),
      app::LogSafe(request->user_name).c_str(), app::LogSafe(request->calling_number).c_str(),
      app::LogSafe(request->called_number).c_str());
  // SIP requests pass the peer IP as the originating host.
  Route(request->customer_id, request->peerIp(), request);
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
  // A repeated redirect calls this again with the cached session id, and put() overwrites the same
  // active-call entry.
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

void CRadiusSrvThread::RejectCall(RoutingRequest& request, const SRouteReject& reject) {
  // A cached reject lets a duplicate request get the same answer within the window; intake rejects
  // are not cached.
  if (reject.store_in_cache) {
    StoreAnswer(request, AnswerKind::Reject, {}, {}, {}, reject.label, {},
                reject.imnp_request_number, reject.reason);
  }
  AnswerReject(request, reject.reason, reject.label);
  gateway_statistics_.count({}, reject.reason);
  DBSaveCallStatistics(request.called_number, {}, reject.statistics_text, request);
  if (reject.tell_imnp) {
    // The iMNP link is only told while holding its mutex, and only when the connection is enabled
    // and a client exists.
    std::lock_guard lock(links_.imnp.mutex);
    if (links_.imnp.EnableiMNPConnection && links_.imnp_client != nullptr) {
      links_.imnp_client->sendCallState(ImnpCallState::RejectedByRouting, reject.imnp_number,
                                        request.calling_number, reject.imnp_request_number,
                                        request.imnp_id, 0, {});
    }
  }
}

void CRadiusSrvThread::Redirect(const SRouteRedirect& redirect, RoutingRequest& request) {
  // The session id is taken before StoreAnswer(), so the cached entry carries it for repeats.
  AssignSessionId(request);
  StoreAnswer(request, AnswerKind::Redirect, redirect.target, redirect.number, redirect.gateway_id,
              redirect.label, redirect.carrier_text, redirect.imnp_request_number, 0);
  if (redirect.direct_route) {
    log_.logf("[DBG] Redirecting call to external entity {%s:%s}...", redirect.target.c_str(),
              redirect.label.c_str());
  }
  AnswerRedirect(request, redirect.target, redirect.number, redirect.gateway_id, redirect.label,
                 redirect.carrier_text, redirect.header_lines, redirect.imnp_request_number);
  gateway_statistics_.count(redirect.counted_serial, kAccepted);
  // Accepted calls record the dialled number and the target, with no reject text.
  DBSaveCallStatistics(redirect.number, redirect.target, {}, request);
}

void CRadiusSrvThread::CarryOut(RouteOutcome outcome,
                                const std::shared_ptr<RoutingRequest>& request) {
  if (auto* redirect = std::get_if<SRouteRedirect>(&outcome)) {
    Redirect(*redirect, *request);
  } else if (auto* reject = std::get_if<SRouteReject>(&outcome)) {
    RejectCall(*request, *reject);
  } else if (auto* park = std::get_if<SRoutePark>(&outcome)) {
    {
      std::lock_guard lock(links_.imnp.mutex);
      // Parking locks the iMNP mutex, because it may send the request through the iMNP client.
      parking_.Park(request, park->number, *data_, links_.imnp_client);
    }
    // An answer that is already waiting is taken at once instead of after the queue.
    HandleOneImnpMessage();
  }
}

void CRadiusSrvThread::StoreAnswer(const RoutingRequest& request, AnswerKind kind,
                                   std::string_view target, std::string_view number,
                                   std::string_view gateway_id, std::string_view label,
                                   std::string_view carrier_text, std::uint32_t imnp_request_number,
                                   int reason) {
  // The entry's time is set in seconds since the epoch, the same unit that lookup() and purge()
  // use.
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
  // A hit also refreshes the entry's time, so repeated duplicates keep it alive.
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
  // A repeat is answered only: it is neither counted in the statistics nor recorded.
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
  // The flag can change at run time through postEnableCallStatistics(), which sets it on this
  // thread.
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
  // Same as Route(), but with a fresh routing snapshot.
  data_ = links_.routing_data.current();
  Route(customer_id, originating_host, request);
}

void CRadiusSrvThread::RouteCall(const SRoutingData& data,
                                 const std::shared_ptr<RoutingRequest>& request) {
  // data_ is refreshed, while the routing data passed in is used as given.
  data_ = links_.routing_data.current();
  Continue(data, request);
}

void CRadiusSrvThread::Route(std::uint32_t customer_id,
                             std::optional<std::string_view> originating_host,
                             const std::shared_ptr<RoutingRequest>& request) {
  // Static routing skips both the answer cache and the routing decision.
  if (settings_.StaticRouting != 0) {
    RouteCallStatically(request);
    return;
  }
  if (RepeatCachedAnswer(*request)) {
    return;
  }
  CarryOut(decision_.Decide(*data_, customer_id, originating_host.value_or(std::string_view{}),
                            *request),
           request);
}

void CRadiusSrvThread::Continue(const SRoutingData& data,
                                const std::shared_ptr<RoutingRequest>& request) {
  // Used both for iMNP answers and for default routing; the outcome goes through the same
  // CarryOut() as a first decision.
  CarryOut(decision_.RouteCall(*data_, data), request);
}

void CRadiusSrvThread::RouteCallStatically(const std::shared_ptr<RoutingRequest>& request) {
  // Static rejects are not cached, and redirects get no new session id here.
  const SStaticRoute route = DecideStaticRoute(ostra_db_, log_, *request, voice_mail_profile_name_);
  if (!route.routed) {
    RejectCall(*request, SRouteReject{.reason = route.reason,
                                      .label = route.label,
                                      .statistics_text = route.statistics_text.c_str(),
                                      .store_in_cache = false});
    return;
  }
  // Static answers always carry iMNP id 1.
  request->imnp_id = 1;
  AnswerRedirect(*request, route.target_address, route.number, route.gateway_id, "StaticRoute", {},
                 route.header_lines, 0);
  gateway_statistics_.count(route.gateway_id, kAccepted);
  DBSaveCallStatistics(route.number, route.target_address, {}, *request);
}

// ---- iMNP ----------------------------------------------------------------------------

void CRadiusSrvThread::postImnpAnswer(std::uint16_t imnp_id, std::string line) {
  // The post methods only queue the message under the inbox mutex and post a handler; the work
  // runs on this thread.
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
  // One handler is posted per message. Since CarryOut() may take a message directly, a handler can
  // later find the inbox empty, which is harmless.
  thread_.post([this] { HandleOneImnpMessage(); });
}

bool CRadiusSrvThread::HandleOneImnpMessage() {
  ImnpMessage message;
  {
    std::lock_guard lock(imnp_inbox_mutex_);
    if (imnp_inbox_.empty()) {
      return false;
    }
    // The message is moved out under the lock and handled after it is released, so handling can
    // queue further messages.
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

void CRadiusSrvThread::OnImnpAnswer(std::string_view line) {
  data_ = links_.routing_data.current();
  SImnpResult result = data_->ProcessiMNPResponse(line);
  log_.logf("[Detail] iMNP Response: %s", app::LogSafe(line).c_str());
  // An answer whose request number is no longer parked, for example after a timeout, is only
  // logged.
  if (const auto request = parking_.Take(result.request_number)) {
    Continue(RoutingDataFromImnp(std::move(result)), request);
  }
  parking_.LogSize();
}

void CRadiusSrvThread::ResolveFailedRequest(const std::shared_ptr<RoutingRequest>& request) {
  bool use_default_routing = false;
  {
    std::lock_guard lock(links_.imnp.mutex);
    // The flag is copied and the lock released before routing, because RejectCall() and parking
    // lock the same mutex again.
    use_default_routing = links_.imnp.UseDefaultRouting;
  }
  if (use_default_routing) {
    log_.log("[DBG] Using default routing");
    RouteCall(DefaultRoutingData(request->called_number), request);
    return;
  }
  RejectCall(*request, SRouteReject{.reason = kLostImnpConnection,
                                    .label = settings_.CvnRejectLabel,
                                    .statistics_text = "iMNP connection lost"});
}

void CRadiusSrvThread::OnImnpRequestFailed(std::string_view request_number_text) {
  // The request number arrives as text; a number no longer parked leaves nothing to do.
  const auto request = parking_.Take(ParseUnsigned(request_number_text));
  if (!request) {
    return;
  }
  ResolveFailedRequest(request);
  parking_.LogSize();
}

void CRadiusSrvThread::OnImnpConnectionLost(std::uint16_t imnp_id, std::string_view address) {
  // Every request parked on the lost connection is resolved, with one log line each.
  for (const auto& request : parking_.TakeAllOf(imnp_id)) {
    log_.log("[ERR] Could not send request to iMNP. Connection Lost.");
    ResolveFailedRequest(request);
  }
  // Without SendMail, the loss is only handled through the parked requests, with no alarm.
  if (settings_.SendMail != 0) {
    log_.logf("[DBG] Sending email : iMNP <%.*s> not reachable.", static_cast<int>(address.size()),
              address.data());
    links_.main_window.raiseAlarm("iMNP not reachable.", "iMNP");
  }
}

void CRadiusSrvThread::OnImnpTimeoutSweep() {
  // Sweep() returns the iMNP ids whose parked requests timed out; the lock is taken for each id in
  // turn.
  for (const std::uint16_t imnp_id : parking_.Sweep(links_.clock.secondsSinceEpoch())) {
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
  // Purging runs on this thread, like every other use of the answer cache, which has no lock of
  // its own.
  thread_.post([this] { answer_cache_.purge(links_.clock.secondsSinceEpoch()); });
}

void CRadiusSrvThread::postImnpTimeoutSweep() {
  thread_.post([this] { OnImnpTimeoutSweep(); });
}

void CRadiusSrvThread::postEnableCallStatistics(bool enable) {
  // The change is applied on this thread, so DBSaveCallStatistics() never sees it halfway.
  thread_.post([this, enable] { settings_.EnableCallStatistics = enable ? 1 : 0; });
}

SRoutingSwitches CRadiusSrvThread::switches() {
  SRoutingSwitches switches;
  {
    // The four iMNP flags are copied under one lock, so they come from a single consistent state.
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
