#include "app/CUdpSocket.h"

#include <cinttypes>
#include <cstring>

#include "app/Log.h"

namespace cv::app {

namespace {

constexpr std::size_t kPrefixBytes = sizeof(std::uint32_t);
// Receive buffer asked for every datagram socket (bytes).
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

// The largest payload a UDP datagram can carry.
constexpr std::size_t kMaxDatagram = 65536;
// Datagrams read per readiness report before the loop gets its turn again.
constexpr int kReadsPerWakeup = 64;

}  // namespace

std::span<const std::uint8_t> Datagram::payload() const {
  const std::size_t offset = length_prefixed ? kPrefixBytes : 0;
  if (buffer.size() < offset + 1) {
    return {};
  }
  return std::span<const std::uint8_t>(buffer).subspan(offset, buffer.size() - offset - 1);
}

std::string_view Datagram::text() const {
  const auto bytes = payload();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct CUdpSocket::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& context) : io(context), socket(context) {}

  void armReceive() {
    socket.async_wait(
        asio::ip::udp::socket::wait_read,
        [self = shared_from_this()](const std::error_code& error) { self->onReceive(error); });
  }

  void onReceive(const std::error_code& error) {
    if (error == asio::error::operation_aborted || !socket.is_open()) {
      return;  // closed by its owner
    }
    if (error) {
      Log("[ERR] CUdpSocket::OnReceive pSocket[0x%" PRIxPTR "] ErrorCode:[%d]\n",
          reinterpret_cast<std::uintptr_t>(this), error.value());
      armReceive();
      return;
    }
    for (int i = 0; i < kReadsPerWakeup && socket.is_open(); ++i) {
      if (!receiveOne()) {
        break;
      }
    }
    if (socket.is_open()) {
      armReceive();
    }
  }

  // Receives one waiting datagram; false when none is waiting (or the socket failed).
  // The datagram is read into a scratch buffer of the largest UDP size and then copied
  // into a buffer of its own size: asking the socket for the size first would race with a
  // datagram that arrives between the two calls.
  bool receiveOne() {
    std::error_code error;
    asio::ip::udp::endpoint sender;
    const std::size_t received =
        socket.receive_from(asio::buffer(scratch.data(), scratch.size()), sender, 0, error);
    if (error) {
      if (error != asio::error::would_block && error != asio::error::try_again) {
        Log("[ERR] CUdpSocket::OnReceive:: Socket error while msg received: [%d]\n", error.value());
      }
      return false;
    }
    if (received == 0) {
      return true;  // an empty datagram posts nothing
    }
    const std::size_t offset = length_prefix ? kPrefixBytes : 0;
    Datagram datagram;
    datagram.length_prefixed = length_prefix;
    datagram.sender = sender;
    datagram.buffer.resize(offset + received + 1);  // zero-filled: the trailing NUL
    std::memcpy(datagram.buffer.data() + offset, scratch.data(), received);
    if (length_prefix) {
      const auto count = static_cast<std::uint32_t>(received);
      std::memcpy(datagram.buffer.data(), &count, sizeof count);
    }
    if (!receiver) {
      Log("[ERR] CUdpSocket::OnReceive() PostMessage Error\n");
      return true;
    }
    asio::post(io,
               [weak = weak_from_this(), id = message, datagram = std::move(datagram)]() mutable {
                 // A socket closed in the meantime drops what it had still queued.
                 if (auto self = weak.lock(); self && self->socket.is_open() && self->receiver) {
                   self->receiver(id, std::move(datagram));
                 }
               });
    return true;
  }

  asio::io_context& io;
  asio::ip::udp::socket socket;
  MsgId message = MsgId::DatagramReceived;
  bool length_prefix = false;
  Receiver receiver;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kMaxDatagram);
};

CUdpSocket::CUdpSocket(WorkerThread& owner) : state_(std::make_shared<State>(owner.context())) {}

CUdpSocket::~CUdpSocket() { close(); }

void CUdpSocket::setMessage(MsgId message) { state_->message = message; }

void CUdpSocket::setLengthPrefix(bool on) { state_->length_prefix = on; }

void CUdpSocket::setReceiver(Receiver receiver) { state_->receiver = std::move(receiver); }

std::error_code CUdpSocket::bind(const asio::ip::udp::endpoint& local) {
  std::error_code error;
  auto& socket = state_->socket;
  if (!socket.is_open()) {
    socket.open(local.protocol(), error);
    if (error) {
      return error;
    }
  }
  socket.non_blocking(true, error);
  if (!error) {
    socket.bind(local, error);
  }
  if (error) {
    std::error_code ignored;
    socket.close(ignored);
    return error;
  }
  // Small datagrams take about 2 KB of receive buffer each: the default buffer holds some
  // 100 of them, too few to ride out a moment of the owner off the CPU at thousands of
  // requests a second, and a lost request costs the sender its retry time. The system caps
  // the size; a smaller buffer than asked is no failure.
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
  state_->armReceive();
  return {};
}

asio::ip::udp::endpoint CUdpSocket::localEndpoint() const {
  std::error_code ignored;
  return state_->socket.local_endpoint(ignored);
}

std::error_code CUdpSocket::sendTo(std::span<const std::uint8_t> data,
                                   const asio::ip::udp::endpoint& to) {
  std::error_code error;
  state_->socket.send_to(asio::buffer(data.data(), data.size()), to, 0, error);
  return error;
}

std::error_code CUdpSocket::sendTo(std::string_view data, const asio::ip::udp::endpoint& to) {
  return sendTo(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), to);
}

void CUdpSocket::close() {
  std::error_code ignored;
  state_->socket.close(ignored);
}

asio::ip::udp::socket& CUdpSocket::socket() { return state_->socket; }

}  // namespace cv::app
