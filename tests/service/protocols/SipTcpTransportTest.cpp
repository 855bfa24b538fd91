/*
 * Drives the SIP-over-TCP listener end to end. A fixture binds a listener to a free loopback port
 * and runs it on a worker thread. It then connects plain blocking client sockets from the test
 * thread. Every frame the listener reports reaches onFrame, which may answer it through answer_ on
 * the owner thread and then records it in received_ under mutex_, waking waitFor. Listener and
 * socket state is only queried on the owner thread through onOwner, and log lines are searched in
 * the fixture's own queue by logged. open must run before connect, and TearDown stops the owner
 * before the listener is destroyed.
 */
#include <poll.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "service/protocols/SipTcpListener.h"

namespace cv::protocols {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// One frame as onFrame saw it: its kind, a copy of its bytes, and the shared pointer to its
// connection, which keeps the socket alive so a test can query or answer it later.
struct Received {
  SipTcpFrame kind;
  std::string message;
  std::shared_ptr<SipTcpSocket> from;
};

// Builds a complete INVITE whose Content-Length equals the body size, so framing by that header
// yields exactly this string; an empty body gives "Content-Length: 0" and ends at the blank line.
std::string Invite(std::string_view call_id, std::string_view body = "") {
  return "INVITE sip:4711@gw SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.9\r\nCall-ID: " +
         std::string(call_id) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// True when the server ends the connection (end of file or reset) within a few seconds.
bool ServerClosed(tcp::socket& client) {
  // A close or a reset also makes the socket readable, so waiting for POLLIN up to 5000 ms covers
  // both; a timeout or a poll error counts as still open.
  pollfd waiting{.fd = client.native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&waiting, 1, 5000) != 1) {
    return false;
  }
  char byte = 0;
  std::error_code error;
  // Reads one byte; real data or any other error makes the result false, and only end of file or a
  // reset count as closed.
  client.read_some(asio::buffer(&byte, 1), error);
  return error == asio::error::eof || error == asio::error::connection_reset;
}

// A listener on loopback, port 0, owned by a worker thread, with its own log queue; clients
// are plain blocking sockets.
class SipTcpTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log mask is process-wide, so it is saved here and restored in TearDown to keep one
    // test's mask out of the next.
    previous_mask_ = app::LogMask();
    app::SetLogMask(app::kDefaultLogMask);
    // The wakeup callback does nothing because logged polls the queue with takeAll instead of
    // reacting to notifications.
    log_queue_.attach([] {});
  }

  void TearDown() override {
    // The worker is stopped and joined, for at most 5 s, before the listener is destroyed, so no
    // handler runs on a listener that is going away.
    owner_.requestStop();
    owner_.join(5s);
    listener_.reset();
    // Releases the fixture's shared socket pointers only after the listener is gone.
    received_.clear();
    std::vector<app::LogEntry> rest;
    // Detaching hands back the entries still queued; they are collected into a vector that is then
    // discarded.
    log_queue_.detach(rest);
    app::SetLogMask(previous_mask_);
  }

  // Wires the listener's logger to this fixture's queue and its receiver to onFrame. Binding
  // happens before the owner thread starts, so open and localEndpoint can run on the test thread
  // without racing the worker.
  void open(SipTcpLimits limits = {}) {
    listener_ = std::make_unique<SipTcpListener>(
        owner_, limits, app::Logger(log_queue_),
        [this](std::string_view message, SipTcpFrame kind,
               const std::shared_ptr<SipTcpSocket>& from) { onFrame(message, kind, from); });
    // open returns an error code, so false means success; port 0 lets the system choose a free
    // port, which is read back into local_.
    ASSERT_FALSE(listener_->open(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    local_ = listener_->localEndpoint();
    owner_.start();
  }

  // Runs on the owner thread for each frame. answer_ is called before the frame is recorded, so by
  // the time waitFor returns a frame, its answer has already been handed to send.
  void onFrame(std::string_view message, SipTcpFrame kind,
               const std::shared_ptr<SipTcpSocket>& from) {
    if (answer_) {
      answer_(kind, *from);
    }
    // The notification is sent with the lock held, so waitFor's predicate sees the new size as
    // soon as it wakes.
    std::lock_guard lock(mutex_);
    received_.push_back({kind, std::string(message), from});
    arrived_.notify_all();
  }

  tcp::socket connect() {
    // The io_context is never run; the client only uses synchronous calls, which do not need it.
    tcp::socket client(client_context_);
    client.connect(local_);
    // Nagle is turned off so that each small write leaves as soon as it is made, for example each
    // single byte in the byte-by-byte case.
    client.set_option(tcp::no_delay(true));
    return client;
  }

  // Runs f on the owner's thread and returns its result.
  template <class F>
  auto onOwner(F f) {
    // The task carries f's result, or its exception, back through the future. The posted lambda
    // holds task by reference, which stays valid because result.get() blocks until the owner has
    // run it.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    owner_.post([&task] { task(); });
    return result.get();
  }

  // Asks the owner thread for connectionCount every 10 ms, up to 500 times (about 5 s), and
  // succeeds only on an exact match with count.
  bool waitForConnections(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (onOwner([&] { return listener_->connectionCount(); }) == count) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The frames received so far, once there are at least `count` (or after a few seconds).
  std::vector<Received> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // After the 5 s timeout it returns whatever has arrived, so callers assert on the size. It
    // returns a copy so the caller can read it without holding the lock.
    arrived_.wait_for(lock, 5s, [&] { return received_.size() >= count; });
    return received_;
  }

  std::size_t receivedCount() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

  void clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

  // Moves newly taken log entries into lines_ and searches every line seen so far, so a line
  // fetched by an earlier call still matches. It retries every 10 ms for about 5 s.
  bool logged(std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      std::vector<app::LogEntry> entries;
      log_queue_.takeAll(entries);
      for (auto& entry : entries) {
        lines_.push_back(std::move(entry.line));
      }
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string peerOf(const tcp::socket& client) {
    return "127.0.0.1:" + std::to_string(client.local_endpoint().port());
  }

  // The worker thread on which the listener, its sockets and onFrame run.
  WorkerThread owner_{"sip-tcp"};
  // Answers a frame as the routing thread would, on the owner's thread.
  std::function<void(SipTcpFrame, SipTcpSocket&)> answer_;
  std::unique_ptr<SipTcpListener> listener_;
  tcp::endpoint local_;
  asio::io_context client_context_;
  app::LogQueue log_queue_;
  std::vector<std::string> lines_;
  int previous_mask_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Filled on the owner thread and read on the test thread, always under mutex_.
  std::vector<Received> received_;
};

// Checks framing across write boundaries. Each case uses a new connection and must produce exactly
// the expected frames, in order, all naming that connection as their source.
TEST_F(SipTcpTransportTest, DeliversEachMessageOfTheStreamOnce) {
  open();
  const std::string body = "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::pair<SipTcpFrame, std::string>> expected;
  };
  std::vector<std::string> bytes_one_by_one;
  // Writes one byte at a time, so the server sees the message split at every possible position.
  for (const char byte : Invite("bytes")) {
    bytes_one_by_one.emplace_back(1, byte);
  }
  // In the body case the header block is 92 bytes and the body 30, so the cut at 110 sends the
  // headers plus 18 body bytes first, and the listener must wait for the last 12. In the
  // keep-alive case, the lone CRLF that starts the second write is reported as a keep-alive of its
  // own, before the INVITE.
  const std::vector<Case> cases = {
      {"two INVITEs in one write",
       {Invite("one") + Invite("two")},
       {{SipTcpFrame::kMessage, Invite("one")}, {SipTcpFrame::kMessage, Invite("two")}}},
      {"an INVITE byte by byte", bytes_one_by_one, {{SipTcpFrame::kMessage, Invite("bytes")}}},
      {"a body after the headers, in two writes",
       {Invite("body", body).substr(0, 110), Invite("body", body).substr(110)},
       {{SipTcpFrame::kMessage, Invite("body", body)}}},
      {"keep-alives",
       {"\r\n\r\n", "\r\n" + Invite("after")},
       {{SipTcpFrame::kKeepAlive, "\r\n\r\n"},
        {SipTcpFrame::kKeepAlive, "\r\n"},
        {SipTcpFrame::kMessage, Invite("after")}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    clearReceived();
    tcp::socket client = connect();
    for (const std::string& piece : test.writes) {
      asio::write(client, asio::buffer(piece));
      // Single-write cases need no pause; in the byte-by-byte case the pause adds roughly a
      // millisecond per byte.
      if (test.writes.size() > 1) {
        std::this_thread::sleep_for(1ms);  // separate reads on the server
      }
    }
    const auto got = waitFor(test.expected.size());
    ASSERT_EQ(got.size(), test.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, test.expected[i].first) << i;
      EXPECT_EQ(got[i].message, test.expected[i].second) << i;
      // The server-side peer of every frame must equal the client's local endpoint.
      EXPECT_EQ(got[i].from->peer(), client.local_endpoint());
    }
    // Well-framed input leaves the connection open; isOpen is asked on the owner thread, where the
    // socket lives.
    EXPECT_TRUE(onOwner([&] { return got.front().from->isOpen(); }));
  }
}

// The OPTIONS request has no Content-Length, so the listener reports only its header block as
// kMissingContentLength. The bytes after it, "body" and a further INVITE, are never delivered. The
// 8 MiB answer must arrive in full before the server closes the connection.
TEST_F(SipTcpTransportTest, MessageWithoutContentLengthIsAnsweredAndEndsTheConnection) {
  // An answer larger than the socket takes at once: the connection ends after all of it.
  const std::string answer = "SIP/2.0 400 Bad Request\r\n" + std::string(8 << 20, 'x');
  // Runs on the owner thread inside onFrame; an empty error code from send means the answer was
  // accepted for sending.
  answer_ = [&](SipTcpFrame kind, SipTcpSocket& from) {
    if (kind == SipTcpFrame::kMissingContentLength) {
      EXPECT_FALSE(from.send(answer));
    }
  };
  open();
  tcp::socket client = connect();
  const std::string headers = "OPTIONS sip:gw SIP/2.0\r\nVia: SIP/2.0/TCP h\r\nCall-ID: c\r\n\r\n";
  asio::write(client, asio::buffer(headers + "body" + Invite("lost")));
  const auto got = waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, SipTcpFrame::kMissingContentLength);
  EXPECT_EQ(got[0].message, headers);
  // The client waits before it starts reading, so the server's send meets full socket buffers and
  // has to finish later.
  std::this_thread::sleep_for(100ms);
  std::string arrived(answer.size(), '\0');
  asio::read(client, asio::buffer(arrived));
  // EXPECT_TRUE on a comparison keeps gtest from printing megabytes of text when the check fails.
  EXPECT_TRUE(arrived == answer);
  EXPECT_TRUE(ServerClosed(client));
  EXPECT_TRUE(waitForConnections(0));
  // Still exactly one frame, so nothing after the message without Content-Length was parsed.
  EXPECT_EQ(receivedCount(), 1u);
}

// Limits messages to 512 bytes. The first case never ends its header block and sends more than 600
// bytes. The second declares a 500-byte body after 45 header bytes, 545 in all, but never sends
// the body, so the connection must close on the declared length alone.
TEST_F(SipTcpTransportTest, TooLargeMessageEndsTheConnectionWithALogLine) {
  open({.max_message = 512});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"header block without end", "INVITE sip:x SIP/2.0\r\nVia: " + std::string(600, 'v')},
      {"body beyond the limit", "INVITE sip:x SIP/2.0\r\nContent-Length: 500\r\n\r\n"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    tcp::socket client = connect();
    asio::write(client, asio::buffer(bytes));
    EXPECT_TRUE(ServerClosed(client));
    // peerOf reads the port from the client socket, which is still open on this side.
    EXPECT_TRUE(logged("[ERR] SIP TCP message from " + peerOf(client) +
                       " larger than 512 bytes, connection closed"));
  }
  EXPECT_TRUE(waitForConnections(0));
  // Neither oversized case produced a frame.
  EXPECT_EQ(receivedCount(), 0u);
}

