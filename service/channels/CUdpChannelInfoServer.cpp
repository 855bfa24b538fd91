/*
 * Receives channel-info UDP datagrams from gateways on one worker thread and keeps the shared
 * channel model of carriers, gateway objects and VoIP profiles up to date. start() queues
 * InitInstance, which opens the database and loads the sub-id priority lists, and then
 * StartServer, which binds the socket. Each datagram goes through HandleDatagram: it checks that
 * the gateway is known or admits it under a cap, then sends each channel record to a per-carrier
 * or gateway-wide update and each statistic record to a carrier or VoIP-profile statistics update.
 * Those updates can exclude, reduce or restore gateways by their ASR and ACD thresholds, and they
 * report through events_. Shared state has its own locks: the model mutex, statistics_mutex_ for
 * thresholds and db_mutex_ for the connection; the shown paths that hold several of them take the
 * model lock first.
 */
#include "service/channels/CUdpChannelInfoServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/GatewaySerial.h"
#include "db/Operation.h"
#include "db/Sql.h"
#include "platform/OwnAddress.h"
#include "service/channels/ChannelQuality.h"

namespace cv::channels {

namespace {

using db::DbResult;

// LAIN texts that carry a semicolon are cut to this many characters by ChannelUpdate and
// CarrierStatisticsUpdate, so "A;B" style carrier texts index the model by a LAIN of at most 11
// characters.
constexpr std::size_t kLainLength = 11;

// The global log mask is read on every call, so a mask changed at run time applies from the next
// record; callers use these to skip building debug and detail lines.
bool DebugWanted() { return (app::LogMask() & app::kLogDebugBit) != 0; }
bool DetailWanted() { return (app::LogMask() & app::kLogDetailBit) != 0; }

// Dotted text of an IPv4 address in host byte order, without allocating.
struct IpText {
  explicit IpText(std::uint32_t address) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
  }
  // An IPv4 sender and an IPv6 sender carrying a v4-mapped address both print in dotted form, so
  // the same gateway logs the same way whichever socket family delivered it.
  explicit IpText(const asio::ip::udp::endpoint& sender) {
    const auto address = sender.address();
    if (address.is_v4()) {
      *this = IpText(address.to_v4().to_uint());
    } else if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      *this = IpText(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint());
    } else {
      // Only this branch allocates: a native IPv6 address is printed in full, and snprintf keeps
      // it within the buffer.
      const std::string full = address.to_string();
      std::snprintf(text, sizeof text, "%s", full.c_str());
    }
  }
  // The view ends at the first NUL, which the constructors always write because the buffer starts
  // zeroed and snprintf terminates.
  std::string_view view() const { return text; }
  char text[48] = {};
};

// Forwards to db::RunOperation with the operation name and routes its error lines into this
// server's logger; the returned flag is what DBHasGatewayRow uses to tell a failed lookup from a
// missing row.
template <class Work>
bool RunStatement(db::DbConnection& connection, const app::Logger& log, const char* operation,
                  Work&& work) {
  return db::RunOperation(connection, operation, std::forward<Work>(work),
                          [&log](const std::string& line) { log.log(line); });
}

}  // namespace

// Copies only the threshold fields, so setThresholdSettings can swap them at run time under
// statistics_mutex_ while settings_ stays as constructed.
SThresholdSettings SThresholdSettings::From(const app::SSettings& s) {
  return {.EnableThresholdCheck = s.EnableThresholdCheck,
          .ActivateAcdThreshold = s.ActivateAcdThreshold,
          .AcdThresholdValue = s.AcdThresholdValue,
          .ActivateAsrThreshold = s.ActivateAsrThreshold,
          .AsrThresholdValue = s.AsrThresholdValue,
          .ActivateAcdThresholdReduce = s.ActivateAcdThresholdReduce,
          .AcdThresholdReduceValue = s.AcdThresholdReduceValue,
          .ActivateAsrThresholdReduce = s.ActivateAsrThresholdReduce,
          .AsrThresholdReduceValue = s.AsrThresholdReduceValue,
          .ThresholdReduceTo = s.ThresholdReduceTo,
          .ThresholdFromOneHour = s.ThresholdFromOneHour,
          .TimeSpecificThreshold = s.TimeSpecificThreshold,
          .ThresholdStartTime = s.ThresholdStartTime,
          .ThresholdStopTime = s.ThresholdStopTime,
          .MinOutgoingCallsForPriorityRouting = s.MinOutgoingCallsForPriorityRouting,
          .EnableVoIPProfileBasedRouting = s.EnableVoIPProfileBasedRouting,
          .VoIPProfileName = s.VoIPProfileName};
}

// log_, model_ and events_ are read out of links_, which is initialised before them; the clock
// captured by reference at db_.setClock must outlive this object.
CUdpChannelInfoServer::CUdpChannelInfoServer(app::SSettings settings, SChannelServerLinks links)
    : settings_(std::move(settings)),
      links_(std::move(links)),
      log_(links_.logger),
      model_(links_.model),
      events_(links_.events),
      thresholds_(SThresholdSettings::From(settings_)),
      thread_("CUdpChannelInfoServer") {
  // The database connection is re-checked at the stored interval, and its clock is the injected
  // one, so tests can drive both.
  db_.setCheckInterval(app::ReadDatabaseConnectionCheckInterval(links_.store));
  db_.setClock([&clock = links_.clock] { return clock.secondsSinceEpoch(); });
}

// stop() comes first so the worker thread, which uses socket_, has ended before the socket is
// destroyed.
CUdpChannelInfoServer::~CUdpChannelInfoServer() {
  stop();
  socket_.reset();
}

// Both tasks are queued before the thread runs, so the database is open and the priority lists are
// loaded before the socket is bound and any datagram can arrive.
void CUdpChannelInfoServer::start() {
  thread_.post([this] { InitInstance(); });
  thread_.post([this] { StartServer(); });
  thread_.start();
}

// StopRoutine is handed to the worker thread as its final task; the result is whatever
// WorkerThread::stop reports for ending within limit.
bool CUdpChannelInfoServer::stop(std::chrono::milliseconds limit) {
  return thread_.stop([this] { StopRoutine(); }, limit);
}

// The sweep is posted rather than run here, so it never overlaps a datagram being handled on the
// worker thread.
void CUdpChannelInfoServer::postTimeoutSweep() {
  thread_.post([this] { TimeoutSweep(); });
}

void CUdpChannelInfoServer::post(std::function<void()> work) { thread_.post(std::move(work)); }

// bound_port_ stays 0 until StartServer has bound the socket and stored the address first.
asio::ip::udp::endpoint CUdpChannelInfoServer::endpoint() const {
  return {bound_address_, bound_port_.load()};
}

// Takes effect with the next statistic record or refresh, both of which read thresholds_ under the
// same mutex.
void CUdpChannelInfoServer::setThresholdSettings(SThresholdSettings settings) {
  std::lock_guard lock(statistics_mutex_);
  thresholds_ = std::move(settings);
}

