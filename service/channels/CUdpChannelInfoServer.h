#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/CUdpSocket.h"
#include "app/Log.h"
#include "app/LogFloodLimiter.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "platform/WorkerThread.h"
#include "service/channels/ChannelEvents.h"
#include "service/channels/ChannelInfoDatagram.h"
#include "service/channels/ChannelModel.h"
#include "service/channels/KnownGateways.h"

namespace cv::channels {

// The threshold settings, guarded by the statistics-settings lock (after the channel-model
// lock, before the known-gateway lock).
struct SThresholdSettings {
  std::int32_t EnableThresholdCheck = 0;
  std::int32_t ActivateAcdThreshold = 0;
  double AcdThresholdValue = 2.0;  // minutes
  std::int32_t ActivateAsrThreshold = 0;
  double AsrThresholdValue = 20.0;  // percent
  std::int32_t ActivateAcdThresholdReduce = 0;
  double AcdThresholdReduceValue = 4.0;
  std::int32_t ActivateAsrThresholdReduce = 0;
  double AsrThresholdReduceValue = 40.0;
  double ThresholdReduceTo = 50.0;
  std::int32_t ThresholdFromOneHour = 1;
  std::int32_t TimeSpecificThreshold = 0;
  std::int64_t ThresholdStartTime = 0;
  std::int64_t ThresholdStopTime = 0;
  std::int32_t MinOutgoingCallsForPriorityRouting = 6;
  std::int32_t EnableVoIPProfileBasedRouting = 0;
  std::string VoIPProfileName;

  static SThresholdSettings From(const app::SSettings& settings);
  bool anyActivation() const {
    return ActivateAcdThreshold != 0 || ActivateAsrThreshold != 0 ||
           ActivateAcdThresholdReduce != 0 || ActivateAsrThresholdReduce != 0;
  }
};

// What the channel-info server works with and does not own.
struct SChannelServerLinks {
  IChannelEvents& events;
  SettingsStore& store;  // UseChannelInfoProxy, DatabaseConnectionCheckInterval
  const Clock& clock;
  ChannelModel& model;
  app::Logger logger = app::Logger();
};

// The channel-info server: one thread that owns the channel-information socket, its own
// routing-database connection and the known-gateway list. It decodes every datagram,
// applies its records to the channel model and the statistics windows (with the quality
// thresholds), tells the view and the main window about changes through IChannelEvents,
// and drops gateways that fell silent.
//
// Life: construct (settings copied), start() (database, Sub Id priorities, socket;
// ServerStartResult only on a bind failure), messages (datagrams, postTimeoutSweep()),
// stop().
class CUdpChannelInfoServer {
 public:
  CUdpChannelInfoServer(app::SSettings settings, SChannelServerLinks links);
  ~CUdpChannelInfoServer();

  CUdpChannelInfoServer(const CUdpChannelInfoServer&) = delete;
  CUdpChannelInfoServer& operator=(const CUdpChannelInfoServer&) = delete;

  // Resumes the thread: InitInstance (database, Sub Id priority lists), then StartServer
  // (the socket).
  void start();
  // StopServer: closes the socket, forgets the known gateways and the model's gateway
  // objects, ends the thread; waits up to `limit`.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // TimeoutSweep (the main window's 15-second timer).
  void postTimeoutSweep();
  // Runs work on the thread (tests, benchmarks).
  void post(std::function<void()> work);

  // The bound address once StartServer opened the socket (port 0 before and on failure).
  asio::ip::udp::endpoint endpoint() const;

  // Shared with the gateway list view (exclude, include, reduce commands).
  KnownGateways& knownGateways() { return known_; }
  // The threshold settings (settings dialogs).
  void setThresholdSettings(SThresholdSettings settings);
  SThresholdSettings thresholdSettings() const;

  // Channel and statistic records applied so far (any thread).
  std::uint64_t recordsApplied() const { return records_applied_.load(std::memory_order_relaxed); }
  std::uint64_t datagramsHandled() const {
    return datagrams_handled_.load(std::memory_order_relaxed);
  }

  // ---- On the thread only ----------------------------------------------------------
  // One datagram (without the socket's trailing NUL) from a sender.
  void HandleDatagram(std::span<const std::uint8_t> datagram,
                      const asio::ip::udp::endpoint& sender);
  void TimeoutSweep();
  // Threshold actions, also for the view: every object of the serial reduced to
  // ThresholdReduceTo (or restored), then ReduceRequest (RestoreRequest).
  void Reduce(std::string_view serial);
  void Restore(std::string_view serial);

