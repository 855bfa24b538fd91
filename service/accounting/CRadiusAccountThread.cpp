/*
 * Receives RADIUS accounting datagrams on its own worker thread. start posts InitInstance, which
 * finds the own address, binds the UDP socket and reports the result to the main window. Each
 * datagram is parsed and its authenticator checked against the sender's secret from the in-memory
 * routing data. Non-Stop requests are answered at once. A Stop ends the tracked call, reports its
 * state to iMNP and hands a CDR line with a ticket to the records side. Its answer waits in
 * pending_ until postCallRecordsWritten confirms that ticket or kAnswerWait passes. endpoint()
 * reads the port through an atomic.
 */
#include "service/accounting/CRadiusAccountThread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <asio/socket_base.hpp>

#include "db/Sql.h"
#include "platform/Beeper.h"
#include "platform/OwnAddress.h"

namespace cv::accounting {

namespace {

using protocols::AccountingDropReason;
using protocols::AccountingRequestView;

// Disconnect causes of a call that was connected.
bool WasConnected(std::uint32_t cause) { return cause == 1 || cause == 10 || cause == 18; }

}  // namespace

CRadiusAccountThread::CRadiusAccountThread(app::SSettings settings, SAccountingThreadLinks links)
    : settings_(std::move(settings)),
      links_(std::move(links)),
      log_(links_.logger),
      thread_("CRadiusAccountThread") {}

// The thread is stopped before the timer and socket are released, because its handlers use both.
CRadiusAccountThread::~CRadiusAccountThread() {
  stop();
  answer_timer_.reset();
  socket_.reset();
}

void CRadiusAccountThread::start() {
  // InitInstance is posted before the thread starts, so it is the first task on the thread's
  // context.
  thread_.post([this] { InitInstance(); });
  thread_.start();
}

bool CRadiusAccountThread::stop(std::chrono::milliseconds limit) {
  return thread_.stop([this] { StopRoutine(); }, limit);
}

void CRadiusAccountThread::postCallRecordsWritten(std::uint64_t last_ticket, bool written) {
  thread_.post([this, last_ticket, written] { OnRecordsWritten(last_ticket, written); });
}

asio::ip::udp::endpoint CRadiusAccountThread::endpoint() const {
  const unsigned short port = port_.load();
  // Port 0 means no socket is bound yet, so an empty endpoint is returned.
  return port == 0 ? asio::ip::udp::endpoint() : asio::ip::udp::endpoint(address_, port);
}

// ---- Start and stop ------------------------------------------------------------------

void CRadiusAccountThread::InitInstance() {
  // The timer is created first, because FailStart needs it when binding fails.
  answer_timer_ = std::make_unique<asio::steady_timer>(thread_.context());
  // An empty configured address is looked up. If none is found, the start is reported as failed
  // with serverStartResult(0, 1); success is reported at the end as (0, 0).
  if (settings_.OwnIPAddress.empty()) {
    settings_.OwnIPAddress = FindOwnIpAddress();
    if (settings_.OwnIPAddress.empty()) {
      log_.log("[ERR] Unable to get own IP");
      links_.main_window.serverStartResult(0, 1);
      thread_.requestStop();
      return;
    }
  }
  if (!InitSocket()) {
    return;
  }
  links_.main_window.serverStartResult(0, 0);
}

bool CRadiusAccountThread::InitSocket() {
  socket_ = std::make_unique<app::CUdpSocket>(thread_);
  socket_->setMessage(MsgId::DatagramReceived);
  socket_->setReceiver(
      [this](MsgId, app::Datagram&& datagram) { OnDatagram(std::move(datagram)); });
  std::error_code error;
  const auto address = asio::ip::make_address(settings_.OwnIPAddress, error);
  if (error) {
    log_.logf("[ERR] CRadiusAccountThread::InitInstance(): Create SocketError %d", error.value());
    thread_.requestStop();
    return false;
  }
  const asio::ip::udp::endpoint local(address,
                                      static_cast<unsigned short>(settings_.RadiusAccountingPort));
  auto& socket = socket_->socket();
  socket.open(local.protocol(), error);
  if (error) {
    log_.logf("[ERR] CRadiusAccountThread::InitInstance(): Create SocketError %d", error.value());
    thread_.requestStop();
    return false;
  }
  socket.set_option(asio::socket_base::reuse_address(true), error);
  if (error) {
    log_.logf("[ERR] CRadiusAccountThread::InitInstance(): SetSockOpt SocketError %d",
              error.value());
    thread_.requestStop();
    return false;
  }
  // Unlike the other socket failures, a bind failure reaches the main window through FailStart,
  // two seconds later, instead of stopping the thread at once.
  error = socket_->bind(local);
  if (error) {
    log_.logf("[ERR] CRadiusAccountThread::InitInstance(): Bind SocketError %d", error.value());
    socket_.reset();
    FailStart();
    return false;
  }
  // do_not_route is only set when broadcast succeeded, so one error check covers both.
  socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) {
    socket.set_option(asio::socket_base::do_not_route(true), error);
  }
  if (error) {
    log_.logf("[ERR] CRadiusAccountThread::InitInstance(): SetSockOpt SocketError %d",
              error.value());
    socket_->close();
    thread_.requestStop();
    return false;
  }
  // The bound endpoint is read back: with RadiusAccountingPort 0 the system picks the port, and
  // endpoint() reports that port.
  const auto bound = socket_->localEndpoint();
  address_ = bound.address();
  port_.store(bound.port());
  return true;
}