SThresholdSettings CUdpChannelInfoServer::thresholdSettings() const {
  std::lock_guard lock(statistics_mutex_);
  return thresholds_;
}

// ---- Start and stop --------------------------------------------------------------------

void CUdpChannelInfoServer::InitInstance() {
  // A failed open is logged, not thrown; the priority load still runs and logs its own failure
  // through RunStatement.
  const app::SDatabaseParams params = app::RoutingDatabaseParams(settings_);
  try {
    std::lock_guard lock(db_mutex_);
    db_.open(params.Name, params.Host, params.User, params.Password,
             static_cast<unsigned>(params.Port));
  } catch (const std::exception& error) {
    log_.log(db::ErrorLine("CUdpChannelInfoServer::InitInstance", error));
  }
  DBLoadSubIdPriorities();
}

// Takes the model, priority-list and database locks in that order. The lists are emptied and
// refilled; rows arrive by ascending Priority, so each LAIN's sub-ids are appended in the order
// DeductGatewayWide walks them. The LEFT JOIN keeps carriers without prefix rows, and DISTINCT
// folds prefix rows that repeat the same LAIN, sub id and priority.
void CUdpChannelInfoServer::DBLoadSubIdPriorities() {
  std::lock_guard model_lock(model_.mutex());
  SubIdPriorityLists& lists = model_.subIdPriorities();
  std::lock_guard priority_lock(lists.mutex());
  std::lock_guard db_lock(db_mutex_);
  lists.clear();
  RunStatement(db_, log_, "CUdpChannelInfoServer::InitInstance", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    "SELECT DISTINCT carriers.LAIN, carriers.CarrierSubId, Priority FROM carriers "
                    "LEFT JOIN carrierprefix ON carriers.CarrierId = carrierprefix.CarrierId "
                    "ORDER BY Priority ASC");
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      lists.append(DbResult::field(row, 0), static_cast<std::int32_t>(DbResult::asInt(row, 1)));
    }
  });
}

// With the proxy setting equal to 1, DecodeChannelInfo expects a prefix carrying the real gateway
// address in front of each datagram.
void CUdpChannelInfoServer::StartServer() {
  proxy_prefix_ = app::ReadUseChannelInfoProxy(links_.store) == 1;

  std::string bind_address = settings_.ChannelInfoAddress;
  // An empty configured address falls back to the host's own address; if none is found the thread
  // is asked to stop, and no socket is created.
  if (bind_address.empty()) {
    bind_address = FindOwnIpAddress();
    if (bind_address.empty()) {
      log_.log("[ERR] Unable to get own IP");
      thread_.requestStop();
      return;
    }
  }
  // The socket delivers on this worker thread, and every datagram reaches OnDatagram in arrival
  // order.
  socket_ = std::make_unique<app::CUdpSocket>(thread_);
  socket_->setMessage(MsgId::DatagramReceived);
  socket_->setReceiver(
      [this](MsgId, app::Datagram&& datagram) { OnDatagram(std::move(datagram)); });

  // Both a bad address text and a failed open end here; the socket is dropped and the thread keeps
  // running without one.
  std::error_code error;
  const auto address = asio::ip::make_address_v4(bind_address, error);
  auto& socket = socket_->socket();
  if (!error) {
    socket.open(asio::ip::udp::v4(), error);
  }
  if (error) {
    log_.logf("[ERR] CUdpChannelInfoServer::InitInstance(): Create SocketError %d", error.value());
    socket_.reset();
    return;
  }
  // A failed reuse_address is only logged; binding is still tried.
  socket.set_option(asio::socket_base::reuse_address(true), error);
  if (error) {
    log_.logf("[ERR] CUdpChannelInfoServer::InitInstance(): SetSockOpt SocketError %d",
              error.value());
  }
  const asio::ip::udp::endpoint local(address,
                                      static_cast<unsigned short>(settings_.ChannelInfoPort));
  // On a failed bind, serverStartResult(0, 1) goes out two seconds later; the handler holds the
  // shared timer, which keeps it alive until it fires.
  error = socket_->bind(local);
  if (error) {
    log_.logf("[ERR] CUdpChannelInfoServer::InitInstance(): Bind SocketError %d", error.value());
    socket_.reset();
    auto timer = std::make_shared<asio::steady_timer>(thread_.context(), std::chrono::seconds(2));
    timer->async_wait([this, timer](const std::error_code&) { events_.serverStartResult(0, 1); });
    return;
  }
  // do_not_route is only tried after broadcast succeeded; a failure of either is logged and the
  // bound socket is kept.
  socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) {
    socket.set_option(asio::socket_base::do_not_route(true), error);
  }
  if (error) {
    log_.logf("[ERR] CUdpChannelInfoServer::InitInstance(): SetSockOpt SocketError %d",
              error.value());
  }
  // The endpoint is read back from the socket, so a configured port of 0 reports the port the
  // system picked.
  const auto bound = socket_->localEndpoint();
  bound_address_ = bound.address();
  bound_port_.store(bound.port());
}

// Receiving is shut down before close, then the known-gateway list and the model's gateways are
// cleared, so a later start begins empty.
void CUdpChannelInfoServer::StopRoutine() {
  if (socket_) {
    std::error_code ignored;
    socket_->socket().shutdown(asio::socket_base::shutdown_receive, ignored);
    socket_->close();
    socket_.reset();
  }
  known_.Clear();
  model_.ClearGateways();
}

// ---- Datagrams ---------------------------------------------------------------------------

void CUdpChannelInfoServer::OnDatagram(app::Datagram&& datagram) {
  // The payload span is only valid during this call; nothing below keeps it.
  HandleDatagram(datagram.payload(), datagram.sender);
}

