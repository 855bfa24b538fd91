// The iMNP client threads against a small iMNP server of the test's own on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "service/imnp/ImnpClients.h"

namespace cv::imnp {
namespace {

using namespace std::chrono_literals;

// Every client is configured with this one server id.
constexpr std::uint16_t kId = 1;
// The limit on every wait, so a client that hangs fails the test instead of blocking it.
constexpr auto kWait = 10s;

// Polls a single descriptor; a closed or reset connection also counts as readable, so a later recv
// sees the end.
bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd poll_fd{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&poll_fd, 1, static_cast<int>(limit.count())) == 1;
}

// One accepted connection, driven by hand.
struct Peer {
  FileDescriptor fd;

  void write(std::string_view bytes) const { ASSERT_TRUE(WriteAll(fd.get(), bytes)); }

  // Reads until `size` bytes have come (or the limit passes, or the stream ends).
  std::string read(std::size_t size, std::chrono::milliseconds limit = kWait) const {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    // Each recv takes whatever is waiting, up to 64 KiB, so the result can run past `size`.
    while (data.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The limit is recomputed on each pass so the whole read stays within one deadline.
      if (left <= 0ms || !Readable(fd.get(), left)) {
        break;
      }
      const ssize_t count = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (count <= 0) {
        break;
      }
      data.append(buffer, static_cast<std::size_t>(count));
    }
    return data;
  }

  // Reads until `text` has come; what was read.
  std::string readUntil(std::string_view text) const {
    std::string data;
    while (data.find(text) == std::string::npos) {
      // Each pass waits up to kWait for at least one more byte and takes whatever else is waiting.
      const std::string more = read(1);
      if (more.empty()) {
        break;
      }
      data += more;
    }
    return data;
  }

  // True when the client ended the stream (end of file or reset) within the limit.
  bool ended() const {
    char byte;
    // Returns false when nothing comes within kWait, and also when a data byte arrives instead of
    // the end.
    return Readable(fd.get(), kWait) && ::recv(fd.get(), &byte, 1, 0) <= 0;
  }
};

// A loopback TCP socket bound to a free port; listening unless told otherwise (then a
// connect to it is refused).
class TestServer {
 public:
  explicit TestServer(bool listening = true, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The buffer size is set before listen so an accepted socket starts with it.
    if (receive_buffer > 0) {  // inherited by the accepted socket
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listening && ::listen(fd_.get(), 4) != 0) ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "test server: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }

  Peer accept() const {
    if (!Readable(fd_.get(), kWait)) {
      ADD_FAILURE() << "no connection came";
      // Returns an empty Peer whose descriptor is not valid.
      return {};
    }
    return Peer{FileDescriptor(::accept(fd_.get(), nullptr, nullptr))};
  }

 private:
  FileDescriptor fd_;
  std::uint16_t port_ = 0;
};

// What the client threads reported.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;
  std::vector<std::string> failed;  // request numbers
  std::vector<std::string> lost;    // server addresses
  int connected = 0;
  std::vector<std::uint32_t> disconnected;

  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    // Returns false when the predicate is still false after kWait.
    return changed.wait_for(lock, kWait, [&] { return predicate(*this); });
  }

  void clear() {
    std::lock_guard lock(mutex);
    answers.clear();
    failed.clear();
    lost.clear();
    connected = 0;
    disconnected.clear();
  }

  template <class Record>
  void record(Record record) {
    {
      std::lock_guard lock(mutex);
      record(*this);
    }
    // Waiters are woken after the lock is released, once per reported event.
    changed.notify_all();
  }
};

class ImnpClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue is attached with a callback that does nothing; lines are collected by polling in
    // logLines().
    log_queue_.attach([] {});
    previous_mask_ = app::LogMask();
    // Error, debug and detail lines are all enabled, as the tests look for lines at each of these
    // levels.
    app::SetLogMask(app::kLogErrorBit | app::kLogDebugBit | app::kLogDetailBit);
  }

  void TearDown() override {
    // The clients are destroyed first so their threads have stopped before the log queue is
    // detached.
    clients_.reset();
    std::vector<app::LogEntry> rest;
    log_queue_.detach(rest);
    app::SetLogMask(previous_mask_);
  }

  CImnpClients& makeClients(const SImnpServerAddress& server, int ignore_digits = 0) {
    // Each callback records into reports_; answers must name kId because only that server is
    // configured.
    clients_ = std::make_unique<CImnpClients>(SImnpClientLinks{
        .on_answer =
            [this](std::uint16_t id, std::string line) {
              EXPECT_EQ(id, kId);
              reports_.record([&](Reports& r) { r.answers.push_back(std::move(line)); });
            },
        .on_request_failed =
            [this](std::uint16_t, std::string number) {
              reports_.record([&](Reports& r) { r.failed.push_back(std::move(number)); });
            },
        .on_connection_lost =
            [this](std::uint16_t, std::string ip) {
              reports_.record([&](Reports& r) { r.lost.push_back(std::move(ip)); });
            },
        .on_connected =
            [this](std::uint16_t) { reports_.record([](Reports& r) { ++r.connected; }); },
        .on_disconnected =
            [this](std::uint16_t, std::uint32_t reason) {
              reports_.record([&](Reports& r) { r.disconnected.push_back(reason); });
            },
        .logger = app::Logger(log_queue_),
        .ignore_digits_length = ignore_digits,
        .pelta_protocol_version = 3,
    });
    // The one configured server has id kId; requests for any other id have nowhere to go.
    clients_->setServers({{kId, server}});
    return *clients_;
  }

  // Connects to `server` and returns the server's side of the connection.
  Peer connect(const TestServer& server, int ignore_digits = 0) {
    makeClients({"127.0.0.1", server.port()}, ignore_digits).connectAll();
    Peer peer = server.accept();
    // Returns the peer even if the connect report never arrives; the failed expectation marks the
    // test.
    EXPECT_TRUE(reports_.waitFor([](Reports& r) { return r.connected == 1; }));
    return peer;
  }

  // Ends the clients (their threads report the stop) and forgets what was reported.
  void restart() {
    clients_.reset();
    reports_.clear();
  }

  std::vector<std::string> logLines() {
    std::vector<app::LogEntry> entries;
    // takeAll empties the queue, so lines are kept in log_lines_ and every later search covers all
    // lines seen so far.
    log_queue_.takeAll(entries);
    for (auto& entry : entries) {
      log_lines_.push_back(std::move(entry.line));
    }
    return log_lines_;
  }

  bool logged(std::string_view text) {
    const auto lines = logLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

  bool waitLogged(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Polls every 10 ms until the text appears or kWait has passed.
    while (!logged(text)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  app::LogQueue log_queue_;
  std::vector<std::string> log_lines_;
  int previous_mask_ = app::kDefaultLogMask;
  Reports reports_;
  std::unique_ptr<CImnpClients> clients_;  // last: its threads report into the above
};

TEST_F(ImnpClientsTest, SendsQueryAndCallStateLines) {
  TestServer server;
  const Peer peer = connect(server, 2);
  clients_->sendQuery("123", "456", 7, kId);
  clients_->sendCallState(routing::ImnpCallState::Connected, "123", "456", 7, kId, 60, "IMSI");
  // Both lines arrive in the order they were sent, one after the other on the same stream.
  const std::string expected = "123,456,Cvn,700006B1E\nconn:xx123,456,Cvn,IMSI,7/6000000865\n";
  EXPECT_EQ(peer.read(expected.size()), expected);
  EXPECT_TRUE(logged("[Detail] Call State sent to iMNP"));
}

TEST_F(ImnpClientsTest, PostsEachCompleteAnswerOnce) {
  const struct {
    std::vector<std::string_view> writes;
    std::vector<std::string> answers;
  } cases[] = {
      {{"A4917,x,", "77\n"}, {"A4917,x,77\n"}},
      {{"A1,1\nB2,2\n"}, {"A1,1\n", "B2,2\n"}},
  };
  for (const auto& c : cases) {
    TestServer server;
    const Peer peer = connect(server);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      if (i > 0) {
        // The first part has been read on its own before the rest comes.
        ASSERT_TRUE(waitLogged(c.writes[i - 1]));
        std::this_thread::sleep_for(50ms);  // room for a wrong early post
        std::lock_guard lock(reports_.mutex);
        EXPECT_TRUE(reports_.answers.empty());
      }
      peer.write(c.writes[i]);
    }
    const std::size_t count = c.answers.size();
    EXPECT_TRUE(reports_.waitFor([&](Reports& r) { return r.answers.size() >= count; }));
    std::this_thread::sleep_for(50ms);  // room for a wrong extra post
    {
      std::lock_guard lock(reports_.mutex);
      EXPECT_EQ(reports_.answers, c.answers);
    }
    // Each case needs a fresh client and an empty report.
    restart();
  }
}

TEST_F(ImnpClientsTest, ServerCloseReportsLossAndReason98ThenReconnects) {
  TestServer server;
  { const Peer peer = connect(server); }
  EXPECT_TRUE(reports_.waitFor([](Reports& r) { return !r.disconnected.empty(); }));
  {
    std::lock_guard lock(reports_.mutex);
    // A close by the server counts as a lost connection, reported with the server's address.
    EXPECT_EQ(reports_.lost, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(reports_.disconnected, std::vector<std::uint32_t>{kImnpReasonServerClosed});
  }
  EXPECT_TRUE(
      logged("[ERR] 127.0.0.1 : " + std::to_string(server.port()) + " - iMNP Disconnected"));
  // The thread lives on without a socket; the reconnect timer's call connects it again.
  EXPECT_TRUE(clients_->reconnectOne(kId));
  const Peer again = server.accept();
  EXPECT_TRUE(again.fd.valid());
  EXPECT_TRUE(reports_.waitFor([](Reports& r) { return r.connected == 2; }));
}

TEST_F(ImnpClientsTest, ConnectFailuresReportTheirReason) {
  // Bound but not listening, so a connect to it is refused.
  const TestServer refusing(false);
  const struct {
    SImnpServerAddress server;
    std::uint32_t reason;
  } cases[] = {
      {{"127.0.0.1", refusing.port()},
       ImnpSocketErrorReason(std::error_code(ECONNREFUSED, std::system_category()))},
      {{"127.0.0.1", 0}, kImnpReasonNoPort},
      {{"", refusing.port()}, kImnpReasonNoAddress},
      {{"imnp.example", refusing.port()},
       ImnpSocketErrorReason(std::error_code(EINVAL, std::system_category()))},
  };
  for (const auto& c : cases) {
    makeClients(c.server).connectAll();
    EXPECT_TRUE(reports_.waitFor([](Reports& r) { return !r.disconnected.empty(); }));
    {
      std::lock_guard lock(reports_.mutex);
      EXPECT_EQ(reports_.disconnected, std::vector<std::uint32_t>{c.reason}) << c.server.ip;
      // A failed connect never reports a connection.
      EXPECT_EQ(reports_.connected, 0);
    }
    restart();
  }
}

TEST_F(ImnpClientsTest, QueryThatCannotGoOutFailsItsRequest) {
  const TestServer refusing(false);
  makeClients({"127.0.0.1", refusing.port()}).connectAll();
  ASSERT_TRUE(reports_.waitFor([](Reports& r) { return !r.disconnected.empty(); }));
  // Not connected: the thread refuses the query; unknown server: nothing to send it to.
  clients_->sendQuery("123", "456", 7, kId);
  clients_->sendQuery("123", "456", 8, 9);
  EXPECT_TRUE(reports_.waitFor([](Reports& r) { return r.failed.size() == 2; }));
  std::lock_guard lock(reports_.mutex);
  // The two failures may be reported in either order, so they are sorted first.
  std::sort(reports_.failed.begin(), reports_.failed.end());
  EXPECT_EQ(reports_.failed, (std::vector<std::string>{"7", "8"}));
  EXPECT_TRUE(logged("[ERR] ********** CTCPClientThread::MESSAGE NOT SENT Connection broken."));
  EXPECT_TRUE(logged("[DBG] Cannot send iMNP request. No iMNP with id <9>"));
}

TEST_F(ImnpClientsTest, StopWhileConnectedReportsReasonZero) {
  TestServer server;
  const Peer peer = connect(server);
  // Reason zero is reported before disconnectOne returns, so it can be checked at once without
  // waiting.
  clients_->disconnectOne(kId);
  {
    std::lock_guard lock(reports_.mutex);
    // Told before disconnectOne returned.
    EXPECT_EQ(reports_.disconnected, std::vector<std::uint32_t>{kImnpReasonNormal});
    // A stop asked for by the service is not reported as a lost connection.
    EXPECT_TRUE(reports_.lost.empty());
  }
  EXPECT_TRUE(peer.ended());
  // The stop also ends the client thread for this server.
  EXPECT_FALSE(clients_->server(kId)->has_thread);
}

TEST_F(ImnpClientsTest, DroppedConnectionIsOpenedAnewByTheNextQuery) {
  TestServer server;
  const Peer first = connect(server);
  // Dropping closes the connection but leaves the server configured, so the next query can reopen
  // it.
  clients_->dropConnection(kId);
  EXPECT_TRUE(first.ended());
  // The query that starts the new connection waits for its connect instead of failing.
  clients_->sendQuery("123", "456", 7, kId);
  const Peer second = server.accept();
  EXPECT_TRUE(second.fd.valid());
  EXPECT_TRUE(reports_.waitFor([](Reports& r) { return r.connected == 2; }));
  clients_->sendQuery("123", "456", 8, kId);
  // Request 7, sent while the connection was still being opened, must arrive before request 8 and
  // must not be reported as failed.
  const std::string expected = *BuildImnpQuery("123", "456", 7) + *BuildImnpQuery("123", "456", 8);
  EXPECT_NE(second.readUntil(expected).find(expected), std::string::npos);
  std::lock_guard lock(reports_.mutex);
  EXPECT_TRUE(reports_.failed.empty());
}

TEST_F(ImnpClientsTest, BacklogBeyondTheSocketBuffersArrivesWholeAndInOrder) {
  // The server reads nothing until the client's socket has refused bytes, so megabytes wait
  // in the client's send queue; then it reads while further queries are still being sent,
  // which the socket must put behind the waiting bytes.
  TestServer server(true, 4096);
  const Peer peer = connect(server);
  // With 200-digit called numbers, 60000 queries come to megabytes, far more than the 4096-byte
  // receive buffer and the socket buffers can hold.
  const std::string called(200, '4');
  constexpr std::uint32_t kQueries = 60000;
  std::string expected;
  for (std::uint32_t request = 1; request <= kQueries; ++request) {
    expected += *BuildImnpQuery(called, "456", request);
  }
  const auto send = [&](std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t request = first; request <= last; ++request) {
      clients_->sendQuery(called, "456", request, kId);
    }
  };
  send(1, kQueries / 2);
  // The client logs this line when the socket refuses bytes, which shows that the backlog now sits
  // in the client's own queue.
  ASSERT_TRUE(waitLogged("[DBG] ClientSocket SEND WSAEWOULDBLOCK occurred"));
  std::string received;
  // The reader drains the connection on its own thread while the second half is being sent, with a
  // longer limit for the megabytes.
  std::thread reader([&] { received = peer.read(expected.size(), 60s); });
  send(kQueries / 2 + 1, kQueries);
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  // Comparing with == inside EXPECT_TRUE prints only the message on failure rather than both
  // megabyte strings.
  EXPECT_TRUE(received == expected) << "bytes lost or out of order";
  std::lock_guard lock(reports_.mutex);
  // None of the 60000 queries may be reported as failed.
  EXPECT_TRUE(reports_.failed.empty());
}

}  // namespace
}  // namespace cv::imnp
