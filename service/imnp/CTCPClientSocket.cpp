/*
 * Wraps a non-blocking Asio TCP socket for one client connection and reports to an
 * ITcpClientSocketOwner through onConnect, onReceive and onPeerClosed. connect starts the
 * connection, a write wait reports its outcome, and a read loop then delivers data. send writes
 * directly while nothing is queued and otherwise appends to a byte queue that write waits drain.
 * Every handler keeps the object alive through shared_from_this and returns at once when close has
 * cleared owner_; open must come before setOptions and connect.
 */
#include "service/imnp/CTCPClientSocket.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/socket_base.hpp>

namespace cv::imnp {

namespace {

// Both codes mean the kernel buffer is full for now, not a failure.
bool WouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

CTCPClientSocket::CTCPClientSocket(asio::io_context& io, ITcpClientSocketOwner& owner,
                                   app::Logger log)
    : socket_(io), owner_(&owner), log_(log) {}

CTCPClientSocket::~CTCPClientSocket() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::error_code CTCPClientSocket::open(const asio::ip::tcp& protocol) {
  std::error_code error;
  socket_.open(protocol, error);
  if (!error) {
    // Non-blocking mode makes socket_.send return would_block instead of waiting, which send and
    // flush rely on.
    socket_.non_blocking(true, error);
  }
  return error;
}

std::error_code CTCPClientSocket::setOptions() {
  std::error_code error;
  socket_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) {
    // Linger on with timeout 0 makes a close drop unsent data and reset the connection instead of
    // closing gracefully.
    socket_.set_option(asio::socket_base::linger(true, 0), error);
  }
  if (!error) {
    // Queries are small lines that each wait for an answer: Nagle's algorithm would hold a
    // query back until the server acknowledges the one before.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
  }
  return error;
}

std::error_code CTCPClientSocket::connect(const asio::ip::tcp::endpoint& server) {
  peer_ = server;
  // last_activity_ starts counting from the connect attempt.
  last_activity_ = Clock::now();
  // The plain call: Asio's own connect would wait for a connect under way.
  if (::connect(socket_.native_handle(), server.data(), static_cast<socklen_t>(server.size())) ==
      0) {
    // An immediate connect starts reading and returns success without calling onConnect.
    read();
    return {};
  }
  const int code = errno;
  if (code == EINPROGRESS || code == EAGAIN || code == EINTR) {
    waitConnected();
    // in_progress tells the caller the result will come through onConnect.
    return asio::error::in_progress;
  }
  return {code, asio::error::get_system_category()};
}

void CTCPClientSocket::waitConnected() {
  socket_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](
                                                            const std::error_code& wait_error) {
    if (self->owner_ == nullptr || wait_error == asio::error::operation_aborted) {
      return;
    }
    std::error_code error = wait_error;
    if (!error) {
      int code = 0;
      socklen_t size = sizeof code;
      // A writable socket only says the connect finished; SO_ERROR holds whether it succeeded, and
      // a failing getsockopt reports its own errno instead.
      if (::getsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) {
        code = errno;
      }
      error.assign(code, asio::error::get_system_category());
    }
    self->last_activity_ = Clock::now();
    if (!error) {
      // Reading is armed before the owner hears of the connection.
      self->read();
    }
    self->owner_->onConnect(error);
  });
}

void CTCPClientSocket::read() {
  socket_.async_read_some(
      asio::buffer(read_buffer_),
      [self = shared_from_this()](const std::error_code& error, std::size_t count) {
        self->onRead(error, count);
      });
}

void CTCPClientSocket::onRead(const std::error_code& error, std::size_t count) {
  if (owner_ == nullptr || error == asio::error::operation_aborted) {
    return;
  }
  if (error) {
    // A TCP read error leaves nothing to read on this connection: it ends like a close.
    if (error != asio::error::eof) {
      // End of file reaches the owner only as onPeerClosed; other errors come first as an empty
      // receive carrying the error.
      owner_->onReceive({}, error);
    }
    // The owner may close the socket inside its callback, which clears owner_, so it is checked
    // again.
    if (owner_ != nullptr) {
      owner_->onPeerClosed();
    }
    return;
  }
  last_activity_ = Clock::now();
  owner_->onReceive(std::string_view(read_buffer_.data(), count), {});
  // Reading continues only if the owner did not close the socket while handling the data.
  if (owner_ != nullptr) {
    read();
  }
}