void CUdpChannelInfoServer::HandleDatagram(std::span<const std::uint8_t> datagram,
                                           const asio::ip::udp::endpoint& sender) {
  // Relaxed counters: they are only tallies read elsewhere and order nothing.
  datagrams_handled_.fetch_add(1, std::memory_order_relaxed);
  const DecodedChannelInfo decoded = DecodeChannelInfo(datagram, proxy_prefix_);
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  // A datagram shorter than its header announces is logged against the sender's address,
  // rate-limited per source by AdmitMalformedLine, and dropped.
  if (decoded.status == DecodeStatus::TooShort) {
    const IpText from(sender);
    if (AdmitMalformedLine(from.view(), now)) {
      log_.logf(
          "[ERR] CUdpChannelInfoServer::OnDatagram: datagram from %s:%u dropped, %zu bytes "
          "of %zu announced",
          from.text, static_cast<unsigned>(sender.port()), datagram.size(), decoded.expected_size);
    }
    return;
  }
  // For a proxied datagram, the address carried inside it stands for the gateway from here on,
  // both in logs and in the model.
  const IpText ip = decoded.proxied ? IpText(decoded.proxied_address) : IpText(sender);
  // Unsupported versions are dropped too, with their log line rate-limited per gateway address.
  if (decoded.status == DecodeStatus::UnsupportedVersion) {
    if (AdmitMalformedLine(ip.view(), now)) {
      log_.logf(
          "[MUST] GW: %s, ChannelInfo version %d not supported. Please use at least "
          "version 2.0",
          ip.text, decoded.version_number);
    }
    return;
  }
  const std::string_view serial = decoded.header.serial_number;
  // The known-gateway lock is released before any record takes the channel-model lock.
  bool excluded = false;
  // For a serial already known, Refresh renews it and yields the flag used as excluded, which
  // later stops channel changes of that gateway from being posted as refreshes.
  if (const std::optional<bool> known = known_.Refresh(serial, now)) {
    excluded = *known;
  } else {
    // Made-up serials must not fill the memory: gateways without a gateways row are kept
    // only up to MaxUnknownGateways at one time (a failed lookup counts as a row).
    const bool unknown = DBHasGatewayRow(serial) == std::optional<bool>(false);
    // With MaxUnknownGateways at 50 and 50 unknown gateways kept, a 51st new serial without a row
    // is dropped; a negative setting counts as 0, so every unknown one is dropped. A failed lookup
    // yields nullopt, so unknown stays false and the serial is added.
    if (unknown && known_.unknownCount() >=
                       static_cast<std::size_t>(std::max(0, settings_.MaxUnknownGateways))) {
      DropUnknownGateway(serial, ip.view(), now);
      return;
    }
    known_.Add(serial, ip.view(), now, unknown);
    // Only a newly added serial raises gatewayAppeared; later datagrams take the Refresh path.
    events_.gatewayAppeared(serial);
  }

  const bool static_routing = settings_.StaticRouting != 0;
  const std::size_t count = decoded.recordCount();
  std::uint64_t applied = 0;
  // Other message types pass the checks above but apply no records.
  if (decoded.header.message_type == kChannelReport) {
    for (std::size_t i = 0; i < count; ++i) {
      const ChannelRecordView record = decoded.channelRecord(i);
      // Records routed to any other case are skipped and not counted in applied.
      switch (RouteChannelRecord(record.technology, record.carrier, static_routing)) {
        case RecordRoute::PerCarrier:
        case RecordRoute::Cdma:
          ChannelUpdate(serial, ip.view(), record, excluded);
          ++applied;
          break;
        case RecordRoute::GatewayWide:
          GatewayWideChannelUpdate(serial, ip.view(), record);
          ++applied;
          break;
        default:
          break;
      }
    }
  } else if (decoded.header.message_type == kStatisticReport) {
    for (std::size_t i = 0; i < count; ++i) {
      const StatisticRecordView record = decoded.statisticRecord(i);
      switch (RouteStatisticRecord(record.technology, record.carrier, static_routing)) {
        case RecordRoute::PerCarrier:
        case RecordRoute::Cdma:
          CarrierStatisticsUpdate(serial, ip.view(), record);
          ++applied;
          break;
        case RecordRoute::VoipProfile:
          VoipStatisticsUpdate(serial, ip.view(), record);
          ++applied;
          break;
        default:
          break;
      }
    }
  }
  // applied counts records handed to an update, including ones the update then ignores, such as a
  // carrier text of two characters or fewer.
  records_applied_.fetch_add(applied, std::memory_order_relaxed);
}

bool CUdpChannelInfoServer::AdmitMalformedLine(std::string_view source, std::int64_t now) {
  // verdict.write says whether this source may log now; when it may and earlier lines were held
  // back, their count is written first.
  const app::LogFloodLimiter::Verdict verdict = malformed_log_.admit(source, now);
  if (verdict.write && verdict.suppressed != 0) {
    log_.logf(
        "[ERR] CUdpChannelInfoServer::OnDatagram: %llu further line(s) about malformed "
        "datagrams from %.*s suppressed",
        static_cast<unsigned long long>(verdict.suppressed), static_cast<int>(source.size()),
        source.data());
  }
  return verdict.write;
}

void CUdpChannelInfoServer::DropUnknownGateway(std::string_view serial, std::string_view ip,
                                               std::int64_t now) {
  // count(now) returns how many drops this line should report, or 0 to stay quiet; the datagram is
  // dropped either way by the caller's return.
  const std::uint64_t dropped = unknown_drops_.count(now);
  if (dropped == 0) {
    return;
  }
  // The serial comes straight from the datagram, so it is logged only through app::SafeValue, as
  // the other gateway-supplied texts in this file are.
  const app::SafeValue shown(serial);
  log_.logf(
      "[ERR] CUdpChannelInfoServer::OnDatagram: %llu datagram(s) of unknown gateways dropped, "
      "the latest of <%.*s> from %.*s: %zu gateways without a database row are kept "
      "(MaxUnknownGateways)",
      static_cast<unsigned long long>(dropped), shown.size(), shown.data(),
      static_cast<int>(ip.size()), ip.data(), known_.unknownCount());
}

void CUdpChannelInfoServer::DropVoipProfile(std::string_view name, std::string_view ip,
                                            std::int64_t now) {
  // Same rate-limited reporting as DropUnknownGateway, counted separately for VoIP profile
  // records.
  const std::uint64_t dropped = profile_drops_.count(now);
  if (dropped == 0) {
    return;
  }
  const app::SafeValue shown(name);
  log_.logf(
      "[ERR] CUdpChannelInfoServer::OnDatagram: %llu statistic record(s) of new VoIP profiles "
      "dropped, the latest of <%.*s> from %.*s: %d VoIP profiles are kept (MaxVoipProfiles)",
      static_cast<unsigned long long>(dropped), shown.size(), shown.data(),
      static_cast<int>(ip.size()), ip.data(), settings_.MaxVoipProfiles);
}

// ---- Channel model updates ---------------------------------------------------------------

void CUdpChannelInfoServer::LogChannelLine(const CGWObj& gateway, std::int32_t free,
                                           std::int32_t active) {
  // Builds the line only when the debug bit is set, since this runs for every channel record.
  if (DebugWanted()) {
    const app::SafeValue serial(gateway.serial_number);
    const app::SafeValue lain(gateway.lain);
    log_.logf("[DBG] GW Channel Info: %.*s, %s, free:[%u], active:[%u], LAIN:[%.*s], Sub Id[%d]",
              serial.size(), serial.data(), gateway.ip_address.c_str(), static_cast<unsigned>(free),
              static_cast<unsigned>(active), lain.size(), lain.data(), gateway.sub_id);
  }
}

