#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "app/CUdpSocket.h"
#include "app/Log.h"
#include "app/LogFloodLimiter.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/WorkerThread.h"
#include "service/accounting/CallRecordSink.h"
#include "service/protocols/AccountingRequest.h"
#include "service/routing/ActiveCallTable.h"
#include "service/routing/RoutingInterfaces.h"
#include "service/routing/RoutingSnapshot.h"

namespace cv::accounting {

// What the accounting thread works with and does not own.
struct SAccountingThreadLinks {
  routing::IMainWindow& main_window;
  ICallRecordSink& records;
  routing::ImnpGlobal& imnp;
  routing::ActiveCallTable& active_calls;
  routing::RoutingDataRefresher& routing_data;  // the NAS secrets in memory
  routing::IImnpClient* imnp_client = nullptr;  // no call states without one
  const Clock& clock = SystemClock();           // seconds of the log flood limit
  app::Logger logger = app::Logger();
};

// The RADIUS accounting server: owns the accounting socket, checks every Accounting-Request
// with its client's secret, turns each Stop into a CDR line for the main window's CDR file
// and, for a routed call, a call state for the iMNP server. A Stop is answered only once the
// CDR file owner confirmed its line: a gateway whose Stop got no answer sends it again, so no
// record is lost. All packets are handled on this one thread, in arrival order.
//
// Life: construct (settings copied), start() (the socket opens on the thread, which ends with
// IMainWindow::serverStartResult(0, ...)), packets and confirmations, stop().
class CRadiusAccountThread {
 public:
  // An answer whose CDR line is not confirmed within this time is dropped.
  static constexpr std::chrono::seconds kAnswerWait{2};

  CRadiusAccountThread(app::SSettings settings, SAccountingThreadLinks links);
  ~CRadiusAccountThread();

  CRadiusAccountThread(const CRadiusAccountThread&) = delete;
  CRadiusAccountThread& operator=(const CRadiusAccountThread&) = delete;

  void start();
  // StopServer: closes the socket and ends the thread; waits up to `limit` for its end.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // From the CDR file owner (any thread): every record up to `last_ticket` was written
  // (`written`) or could not be; their answers are sent or dropped.
  void postCallRecordsWritten(std::uint64_t last_ticket, bool written);

  // The bound address once the socket is open (port 0 before).
  asio::ip::udp::endpoint endpoint() const;

 private:
  struct PendingAnswer {
    std::uint64_t ticket = 0;
    asio::ip::udp::endpoint to;
    protocols::AccountingResponse response;
    std::chrono::steady_clock::time_point deadline;
  };

  void InitInstance();
  bool InitSocket();
  void FailStart();
  void StopRoutine();

  void OnDatagram(app::Datagram&& datagram);
  void OnStop(const protocols::AccountingRequestView& request);
  void OnRecordsWritten(std::uint64_t last_ticket, bool written);
  void OnAnswerTimeout();
  void ArmAnswerTimer();
  void Send(const protocols::AccountingResponse& response, const asio::ip::udp::endpoint& to);
  void LogMalformed(const std::string& source_ip, const std::string& line);

  app::SSettings settings_;
  SAccountingThreadLinks links_;
  const app::Logger& log_;
  app::LogFloodLimiter malformed_log_;

  std::unique_ptr<app::CUdpSocket> socket_;
  std::atomic<unsigned short> port_{0};
  asio::ip::address address_;  // written before port_ is set

  std::uint64_t next_ticket_ = 1;
  std::deque<PendingAnswer> pending_;  // ticket order
  std::unique_ptr<asio::steady_timer> answer_timer_;

  WorkerThread thread_;  // last: ends before the state above goes away
};

}  // namespace cv::accounting