void CRadiusAccountThread::FailStart() {
  // The main window hears of the failure two seconds later; the thread then ends.
  answer_timer_->expires_after(std::chrono::seconds(2));
  // A wait cancelled by StopRoutine arrives with an error and reports nothing.
  answer_timer_->async_wait([this](const std::error_code& error) {
    if (error) {
      return;
    }
    links_.main_window.serverStartResult(0, 1);
    thread_.requestStop();
  });
}

void CRadiusAccountThread::StopRoutine() {
  if (answer_timer_) {
    answer_timer_->cancel();
  }
  if (socket_) {
    socket_->close();
  }
  // Answers still waiting for their CDR line are never sent after a stop.
  if (!pending_.empty()) {
    log_.logf("[DBG] CRadiusAccountThread: %zu answer(s) awaiting their CDR line dropped at stop",
              pending_.size());
    pending_.clear();
  }
}

// ---- Packets -------------------------------------------------------------------------

void CRadiusAccountThread::OnDatagram(app::Datagram&& datagram) {
  const auto read =
      protocols::ReadAccountingRequest(datagram.payload(), settings_.DefaultSecret.size(),
                                       static_cast<std::uint32_t>(settings_.OstraVendorId));
  // Too-short datagrams go through the per-source rate limit, unhandled types are logged at debug
  // level, and oversized ones are dropped without a line.
  if (!read) {
    switch (read.error().reason) {
      case AccountingDropReason::kTooShort:
        LogMalformed(
            datagram.sender.address().to_string(),
            db::Format("[ERR] CRadiusAccountThread: Message too short [%d]", read.error().value));
        break;
      case AccountingDropReason::kNotHandled:
        log_.logf("[DBG] CRadiusAccountThread: Message [%d] not handled", read.error().value);
        break;
      case AccountingDropReason::kOversized:
        break;
    }
    return;
  }
  const AccountingRequestView& request = *read;
  const std::string source_ip = datagram.sender.address().to_string();

  // The secret of the client from the routing tables in memory: no database on this path.
  std::string_view secret = settings_.DefaultSecret;
  const auto data = links_.routing_data.current();
  if (const auto nas_secret = data->NasSecret(source_ip)) {
    secret = *nas_secret;
  }
  // Without this check anyone who reaches the port could write call records and end calls.
  if (!protocols::VerifyAccountingRequestAuthenticator(request.packet, secret)) {
    LogMalformed(source_ip,
                 db::Format("[ERR] CRadiusAccountThread: Invalid Request Authenticator from "
                            "[%s:%u], dropped",
                            source_ip.c_str(), static_cast<unsigned>(datagram.sender.port())));
    return;
  }
  // The response is built before the branch; every status type except Stop is answered here.
  const protocols::AccountingResponse response =
      protocols::BuildAccountingResponse(request.identifier, request.request_authenticator, secret);
  if (request.status_type != protocols::kAcctStop) {
    Send(response, datagram.sender);
    return;
  }

  OnStop(request);
  // Tickets grow by one per Stop, and every deadline is now plus the same wait, so pending_ stays
  // ordered by both ticket and deadline. The front-only loops below rely on this.
  const std::uint64_t ticket = next_ticket_++;
  links_.records.postCallRecord(SCallRecord{.duration = request.session_time,
                                            .line = protocols::BuildCdrLine(request),
                                            .ticket = ticket});
  pending_.push_back(PendingAnswer{.ticket = ticket,
                                   .to = datagram.sender,
                                   .response = response,
                                   .deadline = std::chrono::steady_clock::now() + kAnswerWait});
  // The timer is armed only when the queue was empty; otherwise it already waits for an earlier
  // front deadline.
  if (pending_.size() == 1) {
    ArmAnswerTimer();
  }
}

