/*
 * Accepts SIP TCP connections and keeps the open ones in a list inside a shared State that lives
 * on the owner's loop. open() prepares the acceptor and starts two chains. accept() re-arms itself
 * after each connection, or after a pause when accepting fails. armSweep() closes connections idle
 * for idle_timeout. Each SipTcpSocket is built over State's context, whose closed callback removes
 * it from the list, so a closing connection leaves the list through one path. close() stops both
 * chains and detaches every connection; pending handlers hold the State through shared_from_this
 * and stop once the acceptor is closed.
 */
#include "service/protocols/SipTcpListener.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

namespace cv::protocols {

namespace {

// A failed accept (no file descriptors left, say) is retried after this pause, not at once.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

// Kept by shared_ptr so that the pending accept, retry and sweep handlers can keep it alive
// through shared_from_this after the listener object is gone.
struct SipTcpListener::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, SipTcpContext shared)
      : acceptor(io), sweep_timer(io), retry_timer(io), context(std::move(shared)) {
    // Each socket's close() calls this, which takes the socket out of connections; the while loop
    // in onAccept depends on that to shrink the list.
    context.closed = [this](SipTcpSocket& socket) { forget(socket); };
  }

  // Only one accept is pending at a time: onAccept starts the next one only after handling the
  // current one.
  void accept() {
    acceptor.async_accept(
        [self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
          self->onAccept(error, std::move(socket));
        });
  }

  void onAccept(const std::error_code& error, asio::ip::tcp::socket socket) {
    // After close() the pending accept completes with an error; this check ends the chain quietly
    // instead of logging it and arming a retry.
    if (!acceptor.is_open()) {
      return;
    }
    if (error) {
      context.log.logf("[ERR] SipTcpListener::Accept Error: %s", error.message().c_str());
      retry_timer.expires_after(kAcceptRetry);
      retry_timer.async_wait([self = shared_from_this()](const std::error_code& waited) {
        if (!waited && self->acceptor.is_open()) {
          self->accept();
        }
      });
      return;
    }
    // Making room before adding keeps the list at max_connections at most; each closeLongestIdle()
    // removes one entry through the closed callback.
    while (!connections.empty() && connections.size() >= context.limits.max_connections) {
      closeLongestIdle();
    }
    // The connection gets a reference to this State's context, which it uses for its limits, log,
    // receiver and the closed callback.
    auto connection = std::make_shared<SipTcpSocket>(std::move(socket), context);
    connections.push_back(connection);
    connection->start();
    accept();
  }

  void closeLongestIdle() {
    // The earliest lastActivity is the connection silent the longest; ties go to the first one
    // found in the list.
    const auto oldest = std::ranges::min_element(
        connections, {}, [](const auto& connection) { return connection->lastActivity(); });
    const auto victim = *oldest;
    context.log.logf(
        "[DBG] SIP TCP connection limit %zu reached, closing the longest idle connection from %s",
        context.limits.max_connections, victim->peerText().c_str());
    victim->close();
  }

  // A check every quarter of the timeout (at most every second) keeps the overrun small.
  std::chrono::steady_clock::duration sweepInterval() const {
    // idle_timeout is in whole seconds, so the quarter is cut down to whole seconds: 120 s gives
    // 30 s, clamped to 1 s; 2 s gives 0 s, clamped to 10 ms.
    const std::chrono::steady_clock::duration quarter = context.limits.idle_timeout / 4;
    return std::clamp<std::chrono::steady_clock::duration>(quarter, std::chrono::milliseconds(10),
                                                           std::chrono::seconds(1));
  }

