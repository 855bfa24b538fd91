#pragma once

// A standard header first: Asio decides between aligned_alloc and operator new by a macro
// of the standard library, and every file must make the same choice.
#include <cstddef>

#include <asio/ip/tcp.hpp>

#include <memory>
#include <system_error>

#include "app/Log.h"
#include "platform/WorkerThread.h"
#include "service/protocols/SipTcpSocket.h"

namespace cv::protocols {

// The SIP TCP listener and its connections, on the owner's WorkerThread loop. Each
// connection's stream is cut into messages by Content-Length and handed to the receiver.
// The list is held to the limits: at most max_connections (a new connection at the limit
// closes the one idle the longest), none silent for longer than idle_timeout, no message
// larger than max_message.
//
// Every call on the owner's thread, or while its loop does not run.
class SipTcpListener {
 public:
  SipTcpListener(WorkerThread& owner, SipTcpLimits limits, const app::Logger& log,
                 SipTcpReceiver receiver);
  ~SipTcpListener();  // closes the listener and every connection

  SipTcpListener(const SipTcpListener&) = delete;
  SipTcpListener& operator=(const SipTcpListener&) = delete;

  // Stream socket, SO_REUSEADDR on, bind (port 0: any free port), SO_LINGER off, listen,
  // then accepting. A failed step is logged, the socket closed and the error returned.
  std::error_code open(const asio::ip::tcp::endpoint& local);
  asio::ip::tcp::endpoint localEndpoint() const;
  void close();
  std::size_t connectionCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::protocols