void CUdpChannelInfoServer::ChannelUpdate(std::string_view serial, std::string_view ip,
                                          const ChannelRecordView& record, bool excluded) {
  // Carrier texts of two characters or fewer are ignored.
  if (record.carrier.size() <= 2) {
    return;
  }
  // SplitCarrier yields the LAIN and sub id that key the carrier in the model.
  CarrierText carrier_text = SplitCarrier(record.carrier);
  if (carrier_text.has_semicolon) {
    carrier_text.lain =
        carrier_text.lain.substr(0, std::min(carrier_text.lain.size(), kLainLength));
  }
  // Counts outside what the record's channels allow are taken at the bound, so no later
  // sum over many objects can overflow.
  const ChannelCounts counts = CarrierChannelCounts(record);
  const std::int32_t free = counts.free;
  const std::int32_t active = counts.active;

  // CreateGateway may query the database while this model lock is held.
  std::lock_guard lock(model_.mutex());
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  CLAINObj* carrier = model_.FindCarrier(carrier_text.lain, carrier_text.sub_id);
  CGWObj* gateway = carrier != nullptr ? carrier->findGateway(serial) : nullptr;
  // A first report from this serial for this LAIN and sub id creates the carrier if needed and
  // then the gateway object; refreshes go out only when it reports free or active channels and the
  // gateway is not excluded.
  if (gateway == nullptr) {
    if (carrier == nullptr) {
      carrier = &model_.AddCarrier(record.technology, carrier_text.lain, carrier_text.sub_id);
    }
    CGWObj& created = CreateGateway(*carrier, serial, ip, carrier_text.lain, carrier_text.sub_id,
                                    counts.channels, free, active);
    if ((created.free != 0 || created.active != 0) && !excluded) {
      PostRefreshes(created);
    }
    return;
  }

  // An existing object takes the latest report's address and sub id on every record.
  gateway->ip_address.assign(ip);
  gateway->sub_id = carrier_text.sub_id;
  // The old values are kept for the change check below; free is compared clamped at 0 on both
  // sides, so a move between two negative values posts nothing.
  const std::int32_t old_free = std::max(0, gateway->free);
  const std::int32_t old_active = gateway->active;
  // reported_free keeps the gateway's own figure, while free may later be lowered by a
  // gateway-wide deduction.
  gateway->reported_free = free;
  gateway->free = free;
  gateway->free_as_reported = free;
  if (DebugWanted()) {
    const app::SafeValue safe_serial(gateway->serial_number);
    const app::SafeValue safe_lain(carrier_text.lain);
    log_.logf("[DBG] GW Channel Info: %.*s, %s, free:[%d], active:[%d], LAIN:[%.*s], Sub Id[%d]",
              safe_serial.size(), safe_serial.data(), gateway->ip_address.c_str(), free, active,
              safe_lain.size(), safe_lain.data(), carrier_text.sub_id);
  }
  // When gateway-wide active channels are stored on this object, they are deducted across the
  // gateway's carrier objects, and extra_channels is left unchanged; otherwise a report with free
  // channels sets extra_channels from AddFreePeltaChan.
  if (gateway->gateway_wide_active != 0) {
    DeductGatewayWide(*gateway, gateway->gateway_wide_active);
  } else if (free != 0) {
    gateway->extra_channels = settings_.AddFreePeltaChan;
  }
  // Recompute runs after channels and active are set; last_report is what TimeoutSweep later
  // compares against.
  gateway->channels = counts.channels;
  gateway->active = active;
  ChannelModel::Recompute(*gateway);
  gateway->last_report = now;

  // For example, free going 0 to 3 posts refreshes, while -2 to 0 posts none because both clamp to
  // 0.
  if ((std::max(0, gateway->free) != old_free || gateway->active != old_active) && !excluded) {
    PostRefreshes(*gateway);
  }
}

void CUdpChannelInfoServer::DeductGatewayWide(CGWObj& gateway, std::int32_t deduction) {
  // The check covers an object whose database row was never found.
  if (gateway.gateway_id == 0) {
    return;  // not in the gateway index: no other carrier of it can be found
  }
  SubIdPriorityLists& lists = model_.subIdPriorities();
  std::lock_guard priority_lock(lists.mutex());
  // The LAIN's sub-ids are visited in priority order, and each finds the gateway's object with
  // that sub id and the same LAIN ignoring case.
  const CLAINSubIdPriorityInfo* priorities = lists.find(gateway.lain);
  if (priorities == nullptr) {
    return;
  }
  const auto [begin, end] = model_.GatewayObjects(gateway.gateway_id);
  for (const CSubIdPriorityInfo& entry : priorities->sub_ids) {
    CGWObj* target = nullptr;
    for (auto it = begin; it != end; ++it) {
      if (it->second->sub_id == entry.sub_id && EqualsNoCase(it->second->lain, gateway.lain)) {
        target = it->second;
        break;
      }
    }
    if (target == nullptr) {
      continue;
    }
    // Channels are taken from reported_free until the deduction is covered. With a deduction of 5,
    // a first object reporting 3 drops to free 0, leaving 2, and a second reporting 4 ends at free
    // 2; objects after it keep their free.
    if (target->reported_free >= deduction) {
      target->free = target->reported_free - deduction;
      ChannelModel::Recompute(*target);
      LogChannelLine(*target, target->free, target->active);
      return;
    }
    deduction -= target->reported_free;
    // An object reporting 0 free gives nothing and is neither recomputed nor logged.
    if (target->reported_free != 0) {
      target->free = 0;
      ChannelModel::Recompute(*target);
      LogChannelLine(*target, target->free, target->active);
    }
  }
}

CGWObj& CUdpChannelInfoServer::CreateGateway(CLAINObj& carrier, std::string_view serial,
                                             std::string_view ip, std::string_view lain,
                                             std::int32_t sub_id, std::int32_t channels,
                                             std::int32_t free, std::int32_t active) {
  auto gateway = std::make_unique<CGWObj>();
  gateway->serial_number.assign(serial);
  // The reduction and the gateways row are read before the object joins the model; a missing row
  // or failed query leaves the defaults, including gateway_id 0.
  if (const auto reduction = DBGetChannelReduction(serial)) {
    gateway->reduction = *reduction;
  }
  gateway->ip_address.assign(ip);
  gateway->lain.assign(lain);
  gateway->sub_id = sub_id;
  // Logged before the counts are set; the line only needs the serial, address, LAIN and sub id.
  LogChannelLine(*gateway, free, active);
  gateway->channels = channels;
  gateway->free = free;
  gateway->reported_free = free;
  gateway->free_as_reported = free;
  gateway->active = active;
  ChannelModel::Recompute(*gateway);
  gateway->last_report = links_.clock.secondsSinceEpoch();
  if (const auto row = DBGetGatewayRow(serial)) {
    gateway->gateway_id = row->gateway_id;
    gateway->group_id = row->group_id;
    gateway->customer_id = row->customer_id;
    gateway->response_address = row->response_address;
    // SetMaximum is called only when the database maximum differs from the object's default.
    if (row->maximum != gateway->maximum) {
      ChannelModel::SetMaximum(*gateway, row->maximum);
    }
  }
  if (free != 0) {
    gateway->extra_channels = settings_.AddFreePeltaChan;
  }
  // The model takes ownership, and the returned reference stays valid while the model keeps the
  // object.
  return model_.AddGateway(carrier, std::move(gateway));
}

