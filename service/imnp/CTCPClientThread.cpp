#include "service/imnp/CTCPClientThread.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "service/imnp/CTCPClientSocket.h"
#include "service/imnp/ImnpReason.h"

namespace cv::imnp {

namespace {

constexpr std::chrono::seconds kStopLimit{10};

}  // namespace

// Everything the loop touches. Handlers hold it by shared_ptr, so a thread that outlives
// its CTCPClientThread (it did not end in time) still finds its state.
struct CTCPClientThread::Core final : ITcpClientSocketOwner {
  Core(asio::io_context& context, std::uint16_t imnp_id, SImnpThreadEvents thread_events,
       app::Logger logger)
      : io(context), id(imnp_id), events(std::move(thread_events)), log(logger) {}

  ~Core() override { dropSocket(); }

  // ---- On the thread ----------------------------------------------------------------
  void connect(SImnpServerAddress address) {
    server = std::move(address);
    if (socket) {
      return;
    }
    if (server.port == 0) {
      log.log("[ERR] No Port");
      report(kImnpReasonNoPort);
      return;
    }
    if (server.ip.empty()) {
      log.log("[ERR] No IP-Addr");
      report(kImnpReasonNoAddress);
      return;
    }
    std::error_code error;
    const auto address_value = asio::ip::make_address(server.ip, error);
    if (error) {
      connectFailed(std::error_code(EINVAL, asio::error::get_system_category()));
      return;
    }
    const asio::ip::tcp::endpoint endpoint(address_value, server.port);
    try {
      socket = std::make_shared<CTCPClientSocket>(io, *this, log);
    } catch (const std::exception&) {
      log.log("[ERR] Cannot create socket");
      report(kImnpReasonNoSocket);
      return;
    }
    if ((error = socket->open(endpoint.protocol()))) {
      log.logf("[ERR] Create SocketError %d", error.value());
      dropSocket();
      return;
    }
    if ((error = socket->setOptions())) {
      log.logf("[ERR] SetSockOpt SocketError %d\n", error.value());
      dropSocket();
      return;
    }
    lines = ImnpLineBuffer();  // nothing of an earlier connection joins the new one
    error = socket->connect(endpoint);
    if (!error) {
      onConnect(error);
    } else if (error != asio::error::in_progress) {
      connectFailed(error);
    }
  }

  void connectFailed(const std::error_code& error) {
    log.logf("[ERR] Connect SocketError %d\n", error.value());
    log.logf("[ERR] Connection to %s failed\n", server.ip.c_str());
    report(ImnpSocketErrorReason(error));
  }

  void sendOne() {
    SMessage message;
    {
      std::lock_guard lock(queue_mutex);
      // While the connect is under way the records wait for it: a new connection (the
      // first query after a dropped one starts it) would otherwise fail its first query.
      if (queue.empty() || (socket && !connected)) {
        return;
      }
      message = std::move(queue.front());
      queue.pop_front();
    }
    if (!socket || !connected) {
      log.log("[ERR] ********** CTCPClientThread::MESSAGE NOT SENT Connection broken.");
      requestFailed(message);
      return;
    }
    if (const auto error = socket->send(message.data)) {
      log.logf("[ERR] **********CTCPClientThread::SOCKET ERROR: %d", error.value());
      requestFailed(message);
    }
  }

  // Sends what waited for the connect, in order.
  void sendWaiting() {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(queue_mutex);
      waiting = queue.size();
    }
    while (waiting-- > 0) {
      sendOne();
    }
  }

  // The connection is gone (or never came): what still waits cannot go out.
  void failWaiting() {
    std::deque<SMessage> waiting;
    {
      std::lock_guard lock(queue_mutex);
      waiting.swap(queue);
    }
    for (const SMessage& message : waiting) {
      log.log("[ERR] ********** CTCPClientThread::MESSAGE NOT SENT Connection broken.");
      requestFailed(message);
    }
  }

  // A query that cannot go out reaches the routing thread, so its request does not wait for
  // an answer that cannot come. Call states are only logged.
  void requestFailed(const SMessage& message) {
    if (message.is_query && events.request_failed) {
      events.request_failed(std::to_string(message.request_number));
    }
  }