void CRadiusAccountThread::OnStop(const AccountingRequestView& request) {
  if (!request.session_id) {
    return;
  }
  // take() holds the table lock only inside: the call state below runs without it.
  const auto call = links_.active_calls.take(protocols::SessionIdNumber(*request.session_id));
  if (!call) {
    return;
  }
  {
    const app::SafeValue session(*request.session_id);
    log_.logf(
        "[Detail] Radius Accounting 'STOP' message received for SessionId <%.*s> with cause "
        "value <%u>",
        session.size(), session.data(), request.disconnect_cause);
  }
  // The global iMNP lock guards both the switch and the client call.
  std::lock_guard lock(links_.imnp.mutex);
  if (!links_.imnp.EnableiMNPConnection || links_.imnp_client == nullptr) {
    return;
  }
  // Causes 1, 10 and 18 report Connected with the session time; any other cause reports Failed
  // with 0.
  const bool connected = WasConnected(request.disconnect_cause);
  links_.imnp_client->sendCallState(
      connected ? routing::ImnpCallState::Connected : routing::ImnpCallState::Failed,
      request.called_station_id, call->calling_number,
      static_cast<std::uint32_t>(call->imnp_request_number), call->imnp_id,
      connected ? request.session_time : 0, request.imsi);
}

// ---- Answers -------------------------------------------------------------------------

void CRadiusAccountThread::OnRecordsWritten(std::uint64_t last_ticket, bool written) {
  // Example: with tickets 4, 5 and 6 pending and last_ticket 5, tickets 4 and 5 are answered, or
  // dropped if written is false. Ticket 6 stays, and the timer moves to its deadline.
  while (!pending_.empty() && pending_.front().ticket <= last_ticket) {
    const PendingAnswer& answer = pending_.front();
    if (written) {
      Send(answer.response, answer.to);
    } else {
      log_.logf("[ERR] CRadiusAccountThread: CDR line not written, answer to [%s:%u] dropped",
                answer.to.address().to_string().c_str(), static_cast<unsigned>(answer.to.port()));
    }
    pending_.pop_front();
  }
  ArmAnswerTimer();
}

void CRadiusAccountThread::OnAnswerTimeout() {
  const auto now = std::chrono::steady_clock::now();
  // Because deadlines ascend, the loop stops at the first answer that has not expired.
  while (!pending_.empty() && pending_.front().deadline <= now) {
    const PendingAnswer& answer = pending_.front();
    log_.logf(
        "[ERR] CRadiusAccountThread: CDR line not confirmed within %lld s, answer to [%s:%u] "
        "dropped",
        static_cast<long long>(kAnswerWait.count()), answer.to.address().to_string().c_str(),
        static_cast<unsigned>(answer.to.port()));
    pending_.pop_front();
  }
  ArmAnswerTimer();
}

void CRadiusAccountThread::ArmAnswerTimer() {
  // Before InitInstance there is no timer, and with nothing pending there is nothing to wait for.
  if (pending_.empty() || !answer_timer_) {
    return;
  }
  // Setting a new expiry cancels a wait in progress; its handler sees the abort.
  answer_timer_->expires_at(pending_.front().deadline);
  answer_timer_->async_wait([this](const std::error_code& error) {
    if (!error) {
      OnAnswerTimeout();
    }
  });
}

void CRadiusAccountThread::Send(const protocols::AccountingResponse& response,
                                const asio::ip::udp::endpoint& to) {
  if (!socket_ || socket_->sendTo(response, to)) {
    Beep();
  }
}

void CRadiusAccountThread::LogMalformed(const std::string& source_ip, const std::string& line) {
  // admit decides per source address and second whether this line is written. verdict.suppressed
  // counts the lines held back, which are reported once before the next written line.
  const auto verdict = malformed_log_.admit(source_ip, links_.clock.secondsSinceEpoch());
  if (!verdict.write) {
    return;
  }
  if (verdict.suppressed != 0) {
    log_.logf(
        "[ERR] CRadiusAccountThread: %llu further line(s) about dropped datagrams from [%s] "
        "suppressed",
        static_cast<unsigned long long>(verdict.suppressed), source_ip.c_str());
  }
  log_.log(line);
}

}  // namespace cv::accounting