// Sets a 1 s idle timeout. The active connection sends a keep-alive every 200 ms for eight rounds,
// about 1.6 s, longer than the timeout, while the idle one sends nothing.
TEST_F(SipTcpTransportTest, IdleConnectionIsClosedAndAnActiveOneStays) {
  open({.idle_timeout = 1s});
  tcp::socket idle = connect();
  tcp::socket active = connect();
  ASSERT_TRUE(waitForConnections(2));
  // Keep-alives more often than the timeout keep the second connection.
  for (int i = 0; i < 8; ++i) {
    asio::write(active, asio::buffer("\r\n\r\n", 4));
    std::this_thread::sleep_for(200ms);
  }
  // ServerClosed waits up to 5 s, well past the 1 s timeout.
  EXPECT_TRUE(ServerClosed(idle));
  // Matches only the start of the line; the duration that follows "closed after " is not checked.
  EXPECT_TRUE(logged("[DBG] SIP TCP connection from " + peerOf(idle) + " closed after "));
  EXPECT_EQ(onOwner([&] { return listener_->connectionCount(); }), 1u);
  asio::write(active, asio::buffer(Invite("still")));
  // Eight keep-alives, each in its own write, plus the INVITE make nine frames, all from the
  // active connection.
  const auto got = waitFor(9);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got.back().message, Invite("still"));
}

