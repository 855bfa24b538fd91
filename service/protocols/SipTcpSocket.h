#pragma once

// A standard header first: Asio decides between aligned_alloc and operator new by a macro
// of the standard library, and every file must make the same choice.
#include <cstddef>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app/Log.h"
#include "service/protocols/SipStreamFramer.h"

namespace cv::protocols {

struct SipTcpLimits {
  std::size_t max_connections = 1024;      // setting SipTcpMaxConnections
  std::chrono::seconds idle_timeout{120};  // setting SipTcpIdleTimeout; 0: none
  std::size_t max_message = 64 * 1024;     // setting SipTcpMaxMessageSize (bytes)
};

class SipTcpSocket;

// Called on the owner's thread for each framed message, in arrival order. `message` is valid
// for the call only (the receiver copies it: SipMessage does).
using SipTcpReceiver = std::function<void(std::string_view message, SipTcpFrame kind,
                                          const std::shared_ptr<SipTcpSocket>& from)>;

// What a listener shares with its connections.
struct SipTcpContext {
  SipTcpLimits limits;
  app::Logger log;
  SipTcpReceiver receiver;
  // Drops a closing connection from the listener's list.
  std::function<void(SipTcpSocket&)> closed;
};

// One accepted connection. Held by shared_ptr in the listener's list; a request that arrived
// on it keeps only a std::weak_ptr, so an answer after the peer left is a logged send
// failure, never a dangling pointer. Lives on the owner's loop: every call on its thread.
class SipTcpSocket : public std::enable_shared_from_this<SipTcpSocket> {
 public:
  using Clock = std::chrono::steady_clock;

  // Made by the listener for an accepted socket; start() begins reading.
  SipTcpSocket(asio::ip::tcp::socket socket, SipTcpContext& context);
  SipTcpSocket(const SipTcpSocket&) = delete;
  SipTcpSocket& operator=(const SipTcpSocket&) = delete;

  // Sends one answer without blocking. Whatever the socket does not take now is queued;
  // queued bytes always go out before newer ones. Error when the connection is closed (or
  // fails now, which closes it).
  std::error_code send(std::string_view bytes);
  const asio::ip::tcp::endpoint& peer() const { return peer_; }
  // The peer as "ip:port".
  std::string peerText() const;
  bool isOpen() const { return context_ != nullptr; }
  // Closes the connection and drops it from the listener's list.
  void close();

  // For the listener: reading, idle time, and closing without reporting back.
  void start();
  Clock::time_point lastActivity() const { return last_activity_; }
  void detach();

 private:
  void read();
  void onRead(const std::error_code& error, std::size_t count);
  // Hands out the complete frames; false when the connection closed meanwhile.
  bool deliver();
  void write();
  void onWritten(const std::error_code& error);
  void fail(const char* operation, const std::error_code& error);

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint peer_;
  SipTcpContext* context_;  // null once closed
  SipStreamFramer framer_;
  Clock::time_point last_activity_;
  // The bytes of the write under way, and what came to be sent meanwhile. Both keep their
  // capacity, so answers in steady state allocate nothing.
  std::string writing_;
  std::string waiting_;
};

// The peer of a socket as "ip:port".
std::string SipTcpPeerText(const asio::ip::tcp::endpoint& peer);

}  // namespace cv::protocols