  // Stop and disconnect: the server sees the end of the stream before the close.
  void finish() {
    ended.store(true);
    if (socket && connected) {
      socket->shutdownSend();
    }
    dropSocket();
    failWaiting();
    if (events.disconnected) {
      events.disconnected(kImnpReasonNormal);
    }
  }

  // Closes and drops the socket (if any) and tells the main window why.
  void report(std::uint32_t reason) {
    dropSocket();
    failWaiting();
    if (events.disconnected) {
      events.disconnected(reason);
    }
  }

  void dropSocket() {
    connected = false;
    if (socket) {
      socket->close();
      socket.reset();
    }
  }

  // ---- Socket events ----------------------------------------------------------------
  void onConnect(const std::error_code& error) override {
    if (error) {
      log.logf("Connection to %s failed Error[%d]\n", server.ip.c_str(), error.value());
      report(ImnpSocketErrorReason(error));
      return;
    }
    connected = true;
    if (events.connected) {
      events.connected();
    }
    log.logf("Successfully connected to %s\n", server.ip.c_str());
    sendWaiting();
  }

  void onReceive(std::string_view bytes, const std::error_code& error) override {
    if (error) {
      const auto& peer = socket->peer();
      log.logf("[ERR] %s:%u:: Socket error while msg received: [%d]",
               peer.address().to_string().c_str(), static_cast<unsigned>(peer.port()),
               error.value());
      return;
    }
    if ((app::LogMask() & app::kLogDetailBit) != 0) {
      const app::SafeValue raw(bytes);
      log.logf("[Detail] Raw response from iMNP: %.*s", raw.size(), raw.data());
    }
    const bool kept = lines.append(bytes, [this](std::string_view line) {
      if (events.answer) {
        events.answer(std::string(line));
      }
    });
    if (!kept) {
      log.logf("[ERR] iMNP <%u>: line without line feed longer than %zu bytes dropped",
               static_cast<unsigned>(id), ImnpLineBuffer::kMaxRemainder);
    }
  }

  void onPeerClosed() override {
    const auto peer = socket->peer();
    log.logf("[ERR] %s : %u - iMNP Disconnected\n", peer.address().to_string().c_str(),
             static_cast<unsigned>(peer.port()));
    connected = false;
    if (events.connection_lost) {
      events.connection_lost(server.ip);
    }
    report(kImnpReasonServerClosed);
  }

  asio::io_context& io;
  const std::uint16_t id;
  const SImnpThreadEvents events;
  const app::Logger log;
  SImnpServerAddress server;
  std::shared_ptr<CTCPClientSocket> socket;
  bool connected = false;
  ImnpLineBuffer lines;
  std::atomic<bool> ended{false};

  // ---- Shared with the callers ------------------------------------------------------
  std::mutex queue_mutex;
  std::deque<SMessage> queue;  // guarded by queue_mutex
};

CTCPClientThread::CTCPClientThread(std::uint16_t id, SImnpThreadEvents events, app::Logger log)
    : id_(id),
      thread_("iMNP " + std::to_string(id)),
      core_(std::make_shared<Core>(thread_.context(), id, std::move(events), log)) {}

CTCPClientThread::~CTCPClientThread() {
  if (thread_.started() && !ended()) {
    postStop();
  }
  join(kStopLimit);
}

void CTCPClientThread::start() { thread_.start(); }

void CTCPClientThread::postConnect(SImnpServerAddress server) {
  thread_.post(
      [core = core_, server = std::move(server)]() mutable { core->connect(std::move(server)); });
}

void CTCPClientThread::queueMessage(SMessage message) {
  {
    std::lock_guard lock(core_->queue_mutex);
    core_->queue.push_back(std::move(message));
  }
  thread_.post([core = core_] { core->sendOne(); });
}

void CTCPClientThread::postDisconnect() {
  thread_.requestStop([core = core_] { core->finish(); });
}

void CTCPClientThread::postStop() {
  thread_.requestStop([core = core_] { core->finish(); });
}

bool CTCPClientThread::ended() const { return core_->ended.load(); }

bool CTCPClientThread::join(std::chrono::milliseconds limit) { return thread_.join(limit); }

}  // namespace cv::imnp
