/*
 * Exercises CUdpSocket on loopback: the fixture binds it to an ephemeral port, starts its owner
 * WorkerThread and sends from a plain asio client socket. Datagrams come back through the receiver
 * callback, which appends each one under a mutex, records whether it ran on the owner thread and
 * wakes waitFor. The tests check the buffer layout with and without a length prefix, that an empty
 * datagram posts nothing, and that sendTo issued on the owner thread reaches the client. open must
 * run before anything is sent, because it binds, starts the owner and opens the client.
 */
#include "app/CUdpSocket.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

struct Received {
  MsgId id;
  Datagram datagram;
  bool on_owner_thread;
};

// An owner thread with one socket on loopback, port 0, and a plain client socket.
class CUdpSocketTest : public testing::Test {
 protected:
  // Message id, prefix mode and receiver are all set before bind and start, so the very first
  // datagram already sees them. A falsy result from bind counts as success, as the assertion
  // expects.
  void open(MsgId id, bool length_prefix) {
    socket_.setMessage(id);
    socket_.setLengthPrefix(length_prefix);
    socket_.setReceiver([this](MsgId message, Datagram&& datagram) {
      std::lock_guard lock(mutex_);
      received_.push_back({message, std::move(datagram), owner_.isCurrentThread()});
      arrived_.notify_all();
    });
    ASSERT_FALSE(socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    owner_.start();
    client_.open(udp::v4());
    client_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  void TearDown() override {
    owner_.requestStop();
    owner_.join(5s);
  }

  // Waits at most five seconds and then moves out whatever has arrived, so a datagram that never
  // comes shows up as a size failure rather than a hung test.
  std::vector<Received> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 5s, [&] { return received_.size() >= count; });
    return std::move(received_);
  }

  void send(const std::string& data) {
    client_.send_to(asio::buffer(data), socket_.localEndpoint());
  }

  WorkerThread owner_{"owner"};
  CUdpSocket socket_{owner_};
  asio::io_context client_context_;
  udp::socket client_{client_context_};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
};

TEST_F(CUdpSocketTest, PlainBufferIsBytesAndNulAndEmptyDatagramPostsNothing) {
  open(MsgId::DatagramReceived, false);
  send("");
  const std::string radius(20, '\x01');
  send(radius);
  auto got = waitFor(1);
  ASSERT_EQ(got.size(), 1u);  // the empty datagram, sent first, posted nothing
  EXPECT_EQ(got[0].id, MsgId::DatagramReceived);
  EXPECT_TRUE(got[0].on_owner_thread);
  const auto& buffer = got[0].datagram.buffer;
  // The 20 payload bytes are followed by one terminating zero, which gives 21 when there is no
  // length prefix.
  ASSERT_EQ(buffer.size(), 21u);
  EXPECT_EQ(std::memcmp(buffer.data(), radius.data(), radius.size()), 0);
  EXPECT_EQ(buffer.back(), 0);
  EXPECT_EQ(got[0].datagram.text(), radius);
  EXPECT_EQ(got[0].datagram.sender, client_.local_endpoint());
}

TEST_F(CUdpSocketTest, LengthPrefixedBufferCarriesTheCount) {
  open(MsgId::SipUdpDatagram, true);
  const std::string sip(300, 'S');
  send(sip);
  send("x");
  auto got = waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, MsgId::SipUdpDatagram);
  const auto& buffer = got[0].datagram.buffer;
  // 4 bytes of count, then 300 payload bytes, then a terminating zero: 4 + 300 + 1 = 305. The
  // one-byte datagram likewise gives 4 + 1 + 1 = 6.
  ASSERT_EQ(buffer.size(), 305u);
  std::uint32_t count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(buffer.back(), 0);
  EXPECT_EQ(got[0].datagram.text(), sip);
  EXPECT_EQ(got[1].datagram.buffer.size(), 6u);
  EXPECT_EQ(got[1].datagram.text(), "x");
}

TEST_F(CUdpSocketTest, SendsToThePeer) {
  open(MsgId::DatagramReceived, false);
  std::promise<std::error_code> sent;
  // sendTo runs on the owner thread and its result comes back through the promise. The client
  // therefore reads only after the send has been issued.
  owner_.post([&] {
    sent.set_value(socket_.sendTo(std::string_view("answer"), client_.local_endpoint()));
  });
  ASSERT_FALSE(sent.get_future().get());
  char reply[16] = {};
  udp::endpoint from;
  const auto size = client_.receive_from(asio::buffer(reply), from);
  EXPECT_EQ(std::string(reply, size), "answer");
  EXPECT_EQ(from, socket_.localEndpoint());
}

}  // namespace
}  // namespace cv::app