 private:
  void InitInstance();
  void StartServer();
  void StopRoutine();
  void OnDatagram(app::Datagram&& datagram);
  // A datagram of a further unknown gateway: counted, one "[ERR]" line a minute.
  void DropUnknownGateway(std::string_view serial, std::string_view ip, std::int64_t now);
  // A statistic record of a further VoIP profile: counted, one "[ERR]" line a minute.
  void DropVoipProfile(std::string_view name, std::string_view ip, std::int64_t now);
  // Whether a line about a malformed datagram from source may be written now (a few per
  // second and source); first writes the count of those suppressed before it.
  bool AdmitMalformedLine(std::string_view source, std::int64_t now);

  // Channel model updates (take the channel-model lock).
  void ChannelUpdate(std::string_view serial, std::string_view ip, const ChannelRecordView& record,
                     bool excluded);
  void GatewayWideChannelUpdate(std::string_view serial, std::string_view ip,
                                const ChannelRecordView& record);
  void DeductGatewayWide(CGWObj& gateway, std::int32_t deduction);
  CGWObj& CreateGateway(CLAINObj& carrier, std::string_view serial, std::string_view ip,
                        std::string_view lain, std::int32_t sub_id, std::int32_t channels,
                        std::int32_t free, std::int32_t active);
  void PostRefreshes(const CGWObj& gateway);
  void LogChannelLine(const CGWObj& gateway, std::int32_t free, std::int32_t active);

  // Statistics (Part of the same thread; channel-model lock, then statistics settings).
  void CarrierStatisticsUpdate(std::string_view serial, std::string_view ip,
                               const StatisticRecordView& record);
  void VoipStatisticsUpdate(std::string_view serial, std::string_view ip,
                            const StatisticRecordView& record);
  void CheckThresholds(std::uint32_t gateway_id, const SThresholdSettings& settings,
                       std::int64_t now);
  void CheckVoipThresholds(const CVoIPGWObj& gateway, const SThresholdSettings& settings,
                           std::int64_t now);
  void ReduceWith(std::string_view serial, CViewRefreshObj* aggregate, double percent);
  void RestoreWith(std::string_view serial, CViewRefreshObj* aggregate);
  void RaiseAlarm(std::string_view text, std::string_view serial, std::string_view ip, double value,
                  std::int64_t now);

  // Database (under the database lock, inside the channel-model lock).
  struct SGatewayRow {
    std::uint32_t gateway_id = 0;
    std::uint32_t group_id = 0;
    std::int32_t maximum = 0;
    std::uint32_t customer_id = 0;
    std::string response_address;
  };
  std::optional<double> DBGetChannelReduction(std::string_view serial);
  std::optional<SGatewayRow> DBGetGatewayRow(std::string_view serial);
  std::optional<std::uint32_t> DBGetGatewayId(std::string_view serial);
  // Whether the gateways table has a row of the serial; nothing when the lookup failed.
  std::optional<bool> DBHasGatewayRow(std::string_view serial);
  void DBLoadSubIdPriorities();
  std::string SerialForDatabase(std::string_view serial);

  app::SSettings settings_;
  SChannelServerLinks links_;
  const app::Logger& log_;
  ChannelModel& model_;
  IChannelEvents& events_;

  mutable std::mutex statistics_mutex_;  // the statistics-settings lock
  SThresholdSettings thresholds_;        // guarded by statistics_mutex_

  KnownGateways known_;  // the known-gateway lock lives inside

  std::mutex db_mutex_;  // the database lock: after the channel-model lock
  db::DbConnection db_;  // guarded by db_mutex_

  bool proxy_prefix_ = false;
  std::unique_ptr<app::CUdpSocket> socket_;
  std::atomic<unsigned short> bound_port_{0};
  asio::ip::address bound_address_;
  std::atomic<std::uint64_t> records_applied_{0};
  std::atomic<std::uint64_t> datagrams_handled_{0};
  // Drops counted between their "[ERR]" lines, which come at most once a minute.
  struct SDropsPerMinute {
    std::uint64_t dropped = 0;  // since the last line
    std::int64_t last_line = 0;
    // Counts one drop; returns how many to report when a line is due now, else 0.
    std::uint64_t count(std::int64_t now) {
      ++dropped;
      if (last_line != 0 && now - last_line < 60) {
        return 0;
      }
      last_line = now;
      return std::exchange(dropped, 0);
    }
  };
  SDropsPerMinute unknown_drops_;
  SDropsPerMinute profile_drops_;
  app::LogFloodLimiter malformed_log_;

  WorkerThread thread_;  // last: ends before the state above goes away
};

}  // namespace cv::channels