void CUdpChannelInfoServer::PostRefreshes(const CGWObj& gateway) {
  CViewRefreshObj view;
  // MinOutgoingCallsForPriorityRouting is read under statistics_mutex_ and released before the
  // model computes the view; callers already hold the model lock.
  std::int32_t min_calls = 0;
  {
    std::lock_guard lock(statistics_mutex_);
    min_calls = thresholds_.MinOutgoingCallsForPriorityRouting;
  }
  // The model fills the view's figures for the gateway id, and the identity fields are then copied
  // from this object; a carrier total for its LAIN and sub id follows.
  model_.GatewayRefresh(gateway.gateway_id, view, min_calls);
  CopyText(view.serial_number, gateway.serial_number);
  CopyText(view.ip_address, gateway.ip_address);
  view.maximum = gateway.maximum;
  view.group_id = gateway.group_id;
  view.customer_id = gateway.customer_id;
  events_.channelRefresh(view);
  events_.carrierRefresh(model_.CarrierTotals(gateway.lain, gateway.sub_id));
}

void CUdpChannelInfoServer::GatewayWideChannelUpdate(std::string_view serial, std::string_view ip,
                                                     const ChannelRecordView& record) {
  std::lock_guard lock(model_.mutex());
  // The gateway id read when the gateway's objects were created serves every later
  // gateway-wide record; the database is asked only while none of them has one.
  std::optional<std::uint32_t> gateway_id;
  // The first object of this serial with a non-zero id anywhere in the model supplies it.
  for (const auto& carrier : model_.carriers()) {
    if (const CGWObj* known = carrier->findGateway(serial); known && known->gateway_id != 0) {
      gateway_id = known->gateway_id;
      break;
    }
  }
  if (!gateway_id) {
    gateway_id = DBGetGatewayId(serial);
  }
  if (!gateway_id) {
    return;
  }
  // The counts are stored on every object of the gateway id; they act when the next per-carrier
  // record of an object arrives, through DeductGatewayWide. With no objects yet, nothing is
  // stored.
  const ChannelCounts counts = GatewayWideChannelCounts(record);
  const auto [begin, end] = model_.GatewayObjects(*gateway_id);
  for (auto it = begin; it != end; ++it) {
    it->second->gateway_wide_free = counts.free;
    it->second->gateway_wide_active = counts.active;
  }
  if (DebugWanted()) {
    const app::SafeValue safe_serial(serial);
    const app::SafeValue carrier(record.carrier);
    log_.logf("[DBG] GW Channel Info: %.*s, %.*s, free:[%d], active:[%d], LAIN:[%.*s]",
              safe_serial.size(), safe_serial.data(), static_cast<int>(ip.size()), ip.data(),
              counts.free, counts.active, carrier.size(), carrier.data());
  }
}

// ---- Timeout sweep -----------------------------------------------------------------------

void CUdpChannelInfoServer::TimeoutSweep() {
  // A timeout of 0 or above 59 minutes becomes 2 minutes; 5 minutes gives a limit of 300 seconds.
  std::int64_t minutes = settings_.NoChannelInfoTimeout;
  if (minutes == 0 || minutes > 59) {
    minutes = 2;
  }
  const std::int64_t limit = minutes * 60;
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  const bool send_mail = settings_.SendMail != 0;

  // Known gateways silent past the limit are removed; each raises gatewayDown and, with SendMail
  // set, a Gateway Down alarm.
  known_.RemoveSilent(now, limit, [&](const SKnownGateway& entry) {
    events_.gatewayDown(entry.serial_number);
    if (send_mail) {
      events_.alarmRequest(
          MakeAlarmRecord("Gateway Down", entry.serial_number, entry.ip_address, 0.0, 1, now));
      log_.logf("[DBG] Sending email : GW: %s (%s), Gateway Down",
                app::LogSafe(entry.serial_number).c_str(), entry.ip_address.c_str());
    }
  });

  // The model lock is taken only after the known-gateway sweep has finished.
  std::lock_guard lock(model_.mutex());
  for (const auto& carrier : model_.carriers()) {
    // Walks backwards, so a removal at index i leaves the indexes still to visit unchanged.
    for (std::size_t i = carrier->gateways().size(); i-- > 0;) {
      CGWObj& gateway = *carrier->gateways()[i];
      if (now - gateway.last_report > limit) {
        if (DetailWanted()) {
          log_.logf("[Detail] Removing GW <%s> after channel info time out",
                    gateway.ip_address.c_str());
        }
        model_.RemoveGateway(gateway);
      }
    }
  }
  // A profile whose gateways all fell silent goes too, which makes room under
  // MaxVoipProfiles again.
  auto& profiles = model_.voipProfiles();
  // VoIP gateway entries get 60 seconds more: with a 120-second limit, an entry goes after more
  // than 180 seconds of silence.
  for (auto profile = profiles.begin(); profile != profiles.end();) {
    std::erase_if(profile->second.gateways,
                  [&](const auto& entry) { return now - entry.second->last_report > limit + 60; });
    // erase returns the next profile, so the loop neither skips nor reuses an erased iterator.
    profile = profile->second.gateways.empty() ? profiles.erase(profile) : std::next(profile);
  }
}

// ---- Statistics and thresholds -------------------------------------------------------------

