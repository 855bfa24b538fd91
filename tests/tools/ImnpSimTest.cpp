// Runs the built imnp_sim and talks to it over loopback TCP the way the routing server's
// iMNP client does: lines with their check value in, answer lines out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/imnp/ImnpCheckValue.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using cv::test::WaitFor;

// The text with its check value and line end.
std::string Line(const std::string& text) {
  std::string line = text;
  cv::imnp::AppendImnpCheck(line, text);
  line.push_back('\n');
  return line;
}

std::string Query(const std::string& called, const std::string& calling, unsigned request) {
  return Line(called + "," + calling + ",Cvn," + std::to_string(request));
}

// One TCP client of the simulator.
class Client {
 public:
  explicit Client(unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The simulator may still be starting.
    WaitFor(
        [&] {
          fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
          if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return true;
          }
          ::close(fd_);
          fd_ = -1;
          return false;
        },
        5s);
  }
  ~Client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next line without its line end, or nothing when none came within the limit or the
  // connection ended.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      if (!fill(end)) {
        return std::nullopt;
      }
    }
  }

  // True when the simulator closed the connection within the limit (data before the
  // close stays in the buffer).
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fill(end)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd poll_fd{fd_, POLLIN, 0};
    if (eof_ || left.count() < 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char chunk[512];
    const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
    if (size <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(size));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The simulator on a free port with its log in a file of its own.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> options)
      : port_(cv::test::FreePort(SOCK_STREAM)),
        log_(dir_ / "imnp.log"),
        child_(Arguments(std::move(options)), dir_.path().string(), dir_ / "output.txt") {}

  unsigned port() const { return port_; }
  std::string log() const { return cv::test::ReadIfThere(log_); }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    return WaitFor([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // Ends it with SIGTERM; the exit status.
  std::optional<int> stop() {
    child_.signal(SIGTERM);
    return child_.wait(5s);
  }

 private:
  std::vector<std::string> Arguments(std::vector<std::string> options) const {
    options.insert(options.begin(),
                   {IMNP_SIM_PATH, "--port", std::to_string(port_), "--log", log_.string()});
    return options;
  }

  cv::test::TempDir dir_;
  unsigned port_;
  std::filesystem::path log_;
  cv::test::Child child_;
};

// Each query is answered with the code of the longest matching prefix before the called
// number and with its own request number; framing across and within TCP segments holds,
// and two clients get their own answers.
TEST(ImnpSimTest, AnswersWithTheCodeOfTheLongestPrefix) {
  struct Case {
    std::vector<std::string> options;
    std::string called;
    std::string answer_without_request;
  };
  const std::vector<std::string> routes = {"--route",    "49=26200", "--route",
                                           "4917=26201", "--route",  "4930=26203"};
  std::vector<std::string> with_default = routes;
  with_default.insert(with_default.end(), {"--default-code", "26299", "--marker", "B"});
  const std::vector<Case> cases = {
      {routes, "4917123", "A262014917123,555"},  // longest of 49 and 4917
      {routes, "4930777", "A262034930777,555"},  //
      {routes, "4915000", "A262004915000,555"},  // only 49
      {routes, "3312345", "A999993312345,555"},  // none: a code no group knows
      {with_default, "3312345", "B262993312345,555"},
      {with_default, "4917123", "B262014917123,555"},
  };
  unsigned request = 4000000000u;  // above 2^31: the number is unsigned
  for (const Case& c : cases) {
    SCOPED_TRACE(c.called);
    Simulator sim(c.options);
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    // Two queries in one segment, the second split over two segments.
    const std::string second = Query(c.called, "555", request + 1);
    client.send(Query(c.called, "555", request) + second.substr(0, 5));
    std::this_thread::sleep_for(100ms);
    client.send(second.substr(5));
    EXPECT_EQ(client.line(5s), c.answer_without_request + "," + std::to_string(request));
    EXPECT_EQ(client.line(5s), c.answer_without_request + "," + std::to_string(request + 1));
    request += 2;
  }

  Simulator sim(routes);
  Client first(sim.port());
  Client second(sim.port());
  second.send(Query("4917", "2", 2));
  first.send(Query("4930", "1", 1));
  EXPECT_EQ(first.line(5s), "A262034930,1,1");
  EXPECT_EQ(second.line(5s), "A262014917,2,2");
}

// Lines with a wrong check value and call states are logged and never answered; the end
// by SIGTERM writes the summary.
TEST(ImnpSimTest, LogsBadLinesAndCallStatesWithoutAnswering) {
  Simulator sim({});
  Client client(sim.port());
  std::string corrupted = Query("4917", "1", 5);
  corrupted[0] = '5';  // the check value no longer fits the text
  const std::vector<std::pair<std::string, std::string>> lines = {
      {corrupted, "bad check value: 5917,1,Cvn,5"},
      {"short\n", "bad check value: short"},
      {Line("4917,1,Xyz,5"), "bad line: 4917,1,Xyz,5"},
      {Line("conn:xx123,456,Cvn,262011234567890,7/60"),
       "call state conn: filler 2 called 123 calling 456 extra \"262011234567890\" request 7 "
       "duration 60"},
      {Line("reje:123,456,Cvn,0"), "call state reje: filler 0 called 123 calling 456 request 0"},
      {Line("reji:x123,456,Cvn,,9"),
       "call state reji: filler 1 called 123 calling 456 extra \"\" request 9"},
      {Line("conn:123,456,Cvn,7"), "bad line: conn:123,456,Cvn,7"},  // no duration
  };
  for (const auto& [line, logged] : lines) {
    client.send(line);
  }
  client.send(Query("4917", "1", 6));
  // Answers keep the order of the queries: nothing came for the lines before.
  EXPECT_EQ(client.line(5s), "A999994917,1,6");
  for (const auto& [line, logged] : lines) {
    EXPECT_TRUE(sim.logged(logged)) << logged;
  }
  EXPECT_TRUE(sim.logged("query called 4917 calling 1 request 6"));
  EXPECT_TRUE(sim.logged("answer A999994917,1,6"));
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_TRUE(
      sim.logged("summary: 1 connections, 1 queries, 1 answers, 3 call states, 4 bad "
                 "lines"))
      << sim.log();
}

// A delayed answer comes after the delay, not before, and while it waits the simulator
// goes on serving another client.
TEST(ImnpSimTest, DelayedAnswerDoesNotHoldOtherClients) {
  Simulator sim({"--delay", "2000"});
  Client waiting(sim.port());
  Client other(sim.port());
  const auto sent = std::chrono::steady_clock::now();
  waiting.send(Query("4917", "1", 1));
  ASSERT_TRUE(sim.logged("query called 4917 calling 1 request 1"));
  other.send(Query("4930", "2", 2));
  ASSERT_TRUE(sim.logged("query called 4930 calling 2 request 2"));
  EXPECT_EQ(waiting.line(0ms), std::nullopt);  // the other query was read while this waits
  EXPECT_EQ(waiting.line(10s), "A999994917,1,1");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2000ms);
  EXPECT_EQ(other.line(10s), "A999994930,2,2");
}

