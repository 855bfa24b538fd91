#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CUdpSocket.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "platform/WorkerThread.h"
#include "service/protocols/SipTcpListener.h"
#include "service/routing/ActiveCallTable.h"
#include "service/routing/AnswerCache.h"
#include "service/routing/CounterWriter.h"
#include "service/routing/GatewayStatistics.h"
#include "service/routing/ImnpParking.h"
#include "service/routing/RadiusIntake.h"
#include "service/routing/RadiusRoutingRequest.h"
#include "service/routing/RouteDecision.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/routing/RoutingSnapshot.h"
#include "service/routing/SipIntake.h"
#include "service/routing/SipRoutingRequest.h"
#include "service/routing/StatisticsWriter.h"

namespace cv::routing {

// What the routing thread works with and does not own.
struct SRoutingThreadLinks {
  IMainWindow& main_window;
  SettingsStore& store;  // CvnSessionId, iMNPRequestId, statistics save times
  const Clock& clock;
  ImnpGlobal& imnp;
  CustomerRoutingSwitch& customer_routing;
  ActiveCallTable& active_calls;
  StatisticsWriter& statistics_writer;           // callstatistics rows and counter saves
  RoutingDataRefresher& routing_data;            // the routing tables in memory
  channels::ChannelModel& model;                 // customers and gateways of the selection
  IImnpClient* imnp_client = nullptr;            // nothing is sent without one
  IGatewaySelector* gateway_selector = nullptr;  // none: no gateway is ever found
  IRoutingRules* routing_rules = nullptr;        // none: no rules loaded
  ICounterSink* counter_sink = nullptr;  // none: a CounterWriter of the thread's own on store
  // The main frame's SIP status codes; none: the default codes.
  const protocols::SipResponseCodes* sip_response_codes = nullptr;
  app::Logger logger = app::Logger();
};

// The menu switches the routing steps read.
struct SRoutingSwitches {
  bool EnableiMNPConnection = false;
  bool UseDefaultRouting = false;
  bool UsePrefixAsiMNPCode = false;
  bool EnableCustomerPrefixRouting = false;
  bool PrecedeiMNPCode = false;
  bool EnableCallStatistics = false;
};

// The routing service thread: owns the RADIUS authentication socket and the SIP sockets
// (UDP, TCP listener and connections), takes every Access-Request (RadiusIntake) and SIP
// message (SipIntake) in, asks the route decision (RouteDecision) and carries its
// outcome out: the answer, the answer cache, the session counter, the counters and the
// call statistics, or parking for iMNP (ImnpParking). It keeps what outlives one request
// and reads the routing tables from the in-memory snapshot only, so no request waits for
// the database. All routing runs on this one thread, one message at a time; only the
// switches of the main window and the shared tables are reached under their locks.
//
// Life: construct (settings copied), start() (the start sequence runs on the thread and
// ends with IMainWindow::serverStartResult), messages, stop(). The routing steps
// (StartRouting, RouteCall, ...) run on the thread only.
class CRadiusSrvThread {
 public:
  CRadiusSrvThread(app::SSettings settings, SRoutingThreadLinks links);
  ~CRadiusSrvThread();

  CRadiusSrvThread(const CRadiusSrvThread&) = delete;
  CRadiusSrvThread& operator=(const CRadiusSrvThread&) = delete;

  // Resumes the thread: it connects its databases, loads the counters, opens the RADIUS
  // socket (not in static routing mode) and reports the outcome. The owner has loaded the
  // routing data before.
  void start();
  // StopServer: closes the socket, stores the counters and ends the thread; waits up to
  // `limit` for its end.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Messages of the main window's timers.
  void postAnswerCachePurge();
  void postImnpTimeoutSweep();
  // Messages of the iMNP clients (any thread).
  void postImnpAnswer(std::uint16_t imnp_id, std::string line);
  void postImnpRequestFailed(std::uint16_t imnp_id, std::string request_number);
  void postImnpConnectionLost(std::uint16_t imnp_id, std::string address);
  // The one menu switch that reaches the thread without a lock.
  void postEnableCallStatistics(bool enable);

  // The bound RADIUS address once the start sequence opened it (port 0 before).
  asio::ip::udp::endpoint radiusEndpoint() const;
  // The bound SIP address (UDP and TCP share the port) once opened (port 0 before).
  asio::ip::udp::endpoint sipEndpoint() const;

  // Runs work on the thread (tests and the owner's diagnostics).
  void post(std::function<void()> work);
  WorkerThread& worker() { return thread_; }

  // ---- Routing steps: on the thread only -------------------------------------------
  void StartRouting(std::uint32_t customer_id, std::optional<std::string_view> originating_host,
                    const std::shared_ptr<RoutingRequest>& request);
  void RouteCall(const SRoutingData& data, const std::shared_ptr<RoutingRequest>& request);
  void RouteCallStatically(const std::shared_ptr<RoutingRequest>& request);