  void armSweep() {
    // A zero or negative timeout turns sweeping off.
    if (context.limits.idle_timeout <= std::chrono::seconds::zero()) {
      return;
    }
    sweep_timer.expires_after(sweepInterval());
    // The sweep re-arms itself; a cancelled timer (error set) or a closed acceptor ends the chain.
    sweep_timer.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error && self->acceptor.is_open()) {
        self->sweep();
        self->armSweep();
      }
    });
  }

  void sweep() {
    const auto now = SipTcpSocket::Clock::now();
    // Idle connections are gathered first because close() reaches forget(), which reorders and
    // shrinks connections while it is being walked.
    std::vector<std::shared_ptr<SipTcpSocket>> idle;
    for (const auto& connection : connections) {
      // A connection exactly idle_timeout old counts as idle.
      if (now - connection->lastActivity() >= context.limits.idle_timeout) {
        idle.push_back(connection);
      }
    }
    for (const auto& connection : idle) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - connection->lastActivity());
      context.log.logf("[DBG] SIP TCP connection from %s closed after %lld s idle",
                       connection->peerText().c_str(), static_cast<long long>(seconds.count()));
      connection->close();
    }
  }

  void forget(SipTcpSocket& socket) {
    const auto found = std::ranges::find_if(
        connections, [&](const auto& connection) { return connection.get() == &socket; });
    if (found != connections.end()) {
      // Swapping with the last entry and popping removes the entry in constant time; the list's
      // order does not matter, since closeLongestIdle searches all of it.
      std::swap(*found, connections.back());
      connections.pop_back();
    }
  }

  void close() {
    std::error_code ignored;
    acceptor.close(ignored);
    sweep_timer.cancel();
    retry_timer.cancel();
    for (const auto& connection : connections) {
      // detach() closes without calling back into forget(), which would change connections inside
      // this loop.
      connection->detach();
    }
    // Dropping the list's references leaves each connection alive only as long as its own pending
    // handlers hold it.
    connections.clear();
  }

  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer sweep_timer;
  asio::steady_timer retry_timer;
  SipTcpContext context;
  std::vector<std::shared_ptr<SipTcpSocket>> connections;
};

SipTcpListener::SipTcpListener(WorkerThread& owner, SipTcpLimits limits, const app::Logger& log,
                               SipTcpReceiver receiver)
    : state_(std::make_shared<State>(
          owner.context(),
          SipTcpContext{
              .limits = limits, .log = log, .receiver = std::move(receiver), .closed = {}})) {}

// Closing here stops new work; State itself may outlive the listener until its pending handlers
// have run.
SipTcpListener::~SipTcpListener() { close(); }

std::error_code SipTcpListener::open(const asio::ip::tcp::endpoint& local) {
  auto& acceptor = state_->acceptor;
  const app::Logger& log = state_->context.log;
  // Every failed step closes the acceptor, so a later open() starts again from a closed socket.
  const auto failed = [&](const char* step, const std::error_code& error) {
    log.logf("[ERR] CRadiusSrvThread::InitSipTcpSocket(): %s SocketError %d", step, error.value());
    std::error_code ignored;
    acceptor.close(ignored);
    return error;
  };
  std::error_code error;
  acceptor.open(local.protocol(), error);
  if (error) {
    return failed("Create", error);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) {
    return failed("SetSockOpt", error);
  }
  acceptor.bind(local, error);
  if (error) {
    return failed("Bind", error);
  }
  acceptor.set_option(asio::socket_base::linger(false, 0), error);
  if (error) {
    return failed("SetSockOpt", error);
  }
  // The backlog stays at one: connections are taken off the queue as soon as they arrive.
  // A listen failure means the port cannot be taken, as a failed bind does.
  acceptor.listen(1, error);
  if (error) {
    return failed("Bind", error);
  }
  // Accepting and sweeping start only once listen() has succeeded.
  state_->accept();
  state_->armSweep();
  return {};
}

asio::ip::tcp::endpoint SipTcpListener::localEndpoint() const {
  std::error_code ignored;
  // With port 0 this reports the port the system chose; on error the endpoint is left default.
  return state_->acceptor.local_endpoint(ignored);
}

void SipTcpListener::close() { state_->close(); }

// Counts connections still in the list; closed and detached ones are gone from it.
std::size_t SipTcpListener::connectionCount() const { return state_->connections.size(); }

}  // namespace cv::protocols