void CUdpChannelInfoServer::CarrierStatisticsUpdate(std::string_view serial, std::string_view ip,
                                                    const StatisticRecordView& record) {
  // Filters and trims the carrier text as ChannelUpdate does; an unseen gateway gets an object
  // with zero channels so its statistics have a home.
  if (record.carrier.size() <= 2) {
    return;
  }
  CarrierText carrier_text = SplitCarrier(record.carrier);
  if (carrier_text.has_semicolon) {
    carrier_text.lain =
        carrier_text.lain.substr(0, std::min(carrier_text.lain.size(), kLainLength));
  }
  std::lock_guard lock(model_.mutex());
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  CLAINObj* carrier = model_.FindCarrier(carrier_text.lain, carrier_text.sub_id);
  CGWObj* gateway = carrier != nullptr ? carrier->findGateway(serial) : nullptr;
  if (gateway == nullptr) {
    if (carrier == nullptr) {
      carrier = &model_.AddCarrier(record.technology, carrier_text.lain, carrier_text.sub_id);
    }
    gateway = &CreateGateway(*carrier, serial, ip, carrier_text.lain, carrier_text.sub_id, 0, 0, 0);
  }

  // statistics_mutex_ is held through the sample, the threshold check and the log line, so all of
  // them read one consistent set of thresholds.
  std::lock_guard settings_lock(statistics_mutex_);
  const SThresholdSettings& settings = thresholds_;
  const std::int32_t min_calls = settings.MinOutgoingCallsForPriorityRouting;
  ApplyCarrierSample(*gateway, record, ip, now, min_calls);
  // Thresholds are checked only when enabled, when at least one rule is activated, and either at
  // any time or inside the configured daily window.
  if (settings.EnableThresholdCheck != 0 && settings.anyActivation() &&
      (settings.TimeSpecificThreshold == 0 ||
       InsideDailyWindow(now, settings.ThresholdStartTime, settings.ThresholdStopTime))) {
    CheckThresholds(gateway->gateway_id, settings, now);
  }
  // Nothing is logged for an object flagged removed.
  if (!DebugWanted() || gateway->removed) {
    return;
  }
  const std::uint32_t calls = gateway->calls_in_window;
  // With min_calls 10, a gateway with 12 calls prints figures once window_full is set; with 5
  // calls, once both ASR and ACD are non-zero.
  const bool full_line = calls > static_cast<std::uint32_t>(min_calls)
                             ? gateway->window_full
                             : (gateway->asr != 0.0 && gateway->acd != 0.0);
  // For example, a signal level of 20 gives 73, printed as -73 dBm.
  const int rssi = 113 - 2 * gateway->signal_level;
  const app::SafeValue safe_serial(gateway->serial_number);
  const app::SafeValue lain(record.carrier);
  if (full_line) {
    log_.logf(
        "[DBG] GW Channel Statistic Info: %.*s, %s, LAIN<%.*s>, ASR = %.02f%%, ACD = %.02f, "
        "RSSI = -%d dBm",
        safe_serial.size(), safe_serial.data(), gateway->ip_address.c_str(), lain.size(),
        lain.data(), gateway->asr, gateway->acd / 60.0, rssi);
  } else {
    log_.logf(
        "[DBG] GW Channel Statistic Info: %.*s, %s, LAIN<%.*s>, ASR = N.A, ACD = N.A, RSSI "
        "= -%d dBm",
        safe_serial.size(), safe_serial.data(), gateway->ip_address.c_str(), lain.size(),
        lain.data(), rssi);
  }
}

void CUdpChannelInfoServer::VoipStatisticsUpdate(std::string_view serial, std::string_view ip,
                                                 const StatisticRecordView& record) {
  // The carrier field of a VoIP statistic record carries the profile name.
  const std::string_view name = record.carrier;
  std::lock_guard lock(model_.mutex());
  const std::int64_t now = links_.clock.secondsSinceEpoch();
  auto& profiles = model_.voipProfiles();
  auto profile = profiles.find(name);
  if (profile == profiles.end()) {
    // Made-up profile names must not fill the memory either.
    if (profiles.size() >= static_cast<std::size_t>(std::max(0, settings_.MaxVoipProfiles))) {
      DropVoipProfile(name, ip, now);
      return;
    }
    CVoIPProfileObj created;
    created.technology.assign(record.technology);
    created.profile_name.assign(name);
    profile = profiles.emplace(std::string(name), std::move(created)).first;
    events_.voipProfileAppeared(name);
  }
  // Each serial gets its own entry under a profile on its first record.
  auto gateway = profile->second.gateways.find(serial);
  if (gateway == profile->second.gateways.end()) {
    auto created = std::make_unique<CVoIPGWObj>();
    created->serial_number.assign(serial);
    gateway = profile->second.gateways.emplace(std::string(serial), std::move(created)).first;
  }
  CVoIPGWObj& voip = *gateway->second;

  std::lock_guard settings_lock(statistics_mutex_);
  const SThresholdSettings& settings = thresholds_;
  const std::int32_t min_calls = settings.MinOutgoingCallsForPriorityRouting;
  ApplyVoipSample(voip, record, ip, now, min_calls);
  // Thresholds apply only to the configured profile and only with profile-based routing enabled,
  // under the same enabling and time-window rules as for carriers.
  if (name == settings.VoIPProfileName && settings.EnableVoIPProfileBasedRouting != 0 &&
      settings.EnableThresholdCheck != 0 && settings.anyActivation() &&
      (settings.TimeSpecificThreshold == 0 ||
       InsideDailyWindow(now, settings.ThresholdStartTime, settings.ThresholdStopTime))) {
    CheckVoipThresholds(voip, settings, now);
  }
  // Without profile-based routing no VoIP debug line is written.
  if (settings.EnableVoIPProfileBasedRouting == 0 || !DebugWanted()) {
    return;
  }
  const bool full_line = voip.calls_in_window > static_cast<std::uint32_t>(min_calls)
                             ? voip.window_full
                             : (voip.asr != 0.0 && voip.acd != 0.0);
  const app::SafeValue safe_serial(voip.serial_number);
  const app::SafeValue safe_name(name);
  if (full_line) {
    log_.logf(
        "[DBG] GW VoIP Statistic Info: %.*s, %s, Profile<%.*s>, ASR=%.02f%%, ACD=%.02f, "
        "Packet Lost=%u, Jitter=%u, RTD=%u",
        safe_serial.size(), safe_serial.data(), voip.ip_address.c_str(), safe_name.size(),
        safe_name.data(), voip.asr, voip.acd / 60.0, voip.packets_lost, voip.jitter,
        voip.round_trip_delay);
  } else {
    log_.logf(
        "[DBG] GW VoIP Statistic Info: %.*s, %s, Profile<%.*s>, ASR=N.A, ACD=N.A, Packet "
        "Lost=%u, Jitter=%u, RTD=%u",
        safe_serial.size(), safe_serial.data(), voip.ip_address.c_str(), safe_name.size(),
        safe_name.data(), voip.packets_lost, voip.jitter, voip.round_trip_delay);
  }
}

