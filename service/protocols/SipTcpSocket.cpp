/*
 * Carries one accepted SIP TCP connection. Reading runs as a chain: read() lets the socket fill
 * the framer's buffer, onRead() commits the bytes, and deliver() hands each complete frame to the
 * receiver before the next read is started. Answers go through send(), which writes at once where
 * it can and otherwise queues behind one async_write in progress. context_ doubles as the open
 * flag: close() and detach() clear it, and every handler that finds it null returns, so late
 * completions do nothing.
 */
#include "service/protocols/SipTcpSocket.h"

#include <exception>
#include <utility>

#include <asio/write.hpp>

namespace cv::protocols {

namespace {

// Room offered to each read; the buffer grows by reads up to the largest allowed message.
constexpr std::size_t kReadSpace = 4096;

// The peer leaving is the ordinary end of a connection, not worth a log line.
bool PeerLeft(const std::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::broken_pipe || error == asio::error::connection_aborted;
}

}  // namespace

std::string SipTcpPeerText(const asio::ip::tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

SipTcpSocket::SipTcpSocket(asio::ip::tcp::socket socket, SipTcpContext& context)
    : socket_(std::move(socket)),
      context_(&context),
      framer_(context.limits.max_message),
      last_activity_(Clock::now()) {
  std::error_code ignored;
  // The peer is kept now because it can no longer be asked for once the socket is closed.
  peer_ = socket_.remote_endpoint(ignored);
  // Answers are first tried straight away; what the socket does not take is queued.
  socket_.non_blocking(true, ignored);
}

std::string SipTcpSocket::peerText() const { return SipTcpPeerText(peer_); }

void SipTcpSocket::start() { read(); }

void SipTcpSocket::read() {
  // The read goes straight into the framer's free space; the bytes of earlier frames are no longer
  // needed, since the receiver was told to copy them.
  const auto space = framer_.prepare(kReadSpace);
  socket_.async_read_some(
      asio::buffer(space.data(), space.size()),
      [self = shared_from_this()](const std::error_code& error, std::size_t count) {
        self->onRead(error, count);
      });
}

void SipTcpSocket::onRead(const std::error_code& error, std::size_t count) {
  if (!context_) {
    return;  // closed meanwhile
  }
  if (error) {
    fail("Receive", error);
    return;
  }
  framer_.commit(count);
  last_activity_ = Clock::now();
  // The next read starts only when deliver() returns true, so at most one read is ever pending and
  // none after a close.
  if (deliver()) {
    read();
  }
}

bool SipTcpSocket::deliver() {
  // The receiver may close this connection, which drops the list's reference.
  const auto self = shared_from_this();
  for (;;) {
    const SipStreamResult result = framer_.next();
    switch (result.status) {
      case SipStreamStatus::kNeedMore:
        return true;
      case SipStreamStatus::kTooLarge:
        context_->log.logf("[ERR] SIP TCP message from %s larger than %zu bytes, connection closed",
                           peerText().c_str(), context_->limits.max_message);
        close();
        return false;
      // kStopped follows a kMissingContentLength frame that was already handed on; what comes
      // after it cannot be framed.
      case SipStreamStatus::kStopped:
        close();
        return false;
      case SipStreamStatus::kFrame:
        break;
    }
    if (context_->receiver) {
      try {
        context_->receiver(result.bytes, result.kind, self);
      } catch (const std::exception& exception) {
        if (context_) {
          context_->log.logf("[ERR] SipTcpSocket::Receive Error: %s", exception.what());
        }
      }
    }
    // The receiver may have closed the connection, for example while answering a bad request.
    if (!context_) {
      return false;
    }
  }
}

std::error_code SipTcpSocket::send(std::string_view bytes) {
  if (!context_) {
    return asio::error::not_connected;
  }
  if (bytes.empty()) {
    return {};
  }
  // While a write is under way, new bytes wait behind it, so bytes always leave in the order they
  // were sent.
  if (!writing_.empty()) {
    waiting_.append(bytes);  // behind the write under way
    return {};
  }
  std::error_code error;
  const std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  // A full socket buffer is not an error: nothing was taken, and all the bytes go to the queue.
  // Example: 1000 bytes with 600 taken leave 400 for the async write.
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error.clear();
  } else if (error) {
    fail("Send", error);
    return error;
  }
  bytes.remove_prefix(error ? 0 : sent);
  if (!bytes.empty()) {
    writing_.assign(bytes);
    write();
  }
  return {};
}

void SipTcpSocket::write() {
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](const std::error_code& error, std::size_t) {
                      self->onWritten(error);
                    });
}

void SipTcpSocket::onWritten(const std::error_code& error) {
  if (!context_) {
    return;
  }
  if (error) {
    fail("Send", error);
    return;
  }
  // Clearing and then swapping leaves waiting_ as the old, emptied writing_ buffer, so both
  // strings keep their capacity.
  writing_.clear();
  if (!waiting_.empty()) {
    writing_.swap(waiting_);
    write();
  }
}

void SipTcpSocket::fail(const char* operation, const std::error_code& error) {
  // operation_aborted comes from a close of this connection and is not logged either.
  if (!PeerLeft(error) && error != asio::error::operation_aborted) {
    context_->log.logf("[ERR] SipTcpSocket::%s Error: %s", operation, error.message().c_str());
  }
  close();
}

void SipTcpSocket::close() {
  if (!context_) {
    return;
  }
  const auto self = shared_from_this();  // the list may hold the last reference
  // context_ is cleared before the callback so that a close() reached again from inside it returns
  // at once.
  SipTcpContext* context = std::exchange(context_, nullptr);
  std::error_code ignored;
  socket_.close(ignored);
  if (context->closed) {
    context->closed(*this);
  }
}

void SipTcpSocket::detach() {
  // No closed callback: the listener clears its list itself.
  context_ = nullptr;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace cv::protocols
