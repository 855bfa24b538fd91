/*
 * Runs HttpServer on a free loopback port with four routes: /hello, /echo limited to 16 body
 * bytes, /slow delayed by 1.5 s, and /events as a stream. It also adds an X-Frame-Options
 * decorator and one allowed host name. Raw sockets send hand-built requests to check head and body
 * limits, Host checks, the request deadline, connection caps, and that delayed answers and streams
 * leave the worker free.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "ui/HttpServer.h"

namespace cv::ui {
namespace {

using namespace std::chrono_literals;

// A raw client socket from a chosen loopback address (each address counts on its own).
class RawClient {
 public:
  // Binding before connect sets the source address the server sees. The 5 s receive timeout ends
  // the read loops if the server stays silent.
  RawClient(unsigned short port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() { ::close(fd_); }

  // A failed connect or a partial send counts as failure. MSG_NOSIGNAL turns a write to a closed
  // socket into an error instead of SIGPIPE.
  bool send(std::string_view text) {
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything until the server closes (or 5 s of silence).
  std::string readAll() {
    std::string text;
    char buffer[4096];
    ssize_t size = 0;
    while ((size = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
      text.append(buffer, static_cast<std::size_t>(size));
    }
    return text;
  }
  // Reads until text contains what (or the server closes or 5 s pass).
  std::string readUntil(std::string_view what) {
    char buffer[4096];
    ssize_t size = 0;
    while (received_.find(what) == std::string::npos &&
           (size = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
      received_.append(buffer, static_cast<std::size_t>(size));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// Returns the three digits after "HTTP/1.1 ", or 0 when the answer is empty or has no such line.
int Status(std::string_view answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(std::string(answer.substr(9, 3)).c_str()) : 0;
}

// Event source for /events. push appends text and fires the stored wake callback, and take hands
// over all pending text. onReady fires at once when text is pending and otherwise stores the
// callback.
class Stream final : public HttpEventSource {
 public:
  void push(std::string text) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      data_ += text;
      // swap takes the callback out so it fires once. Firing it after the lock is released means a
      // callback that calls take, which locks the same mutex, cannot deadlock.
      wake.swap(wake_);
    }
    if (wake) {
      wake();
    }
  }
  bool take(std::string& out) override {
    std::lock_guard lock(mutex_);
    out += data_;
    data_.clear();
    return true;
  }
  void onReady(std::function<void()> wake) override {
    {
      std::lock_guard lock(mutex_);
      if (data_.empty()) {
        wake_ = std::move(wake);
        return;
      }
    }
    wake();
  }
  void closed() override { gone = true; }

  std::atomic<bool> gone{false};

 private:
  std::mutex mutex_;
  std::string data_;
  std::function<void()> wake_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(limits);
    server_->get("/hello", [](const HttpRequest& request, HttpResponse& response) {
      response.setContent("hello " + request.param("name") + " from " + request.remote_address,
                          "text/plain");
    });
    server_->post(
        "/echo",
        [](const HttpRequest& request, HttpResponse& response) {
          response.setContent(request.body, "text/plain");
        },
        16);
    server_->get("/slow", [](const HttpRequest&, HttpResponse& response) {
      response.delay = 1500ms;
      response.setContent("late", "text/plain");
    });
    server_->get("/events",
                 [this](const HttpRequest&, HttpResponse& response) { response.events = stream_; });
    server_->decorate(
        [](HttpResponse& response) { response.setHeader("X-Frame-Options", "DENY"); });
    server_->allowHostNames({"admin.example"});
    // Port 0 lets the system choose a free port, which port() then reports.
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    port_ = server_->port();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<Stream> stream_ = std::make_shared<Stream>();
  unsigned short port_ = 0;
};

TEST_F(HttpServerTest, RequestsBeyondTheLimitsAreRefused) {
  start();
  const std::string own = host();
  const std::string many_lines = [] {
    std::string lines;
    for (int i = 0; i < 101; ++i) {
      lines += "X-Line-" + std::to_string(i) + ": y\r\n";
    }
    return lines;
  }();
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // "X-Long: " is 8 bytes, so 8184 more make an 8192-byte (8 KiB) line and 8185 make one over.
  // Nine "X-Big" lines of about 8011 bytes give about 72 KiB. The empty name leaves "hello  from"
  // with two spaces.
  const Case cases[] = {
      {"plain request, query decoded", "GET /hello?name=a%20b HTTP/1.1\r\n" + own + "\r\n", 200,
       "hello a b from 127.0.0.1"},
      {"listed host name",
       "GET /hello HTTP/1.1\r\nHost: ADMIN.example:" + std::to_string(port_) + "\r\n\r\n", 200,
       "hello  from"},
      {"body at the route's limit",
       "POST /echo HTTP/1.1\r\n" + own + "Content-Length: 16\r\n\r\n0123456789abcdef", 200,
       "0123456789abcdef"},
      {"body over the route's limit",
       "POST /echo HTTP/1.1\r\n" + own + "Content-Length: 17\r\n\r\n0123456789abcdefg", 413, ""},
      {"chunked body",
       "POST /echo HTTP/1.1\r\n" + own + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       411, ""},
      {"100 header lines",
       "GET /hello HTTP/1.1\r\n" + own + many_lines.substr(0, many_lines.rfind("X-Line-99")) +
           "\r\n",
       200, "hello"},
      {"101 header lines", "GET /hello HTTP/1.1\r\n" + own + many_lines + "\r\n", 431, ""},
      {"8 KiB header line",
       "GET /hello HTTP/1.1\r\n" + own + "X-Long: " + std::string(8184, 'y') + "\r\n\r\n", 200,
       "hello"},
      {"header line over 8 KiB",
       "GET /hello HTTP/1.1\r\n" + own + "X-Long: " + std::string(8185, 'y') + "\r\n\r\n", 431, ""},
      {"head over 64 KiB",
       "GET /hello HTTP/1.1\r\n" + own +
           [] {
             std::string lines;
             for (int i = 0; i < 9; ++i) {
               lines += "X-Big-" + std::to_string(i) + ": " + std::string(8000, 'y') + "\r\n";
             }
             return lines;
           }() +
           "\r\n",
       431, ""},
      {"foreign host",
       "GET /hello HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n", 421,
       "own address"},
      {"no host", "GET /hello HTTP/1.0\r\n\r\n", 421, ""},
      {"unknown path", "GET /nowhere HTTP/1.1\r\n" + own + "\r\n", 404, ""},
      {"broken request line", "GET\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    RawClient client(port_);
    // Each case is followed by a pipelined request with Connection: close. A second status line
    // appears only if the server kept the connection after the first answer.
    ASSERT_TRUE(
        client.send(c.request + "GET /hello HTTP/1.1\r\n" + own + "Connection: close\r\n\r\n"))
        << c.name;
    const std::string answer = client.readAll();
    EXPECT_EQ(Status(answer), c.status) << c.name << "\n" << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.body), std::string::npos) << c.name;
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos) << c.name;
    // A good request keeps the connection for the next one; a refused one ends it.
    const bool second = answer.find("HTTP/1.1", 5) != std::string::npos;
    EXPECT_EQ(second, c.status < 400 || c.status == 404) << c.name;
  }
}

TEST_F(HttpServerTest, ARequestMustArriveWithinTheDeadline) {
  HttpLimits limits;
  limits.request_deadline = 500ms;
  start(limits);
  // Headers trickle in every 100 ms. The 500 ms deadline must close the connection with no answer,
  // well before the client's 5 s timeout.
  RawClient slow(port_);
  ASSERT_TRUE(slow.send("GET /hello HTTP/1.1\r\n"));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8 && slow.send("X-Drip: 1\r\n"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(slow.readAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // An idle connection after an answer goes the same way.
  RawClient idle(port_);
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\n" + host() + "\r\n"));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(Status(idle.readAll()), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 4s);
}

TEST_F(HttpServerTest, ConnectionsAreCappedPerAddressAndInTotal) {
  HttpLimits limits;
  limits.per_address = 2;
  limits.total = 3;
  start(limits);
  const std::string request = "GET /hello HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> held;
  held.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
  held.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
  std::this_thread::sleep_for(100ms);
  {
    RawClient third(port_, "127.0.0.2");
    third.send(request);
    EXPECT_EQ(Status(third.readAll()), 503);
    RawClient other(port_, "127.0.0.3");
    other.send(request);
    EXPECT_EQ(Status(other.readAll()), 200);
  }
  held.push_back(std::make_unique<RawClient>(port_, "127.0.0.4"));
  std::this_thread::sleep_for(100ms);
  RawClient over_total(port_, "127.0.0.5");
  over_total.send(request);
  EXPECT_EQ(Status(over_total.readAll()), 503);
  held.clear();
  std::this_thread::sleep_for(100ms);
  RawClient again(port_, "127.0.0.2");
  again.send(request);
  EXPECT_EQ(Status(again.readAll()), 200);
}

// With one worker, an open stream and a delayed answer must still leave that worker free for a
// plain request.
TEST_F(HttpServerTest, DelayedAnswersAndStreamsHoldNoWorker) {
  HttpLimits limits;
  limits.workers = 1;
  start(limits);
  RawClient events(port_);
  ASSERT_TRUE(events.send("GET /events HTTP/1.1\r\n" + host() + "\r\n"));
  RawClient delayed(port_);
  ASSERT_TRUE(delayed.send("GET /slow HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  // The one worker is free: a plain request is answered while both wait.
  RawClient plain(port_);
  ASSERT_TRUE(plain.send("GET /hello HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n"));
  auto late = std::async(std::launch::async, [&delayed] { return delayed.readAll(); });
  EXPECT_EQ(Status(plain.readAll()), 200);
  // A zero wait timing out shows the delayed answer had not arrived when the plain one did.
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  EXPECT_NE(late.get().find("late"), std::string::npos);
  // The stream sends what its source has, as it comes.
  stream_->push("event: one\n\n");
  EXPECT_NE(events.readUntil("event: one").find("event: one"), std::string::npos);
  stream_->push("event: two\n\n");
  EXPECT_NE(events.readUntil("event: two").find("event: two"), std::string::npos);
  EXPECT_FALSE(stream_->gone.load());
  // Stopping the server must call closed on the stream's source.
  server_->stop();
  EXPECT_TRUE(stream_->gone.load());
}

}  // namespace
}  // namespace cv::ui