// Combines every object of the gateway id into one quality figure and one aggregate view, then
// runs at most one action in this order: exclude on low ACD, exclude on low ASR, and, without VoIP
// routing, reduce on low ACD, reduce on low ASR, or restore.
void CUdpChannelInfoServer::CheckThresholds(std::uint32_t gateway_id, const SThresholdSettings& s,
                                            std::int64_t now) {
  const auto [begin, end] = model_.GatewayObjects(gateway_id);
  if (begin == end) {
    return;
  }
  const std::int32_t m = s.MinOutgoingCallsForPriorityRouting;
  const SGatewayQuality quality = GatewayQuality(begin, end, m);
  CViewRefreshObj aggregate;
  SChannelSums sums;
  for (auto it = begin; it != end; ++it) {
    sums.add(*it->second);
  }
  // Sums are saturated, so totals over many objects clamp rather than wrap.
  aggregate.free_total = SaturatedSum(sums.free);
  aggregate.active_total = SaturatedSum(sums.active);
  aggregate.permitted_total = SaturatedSum(sums.permitted);
  CopyText(aggregate.serial_number, quality.first->serial_number);
  CopyText(aggregate.ip_address, quality.first->ip_address);
  aggregate.maximum = quality.first->maximum;
  aggregate.group_id = quality.first->group_id;
  aggregate.customer_id = quality.first->customer_id;
  aggregate.asr = quality.asr;
  aggregate.acd = quality.acd;
  aggregate.signal_level = quality.signal_level;
  aggregate.statistics_valid = quality.statistics_valid;
  aggregate.threshold_state = quality.threshold_state;
  aggregate.call_attempts = static_cast<std::uint32_t>(quality.attempts);
  aggregate.unconnected_first = static_cast<std::uint32_t>(quality.unconnected_first);
  aggregate.unconnected_second = static_cast<std::uint32_t>(quality.unconnected_second);

  // Copies: the actions below may recompute objects, but never delete them.
  const std::string serial = quality.last->serial_number;
  const std::string ip = quality.last->ip_address;
  const std::string shown = app::LogSafe(serial);
  const double last_reduction = quality.last->reduction;
  // The window, 3600 or 1800 seconds, is what Eligible and KnownLongerThan measure the gateway's
  // known time against.
  const std::int64_t window = s.ThresholdFromOneHour != 0 ? 3600 : 1800;
  const bool voip_routing = s.EnableVoIPProfileBasedRouting != 0;
  const double acd_minutes = quality.acd / 60.0;
  const double asr = quality.asr;
  // With m = 10, a gateway with 15 routed calls and 0 attempts is the zero case, and only then
  // does a figure of exactly 0 count as low.
  const bool zero_case =
      quality.routed_calls > static_cast<std::uint64_t>(std::max(0, m)) && quality.attempts == 0;
  // Below the limit: a figure above 0, or (also with VoIP-profile routing) the zero case.
  const auto low = [&](double value, double limit) {
    if (!(value < limit)) {
      return false;
    }
    // With an ASR limit of 40 and no VoIP routing, 25 is low and 0 is low only in the zero case;
    // with VoIP routing, only the zero case counts.
    return (!voip_routing && value > 0.0) || (value == 0.0 && zero_case);
  };
  const bool send_mail = settings_.SendMail != 0;
  const auto alarm = [&](const char* text, double value, const char* kind) {
    RaiseAlarm(text, serial, ip, value, now);
    if (send_mail) {
      log_.logf("[DBG] Sending email : GW: %s (%s), value:[%.02f], %s", shown.c_str(), ip.c_str(),
                value, kind);
    }
  };

  // Each exclusion refreshes the aggregate view, marks the gateway bad, raises the alarm and ends
  // the check.
  if (s.ActivateAcdThreshold != 0 && low(acd_minutes, s.AcdThresholdValue) &&
      known_.Eligible(serial, now, window)) {
    log_.logf("[DBG] Going to exclude GW <%s>. Low ACD <%.02f>", shown.c_str(), acd_minutes);
    events_.channelRefresh(aggregate);
    events_.gatewayBad(serial);
    alarm("Excluded GW from routing. Low ACD", acd_minutes, "Low ACD");
    return;
  }
  if (s.ActivateAsrThreshold != 0 && low(asr, s.AsrThresholdValue) &&
      known_.Eligible(serial, now, window)) {
    log_.logf("[DBG] Going to exclude GW <%s>. Low ASR <%.02f%%>", shown.c_str(), asr);
    events_.channelRefresh(aggregate);
    events_.gatewayBad(serial);
    alarm("Excluded GW from routing. Low ASR", asr, "Low ASR");
    return;
  }
  // With profile-based routing, reduction and restore are left to CheckVoipThresholds.
  if (voip_routing) {
    return;
  }
  if (s.ActivateAcdThresholdReduce != 0 && low(acd_minutes, s.AcdThresholdReduceValue) &&
      last_reduction >= 100.0 && known_.Eligible(serial, now, window)) {
    log_.logf("[DBG] Going to reduce channels of GW <%s>. Low ACD <%.02f>", shown.c_str(),
              acd_minutes);
    ReduceWith(serial, &aggregate, s.ThresholdReduceTo);
    alarm("Reduced channels of GW. Low ACD", acd_minutes, "Low ACD");
    return;
  }
  if (s.ActivateAsrThresholdReduce != 0 && low(asr, s.AsrThresholdReduceValue) &&
      last_reduction >= 100.0 && known_.Eligible(serial, now, window)) {
    log_.logf("[DBG] Going to reduce channels of GW <%s>. Low ASR <%.02f%%>", shown.c_str(), asr);
    ReduceWith(serial, &aggregate, s.ThresholdReduceTo);
    alarm("Reduced channels of GW. Low ASR", asr, "Low ASR");
    return;
  }
  const bool asr_reduce = s.ActivateAsrThresholdReduce != 0;
  const bool acd_reduce = s.ActivateAcdThresholdReduce != 0;
  // Restore needs every active reduce rule met: with only the ASR rule at 40, an ASR of 45 on a
  // gateway at 50 percent that has been known longer than the window brings back all channels.
  if ((asr_reduce || acd_reduce) && (!asr_reduce || asr >= s.AsrThresholdReduceValue) &&
      (!acd_reduce || acd_minutes >= s.AcdThresholdReduceValue) && last_reduction < 100.0 &&
      known_.KnownLongerThan(serial, now, window)) {
    log_.logf(
        "[DBG] Going to reuse all channels of GW <%s> again. ASR <%.02f%%> and/or ACD "
        "<%.02f> high enough again",
        shown.c_str(), asr, acd_minutes);
    RestoreWith(serial, &aggregate);
    alarm("Using all channels of GW again. ASR and/or ACD high enough again", asr,
          "ASR/ACD high enough again");
  }
}