// With a limit of two connections, a third connect forces the listener to close one. It must
// choose the connection idle longest, not the oldest.
TEST_F(SipTcpTransportTest, ConnectionOverTheLimitClosesTheLongestIdle) {
  open({.max_connections = 2});
  tcp::socket first = connect();
  ASSERT_TRUE(waitForConnections(1));
  tcp::socket second = connect();
  ASSERT_TRUE(waitForConnections(2));
  // The first connection is older but was active last.
  std::this_thread::sleep_for(10ms);
  asio::write(first, asio::buffer("\r\n\r\n", 4));
  // Waiting for the frame ensures the listener has recorded the activity before the third
  // connection arrives.
  ASSERT_EQ(waitFor(1).size(), 1u);
  tcp::socket third = connect();
  EXPECT_TRUE(ServerClosed(second));
  EXPECT_TRUE(
      logged("[DBG] SIP TCP connection limit 2 reached, closing the longest idle "
             "connection from " +
             peerOf(second)));
  // After the eviction the count is back at two: the first and third connections.
  EXPECT_TRUE(waitForConnections(2));
  asio::write(first, asio::buffer(Invite("first")));
  asio::write(third, asio::buffer(Invite("third")));
  const auto got = waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  // got[0] is the first connection's keep-alive. The two INVITEs come from different connections
  // and may be reported in either order, so their peers are compared as sets.
  EXPECT_EQ((std::set{got[1].from->peer(), got[2].from->peer()}),
            (std::set{first.local_endpoint(), third.local_endpoint()}));
}