std::error_code CTCPClientSocket::send(std::string_view bytes) {
  if (owner_ == nullptr) {
    return asio::error::not_connected;
  }
  last_activity_ = Clock::now();
  // Bytes still queued are flushed first so new bytes never overtake them.
  if (queuedBytes() > 0) {
    if (const auto error = flush(false)) {
      return error;
    }
  }
  if (queuedBytes() == 0) {
    std::error_code error;
    const std::size_t sent = socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, error);
    if (error && !WouldBlock(error)) {
      log_.logf("ClientSocket SEND SocketError[%d]", error.value());
      return error;
    }
    // On would_block the send count is ignored and the whole record is queued; a partial send
    // queues only the rest.
    bytes.remove_prefix(error ? 0 : sent);
    if (bytes.empty()) {
      return {};
    }
    // Once when a backlog starts, not for every record that joins it.
    log_.log("[DBG] ClientSocket SEND WSAEWOULDBLOCK occurred");
  }
  // Also reached when the backlog could not be fully flushed: the new bytes join its end.
  queue_.append(bytes);
  waitWritable();
  return {};
}

std::error_code CTCPClientSocket::flush(bool on_write_event) {
  while (queuedBytes() > 0) {
    std::error_code error;
    const std::size_t sent =
        socket_.send(asio::buffer(queue_.data() + queue_sent_, queuedBytes()), 0, error);
    // A full buffer ends the loop, keeping the rest for the next write wait.
    if (WouldBlock(error)) {
      break;
    }
    if (error) {
      if (on_write_event) {
        log_.logf("[ERR] CTCPClientSocket ON_SEND SocketError[%d]", error.value());
      } else {
        log_.logf("[ERR] ClientSocket SEND SocketError[%d]", error.value());
      }
      // On a hard error the whole backlog is dropped and the error returned.
      queue_.clear();
      queue_sent_ = 0;
      return error;
    }
    queue_sent_ += sent;
  }
  if (queuedBytes() == 0) {
    queue_.clear();
    queue_sent_ = 0;
  } else if (queue_sent_ > queue_.size() / 2) {
    queue_.erase(0, queue_sent_);  // keeps the queue's memory in step with what waits
    queue_sent_ = 0;
  }
  return {};
}

void CTCPClientSocket::waitWritable() {
  // At most one write wait is pending; the handler clears the flag first so that it can arm the
  // next one.
  if (write_wait_armed_) {
    return;
  }
  write_wait_armed_ = true;
  socket_.async_wait(
      asio::ip::tcp::socket::wait_write, [self = shared_from_this()](const std::error_code& error) {
        self->write_wait_armed_ = false;
        if (self->owner_ == nullptr || error == asio::error::operation_aborted) {
          return;
        }
        // A failed wait is logged and not re-armed; the queue stays as it is.
        if (error) {
          self->log_.logf("[ERR] CTCPClientSocket ON_SEND SocketError[%d]", error.value());
          return;
        }
        self->last_activity_ = Clock::now();
        // Another wait is armed only while flushing succeeds and bytes remain.
        if (!self->flush(true) && self->queuedBytes() > 0) {
          self->waitWritable();
        }
      });
}

void CTCPClientSocket::shutdownSend() {
  std::error_code ignored;
  // Only the sending side is shut, so answers can still be read.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void CTCPClientSocket::close() {
  // owner_ is cleared first so handlers aborted by the close, or already queued, return without
  // calling the owner; the close cancels pending operations with operation_aborted.
  owner_ = nullptr;
  queue_.clear();
  queue_sent_ = 0;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace cv::imnp