// --silent answers nothing; --silent-prefix spares only its numbers; --disconnect-after
// answers N queries, closes and leaves the rest unanswered.
TEST(ImnpSimTest, SilenceAndDisconnect) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> expected;  // answers before the connection's end or silence
    bool closes;
  };
  const std::vector<Case> cases = {
      {{"--silent"}, {}, false},
      {{"--silent-prefix", "4930", "--silent-prefix", "33"}, {"A999994917,1,3"}, false},
      {{"--disconnect-after", "2"}, {"A999994930,1,1", "A999993312,1,2"}, true},
      {{"--disconnect-after", "2", "--delay", "300"}, {"A999994930,1,1", "A999993312,1,2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front() + " " + c.options.back());
    Simulator sim(c.options);
    Client client(sim.port());
    client.send(Query("4930", "1", 1) + Query("3312", "1", 2) + Query("4917", "1", 3));
    for (const std::string& answer : c.expected) {
      EXPECT_EQ(client.line(5s), answer);
    }
    if (c.closes) {
      EXPECT_TRUE(client.closedWithin(5s));
      EXPECT_TRUE(sim.logged("closed after 2 queries"));
    } else {
      ASSERT_TRUE(sim.logged("request 3"));
      EXPECT_FALSE(client.closedWithin(300ms));
    }
    EXPECT_EQ(client.line(0ms), std::nullopt);
  }
}

// Options that cannot work are refused with the usage text and exit code 2.
TEST(ImnpSimTest, RefusesBadOptions) {
  cv::test::TempDir dir;
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"--route", "4917"},
                                             {"--route", "49=26,1"},
                                             {"--marker", "AB"},
                                             {"--delay", "-5"},
                                             {"--host", "192.0.2.1"},
                                             {}}) {
    std::vector<std::string> arguments = {IMNP_SIM_PATH};
    if (!options.empty()) {  // without options only the port is missing
      arguments.insert(arguments.end(),
                       {"--port", std::to_string(cv::test::FreePort(SOCK_STREAM))});
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    cv::test::Child child(arguments, dir.path().string(), dir / "output.txt");
    EXPECT_EQ(child.wait(5s), 2) << arguments.back();
  }
}

}  // namespace