// Holds the request's socket only weakly, as a pending request would. Answering after the peer
// reset must give an error both before and after the listener drops the connection, and the socket
// must then be destroyed.
TEST_F(SipTcpTransportTest, AnswerAfterThePeerLeftIsAnError) {
  open();
  tcp::socket client = connect();
  asio::write(client, asio::buffer(Invite("gone")));
  std::weak_ptr<SipTcpSocket> request_socket;  // as a request holds it
  {
    const auto got = waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    request_socket = got[0].from;
  }
  // Clearing received_ drops the fixture's strong pointers, so only the listener still keeps the
  // socket alive.
  clearReceived();
  // Returns send's error, or not_connected once the socket is gone; a set error_code converts to
  // true in the checks below.
  const auto answer = [&] {
    const auto socket = request_socket.lock();
    return socket ? socket->send("SIP/2.0 302 Moved Temporarily\r\nContent-Length: 0\r\n\r\n")
                  : std::make_error_code(std::errc::not_connected);
  };
  // A reset: the server's send fails at once, or finds the connection closed already.
  client.set_option(asio::socket_base::linger(true, 0));
  // Linger is on with a zero timeout, so this close resets the connection instead of ending the
  // stream normally.
  client.close();
  // This first answer may run before the listener has noticed the reset.
  EXPECT_TRUE(onOwner(answer));
  EXPECT_TRUE(waitForConnections(0));
  // By now the listener has dropped the connection, so the weak pointer may be expired and the
  // answer gives not_connected.
  EXPECT_TRUE(onOwner(answer));
  // The listener held the last strong reference, so dropping the connection destroyed the socket.
  EXPECT_TRUE(onOwner([&] { return request_socket.expired(); }));
}