// Unlike CheckThresholds, each rule is tested in turn, so one sample can both mark the gateway bad
// and reduce it; below counts only figures above 0.
void CUdpChannelInfoServer::CheckVoipThresholds(const CVoIPGWObj& gateway,
                                                const SThresholdSettings& s, std::int64_t now) {
  const std::string& serial = gateway.serial_number;
  const std::int64_t window = s.ThresholdFromOneHour != 0 ? 3600 : 1800;
  const double acd_minutes = gateway.acd / 60.0;
  const double asr = gateway.asr;
  const auto below = [](double value, double limit) { return value > 0.0 && value < limit; };
  const auto eligible = [&] { return known_.Eligible(serial, now, window); };
  // Reduced: some channel object of the serial below 100 percent; none at all counts too.
  const auto reduced = [&] {
    // True when no object of the serial is at 100 percent or more, which includes a serial without
    // objects; a single object at 100 or more makes it false.
    bool any = false;
    bool full = false;
    model_.ForEachGatewayOfSerial(serial, [&](CGWObj& object) {
      any = true;
      full = full || object.reduction >= 100.0;
    });
    return !any || !full;
  };

  if ((s.ActivateAcdThreshold != 0 && below(acd_minutes, s.AcdThresholdValue)) ||
      (s.ActivateAsrThreshold != 0 && below(asr, s.AsrThresholdValue))) {
    if (eligible()) {
      events_.gatewayBad(serial);
    }
  }
  if ((s.ActivateAcdThresholdReduce != 0 && below(acd_minutes, s.AcdThresholdReduceValue)) ||
      (s.ActivateAsrThresholdReduce != 0 && below(asr, s.AsrThresholdReduceValue))) {
    // Reduces only an eligible gateway that has an object still at full share.
    if (eligible() && !reduced()) {
      ReduceWith(serial, nullptr, s.ThresholdReduceTo);
    }
  }
  const bool asr_reduce = s.ActivateAsrThresholdReduce != 0;
  const bool acd_reduce = s.ActivateAcdThresholdReduce != 0;
  // Restores only when every active reduce rule is met and the gateway counts as reduced.
  if ((asr_reduce || acd_reduce) && (!asr_reduce || asr >= s.AsrThresholdReduceValue) &&
      (!acd_reduce || acd_minutes >= s.AcdThresholdReduceValue) && eligible() && reduced()) {
    RestoreWith(serial, nullptr);
  }
}

void CUdpChannelInfoServer::ReduceWith(std::string_view serial, CViewRefreshObj* aggregate,
                                       double percent) {
  // The model applies the percent to the serial's objects and returns the new totals; the
  // aggregate view is refreshed only when one is given, while reduceRequest always goes out.
  const SChannelTotals totals = model_.SetReduction(serial, percent);
  if (aggregate != nullptr) {
    aggregate->free_total = totals.free;
    aggregate->permitted_total = totals.permitted;
    events_.channelRefresh(*aggregate);
  }
  events_.reduceRequest(serial, percent);
}

void CUdpChannelInfoServer::RestoreWith(std::string_view serial, CViewRefreshObj* aggregate) {
  // Mirrors ReduceWith: totals after the restore feed the optional view, and restoreRequest always
  // goes out.
  const SChannelTotals totals = model_.RestoreReduction(serial);
  if (aggregate != nullptr) {
    aggregate->free_total = totals.free;
    aggregate->permitted_total = totals.permitted;
    events_.channelRefresh(*aggregate);
  }
  events_.restoreRequest(serial);
}

void CUdpChannelInfoServer::Reduce(std::string_view serial) {
  // Called from outside the statistics path; the current reduce-to percent is read under
  // statistics_mutex_ and the lock is released before the model is touched.
  double percent = 0.0;
  {
    std::lock_guard lock(statistics_mutex_);
    percent = thresholds_.ThresholdReduceTo;
  }
  ReduceWith(serial, nullptr, percent);
}

void CUdpChannelInfoServer::Restore(std::string_view serial) { RestoreWith(serial, nullptr); }

void CUdpChannelInfoServer::RaiseAlarm(std::string_view text, std::string_view serial,
                                       std::string_view ip, double value, std::int64_t now) {
  // Alarms are only requested with SendMail set; the callers' email log lines check the same
  // setting.
  if (settings_.SendMail != 0) {
    events_.alarmRequest(MakeAlarmRecord(text, serial, ip, value, 1, now));
  }
}

// ---- Database ----------------------------------------------------------------------------

std::string CUdpChannelInfoServer::SerialForDatabase(std::string_view serial) {
  // The serial is turned into its database form and then escaped by the connection before it goes
  // into a quoted SQL literal.
  return db_.escape(db::SerialWithQsn(serial));
}

// Each database read holds db_mutex_ for the whole query; nullopt means either no row or a failed
// query.
std::optional<double> CUdpChannelInfoServer::DBGetChannelReduction(std::string_view serial) {
  std::optional<double> reduction;
  std::lock_guard lock(db_mutex_);
  RunStatement(db_, log_, "CUdpChannelInfoServer::GetAdditionalGWInfoFromDB",
               [&](db::CMyQuery& query) {
                 DbResult result(
                     query.query(),
                     db::Format("select ChannelReduction from gateways where SerialNumber = '%s'",
                                SerialForDatabase(serial).c_str()));
                 if (const auto row = result.first()) {
                   reduction = DbResult::asDouble(row, 0);
                 }
               });
  return reduction;
}

std::optional<CUdpChannelInfoServer::SGatewayRow> CUdpChannelInfoServer::DBGetGatewayRow(
    std::string_view serial) {
  std::optional<SGatewayRow> found;
  std::lock_guard lock(db_mutex_);
  RunStatement(
      db_, log_, "CUdpChannelInfoServer::GetAdditionalGWInfoFromDB", [&](db::CMyQuery& query) {
        DbResult result(
            query.query(),
            db::Format("select GatewayId, GroupId, MaxSimultaneousChannels, CustomerId, "
                       "RadiusResponseIpAddr from gateways where SerialNumber = '%s'",
                       SerialForDatabase(serial).c_str()));
        // Only the first matching row is used.
        if (const auto row = result.first()) {
          found =
              SGatewayRow{.gateway_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)),
                          .group_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 1)),
                          .maximum = static_cast<std::int32_t>(DbResult::asInt(row, 2)),
                          .customer_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 3)),
                          .response_address = DbResult::field(row, 4)};
        }
      });
  return found;
}

// Three results: true for a row, false for none, nullopt when the query failed; HandleDatagram
// admits the failed case like a known row.
std::optional<bool> CUdpChannelInfoServer::DBHasGatewayRow(std::string_view serial) {
  bool found = false;
  std::lock_guard lock(db_mutex_);
  const bool ran = RunStatement(
      db_, log_, "CUdpChannelInfoServer::GetAdditionalGWInfoFromDB", [&](db::CMyQuery& query) {
        DbResult result(query.query(),
                        db::Format("select GatewayId from gateways where SerialNumber = '%s'",
                                   SerialForDatabase(serial).c_str()));
        found = result.first() != nullptr;
      });
  return ran ? std::optional<bool>(found) : std::nullopt;
}

// Same query as DBHasGatewayRow, but keeps the id; used by GatewayWideChannelUpdate only when no
// model object of the serial has one.
std::optional<std::uint32_t> CUdpChannelInfoServer::DBGetGatewayId(std::string_view serial) {
  std::optional<std::uint32_t> gateway_id;
  std::lock_guard lock(db_mutex_);
  RunStatement(
      db_, log_, "CUdpChannelInfoServer::GetAdditionalGWInfoFromDB", [&](db::CMyQuery& query) {
        DbResult result(query.query(),
                        db::Format("select GatewayId from gateways where SerialNumber = '%s'",
                                   SerialForDatabase(serial).c_str()));
        if (const auto row = result.first()) {
          gateway_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0));
        }
      });
  return gateway_id;
}

}  // namespace cv::channels
