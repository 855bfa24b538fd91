#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/Messages.h"
#include "platform/WorkerThread.h"

namespace cv::app {

// One received datagram as its owner's handler gets it.
//
// buffer layout, fixed because decoders rely on it:
//   plain mode:          the datagram's bytes, then one NUL byte (n + 1 bytes);
//   length-prefixed:     a 32-bit byte count n in host byte order, the datagram's bytes,
//                        then one NUL byte (n + 5 bytes).
struct Datagram {
  std::vector<std::uint8_t> buffer;
  asio::ip::udp::endpoint sender;
  bool length_prefixed = false;

  std::span<const std::uint8_t> payload() const;
  std::string_view text() const;
};

// The datagram socket of every UDP endpoint (RADIUS authentication and accounting, SIP,
// channel information). It lives on its owner's WorkerThread loop: readiness is reported
// there, and each datagram is posted to that same loop as a message (DatagramReceived or
// the number the owner sets) for the owner's receiver, so decoding runs as a message of the
// owner, one at a time, without locks. No error closes the socket; a datagram that cannot
// be received is logged and lost (the sender's own retry brings it again).
//
// Configure (setMessage, setLengthPrefix, setReceiver), then bind; all on the owner's thread
// or before that thread starts.
class CUdpSocket {
 public:
  using Receiver = std::function<void(MsgId, Datagram&&)>;

  explicit CUdpSocket(WorkerThread& owner);
  ~CUdpSocket();

  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;

  void setMessage(MsgId message);
  void setLengthPrefix(bool on);
  void setReceiver(Receiver receiver);

  // Opens an IPv4/IPv6 socket (as the address), binds it (port 0: any free port) and starts
  // receiving.
  std::error_code bind(const asio::ip::udp::endpoint& local);
  asio::ip::udp::endpoint localEndpoint() const;

  // Sends one datagram without blocking; the error when it could not be sent.
  std::error_code sendTo(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& to);
  std::error_code sendTo(std::string_view data, const asio::ip::udp::endpoint& to);

  void close();

  // For owner-specific socket options.
  asio::ip::udp::socket& socket();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::app