  // ---- State: on the thread only ---------------------------------------------------
  std::uint32_t sessionCounter() const { return session_counter_; }
  std::uint32_t imnpRequestCounter() const { return parking_.counter(); }
  std::size_t parkedRequests() const { return parking_.size(); }
  const AnswerCache& answerCache() const { return answer_cache_; }
  const CGatewayStatistics& gatewayStatistics() const { return gateway_statistics_; }
  // The run-time switches as the routing steps see them, each read under its lock.
  SRoutingSwitches switches();

 private:
  struct ImnpMessage {
    MsgId id;
    std::uint16_t imnp_id;
    std::string text;
  };

  // Start and stop.
  void InitInstance();
  bool InitRadiusSocket();
  bool InitSipUdpSocket();
  bool InitSipTcpSocket();
  bool OpenSipSockets();
  void StopRoutine();

  // Intake.
  void OnDatagram(app::Datagram&& datagram);
  void OnSipDatagram(app::Datagram&& datagram);
  void OnSipTcpMessage(std::string_view message, protocols::SipTcpFrame kind,
                       const std::shared_ptr<protocols::SipTcpSocket>& connection);
  // The source check, the SIP layer and, for an INVITE that passed, the routing.
  void TakeSipMessage(const std::shared_ptr<SipRoutingRequest>& request, bool missing_length);
  // StartRouting and RouteCall with the snapshot the message in hand already took.
  void Route(std::uint32_t customer_id, std::optional<std::string_view> originating_host,
             const std::shared_ptr<RoutingRequest>& request);
  void Continue(const SRoutingData& data, const std::shared_ptr<RoutingRequest>& request);

  // Carrying the decision out.
  void CarryOut(RouteOutcome outcome, const std::shared_ptr<RoutingRequest>& request);
  void Redirect(const SRouteRedirect& redirect, RoutingRequest& request);
  void RejectCall(RoutingRequest& request, const SRouteReject& reject);
  void AnswerRedirect(RoutingRequest& request, std::string_view target, std::string_view number,
                      std::string_view gateway_id, std::string_view label,
                      std::string_view carrier_text, std::span<const std::string> header_lines,
                      std::uint32_t imnp_request_number);
  void AnswerReject(RoutingRequest& request, int reason, std::string_view label);
  void StoreAnswer(const RoutingRequest& request, AnswerKind kind, std::string_view target,
                   std::string_view number, std::string_view gateway_id, std::string_view label,
                   std::string_view carrier_text, std::uint32_t imnp_request_number, int reason);
  bool RepeatCachedAnswer(RoutingRequest& request);
  void DBSaveCallStatistics(std::string_view called_party, std::string_view routed_gateway,
                            std::string_view statistics_text, const RoutingRequest& request);
  // Gives a routed answer the counter's value as its session id and advances the counter.
  void AssignSessionId(RoutingRequest& request);

  // iMNP messages.
  void QueueImnpMessage(ImnpMessage message);
  bool HandleOneImnpMessage();
  void OnImnpAnswer(std::string_view line);
  void OnImnpRequestFailed(std::string_view request_number_text);
  void OnImnpConnectionLost(std::uint16_t imnp_id, std::string_view address);
  void ResolveFailedRequest(const std::shared_ptr<RoutingRequest>& request);
  void OnImnpTimeoutSweep();

  app::SSettings settings_;
  SRoutingThreadLinks links_;
  const app::Logger& log_;
  NoGatewaySelector no_gateway_selector_;
  NoRoutingRules no_routing_rules_;
  IGatewaySelector& selector_;
  IRoutingRules& rules_;
  std::string voice_mail_profile_name_;

  db::DbConnection routing_db_;                        // start-up reads (gateway statistics)
  db::DbConnection ostra_db_;                          // static routing
  std::unique_ptr<CounterWriter> own_counter_writer_;  // when the links bring no sink
  ICounterSink& counters_;
  CGatewayStatistics gateway_statistics_;

  std::unique_ptr<app::CUdpSocket> radius_socket_;
  RadiusAnswerContext answer_context_;
  std::atomic<unsigned short> radius_port_{0};
  asio::ip::address radius_address_;

  RadiusIntake intake_;

  protocols::SipResponseCodes default_sip_codes_;
  SipAnswerContext sip_context_;
  std::unique_ptr<app::CUdpSocket> sip_udp_socket_;
  std::unique_ptr<protocols::SipTcpListener> sip_tcp_listener_;
  std::atomic<unsigned short> sip_port_{0};
  SipIntake sip_intake_;

  RouteDecision decision_;
  ImnpParking parking_;
  AnswerCache answer_cache_;
  // The snapshot the message in hand reads, taken once at its start (kept so that the
  // views it hands out stay valid until the next message).
  std::shared_ptr<const RoutingSnapshot> data_;

  std::uint32_t session_counter_ = 1;

  std::mutex imnp_inbox_mutex_;
  std::deque<ImnpMessage> imnp_inbox_;  // guarded by imnp_inbox_mutex_

  WorkerThread thread_;  // last: ends before the state above goes away
};

}  // namespace cv::routing
