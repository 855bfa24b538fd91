#pragma once

// A standard header first: Asio decides between aligned_alloc and operator new by a macro
// of the standard library, and every file must make the same choice.
#include <cstddef>

#include <asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app/Log.h"

namespace cv::imnp {

// What the socket reports to the thread that owns it, on that thread's loop, while the
// socket is open.
class ITcpClientSocketOwner {
 public:
  virtual ~ITcpClientSocketOwner() = default;
  // The connect event: the outcome of a connect that was under way.
  virtual void onConnect(const std::error_code& error) = 0;
  // Bytes read (error empty), or a read error (bytes empty); the view is valid for the call.
  virtual void onReceive(std::string_view bytes, const std::error_code& error) = 0;
  // The close event: the server ended the connection (or it broke).
  virtual void onPeerClosed() = 0;
};

// The client socket of one iMNP connection. Lives on its owner's loop: every call on that
// thread. Held by shared_ptr so that a handler still under way finds it after its owner
// dropped it; once closed it reports nothing more.
//
// Sends never block: whatever the network does not take now waits in the send queue and
// goes out on the write event, and queued bytes always go out before newer ones.
class CTCPClientSocket : public std::enable_shared_from_this<CTCPClientSocket> {
 public:
  using Clock = std::chrono::steady_clock;

  CTCPClientSocket(asio::io_context& io, ITcpClientSocketOwner& owner, app::Logger log);
  ~CTCPClientSocket();
  CTCPClientSocket(const CTCPClientSocket&) = delete;
  CTCPClientSocket& operator=(const CTCPClientSocket&) = delete;

  // A non-blocking stream socket for the server's address family.
  std::error_code open(const asio::ip::tcp& protocol);
  // SO_REUSEADDR on, SO_LINGER on with time 0 (a close resets instead of lingering).
  std::error_code setOptions();
  // Empty: connected at once (reading has begun); asio::error::in_progress: the connect
  // event follows; anything else: the connect failed.
  std::error_code connect(const asio::ip::tcp::endpoint& server);

  // Sends or queues the bytes. An error means the bytes are lost.
  std::error_code send(std::string_view bytes);
  std::size_t queuedBytes() const { return queue_.size() - queue_sent_; }

  // No more sending (the server sees the end of the stream).
  void shutdownSend();
  // Closes the socket; no further reports reach the owner.
  void close();

  const asio::ip::tcp::endpoint& peer() const { return peer_; }
  // Set on connect, receive and send.
  Clock::time_point lastActivity() const { return last_activity_; }

 private:
  void waitConnected();
  void read();
  void onRead(const std::error_code& error, std::size_t count);
  // Sends what waits in the queue as far as the network takes it now.
  std::error_code flush(bool on_write_event);
  void waitWritable();

  asio::ip::tcp::socket socket_;
  ITcpClientSocketOwner* owner_;  // null once closed
  app::Logger log_;
  asio::ip::tcp::endpoint peer_;
  Clock::time_point last_activity_ = Clock::now();
  std::array<char, 4096> read_buffer_{};
  // The send queue: bytes from queue_sent_ on still have to go out.
  std::string queue_;
  std::size_t queue_sent_ = 0;
  bool write_wait_armed_ = false;
};

}  // namespace cv::imnp