// Sends a 4 MiB answer and then a short one, back to back on the owner thread, to a client that
// reads slowly in 256 KiB chunks. Both sends must succeed at once, and the bytes must arrive whole
// and in order.
TEST_F(SipTcpTransportTest, LargeAnswerToASlowReaderArrivesWholeAndInOrder) {
  open();
  tcp::socket client = connect();
  asio::write(client, asio::buffer(Invite("big")));
  const auto got = waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const auto connection = got[0].from;
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // Letters whose pattern shifts every 4093 bytes, so a dropped, duplicated or reordered chunk
    // changes the content; for example, byte 0 is 'a' and byte 1 is 'h'.
    big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  }
  const std::string later = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  const auto errors = onOwner([&] {
    // Both sends run in one owner task, so the second is queued while the first is still pending,
    // and its bytes must follow the first's.
    const std::error_code first = connection->send(big);
    return std::make_pair(first, connection->send(later));
  });
  EXPECT_FALSE(errors.first);
  EXPECT_FALSE(errors.second);
  std::this_thread::sleep_for(200ms);  // the server's socket buffer is full by now
  std::string arrived(big.size() + later.size(), '\0');
  std::size_t offset = 0;
  while (offset < arrived.size()) {
    // Reads at most 256 KiB and then pauses 2 ms, so the reader stays slower than the server's
    // writes.
    const std::size_t chunk = std::min<std::size_t>(256 * 1024, arrived.size() - offset);
    offset += asio::read(client, asio::buffer(arrived.data() + offset, chunk));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(arrived == big + later);
  // The connection stays open once the backlog has drained.
  EXPECT_TRUE(onOwner([&] { return connection->isOpen(); }));
}

// A second listener on the same endpoint must fail to bind, log the bind error with its numeric
// value, and leave its local endpoint unset.
TEST_F(SipTcpTransportTest, PortInUseIsLoggedAsBindError) {
  open();
  // The default-constructed receiver is never called, because this listener is never bound.
  auto second = std::make_unique<SipTcpListener>(owner_, SipTcpLimits{}, app::Logger(log_queue_),
                                                 SipTcpReceiver());
  // The owner thread is already running, so this open must also run on it.
  const auto error = onOwner([&] { return second->open(local_); });
  EXPECT_EQ(error, asio::error::address_in_use);
  EXPECT_TRUE(logged("[ERR] CRadiusSrvThread::InitSipTcpSocket(): Bind SocketError " +
                     std::to_string(error.value())));
  // The second listener is checked and destroyed on the owner thread, where it was opened.
  onOwner([&] {
    EXPECT_EQ(second->localEndpoint(), tcp::endpoint());
    second.reset();
    return true;
  });
}

}  // namespace
}  // namespace cv::protocols
