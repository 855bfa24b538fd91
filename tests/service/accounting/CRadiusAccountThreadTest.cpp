// The accounting server on the wire: radclient (FreeRADIUS) is the gateway's accounting
// client, which checks our Response Authenticator; a raw socket sends what radclient will not.
#include "service/accounting/CRadiusAccountThread.h"
#include "support/Radclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>

#include "service/routing/RoutingHarness.h"
#include "support/TempDir.h"

namespace cv::accounting {
namespace {

using namespace std::chrono_literals;

// Call states as "conn:called:calling:request:imnp id:duration:extra".
class RecordingImnpClient final : public routing::IImnpClient {
 public:
  void sendQuery(std::string_view, std::string_view, std::uint32_t, std::uint16_t) override {}
  void dropConnection(std::uint16_t) override {}
  // Called from the accounting thread while the test thread takes the list, hence the lock;
  // Connected with called 4930123, calling 4969777, request 77, id 2, duration 65 and the IMSI as
  // extra gives "conn:4930123:4969777:77:2:65:262011234567890", and any kind other than Connected
  // or Failed is written as "reji:".
  void sendCallState(routing::ImnpCallState kind, std::string_view called, std::string_view calling,
                     std::uint32_t request_number, std::uint16_t imnp_id, std::uint32_t duration,
                     std::string_view extra) override {
    std::lock_guard lock(mutex);
    const char* name = kind == routing::ImnpCallState::Connected ? "conn:"
                       : kind == routing::ImnpCallState::Failed  ? "reje:"
                                                                 : "reji:";
    call_states.push_back(std::string(name) + std::string(called) + ":" + std::string(calling) +
                          ":" + std::to_string(request_number) + ":" + std::to_string(imnp_id) +
                          ":" + std::to_string(duration) + ":" + std::string(extra));
  }
  // Returns everything recorded so far and leaves the list empty, so each case of a loop sees only
  // its own call states.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(call_states, {});
  }

  std::mutex mutex;
  std::vector<std::string> call_states;
};

// The CDR file owner: confirms each record at once, or keeps it until the test says.
class TestSink final : public ICallRecordSink {
 public:
  // Runs on the accounting thread; with confirm_at_once the ticket is confirmed as written while
  // the lock is held, and waiters are woken only after the record is in the list.
  void postCallRecord(SCallRecord record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    if (confirm_at_once && thread != nullptr) {
      thread->postCallRecordsWritten(record.ticket, true);
    }
    arrived_.notify_all();
  }
  // Waits up to 5 s for `count` records in all.
  std::vector<SCallRecord> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 5s, [&] { return records_.size() >= count; });
    return records_;
  }
  std::vector<SCallRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Set by StartAccounting once the thread exists; while it is null no confirmation is sent,
  // whatever confirm_at_once says.
  CRadiusAccountThread* thread = nullptr;
  bool confirm_at_once = true;  // set before the thread starts

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SCallRecord> records_;
};

// Fixture on the routing harness that runs a real accounting thread on a system-chosen port, feeds
// it with radclient or raw UDP and observes the sink, the call-state recorder and the active-call
// table.
class AccountingWireTest : public routing::test::RoutingHarness {
 protected:
  void SetUp() override {
    RoutingHarness::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (!cv::test::HaveRadclient()) {
      GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
    }
    // Port 0 lets the system pick a free port; endpoint() then tells the tests which one.
    settings.RadiusAccountingPort = 0;
    // Switched on so that Stops of known sessions send call states; one test turns it off again
    // under the iMNP lock.
    imnp.EnableiMNPConnection = true;
  }

  void TearDown() override {
    // The thread is stopped and destroyed before the harness's own teardown runs.
    if (accounting) {
      accounting->stop();
      accounting.reset();
    }
    RoutingHarness::TearDown();
  }

  // The routing data is loaded and its refresher started before the thread is built on it; true
  // only when the main window reports start result 0 and a nonzero port is bound, while on failure
  // the thread object still exists so the test can stop it.
  bool StartAccounting() {
    routing_data = std::make_unique<routing::RoutingDataRefresher>(
        routing::SRoutingDataLinks{.routing = app::RoutingDatabaseParams(settings),
                                   .ostra = app::OstraDatabaseParams(settings),
                                   .password_key = settings.SipRadiusPasswordKey,
                                   .customers_changed = {},
                                   .logger = app::Logger(log_queue)});
    routing_data->loadInitial();
    routing_data->start();
    accounting = std::make_unique<CRadiusAccountThread>(
        settings, SAccountingThreadLinks{.main_window = main_window,
                                         .records = sink,
                                         .imnp = imnp,
                                         .active_calls = active_calls,
                                         .routing_data = *routing_data,
                                         .imnp_client = &call_states,
                                         .clock = clock,
                                         .logger = app::Logger(log_queue)});
    // The sink learns the thread before start, so even the first record can be confirmed.
    sink.thread = accounting.get();
    accounting->start();
    return main_window.waitForStart() == 0 && accounting->endpoint().port() != 0;
  }

  // Sends one Accounting-Request with radclient; its output with "exit=N" appended.
  std::string Radclient(const std::string& attributes, const std::string& secret = "mivok",
                        int timeout = 1) {
    // Each request gets its own numbered file; -r 1 sends one try, -t is the seconds radclient
    // waits for an answer, and stderr is merged into the output.
    const auto file = folder_.path() / ("request" + std::to_string(++files_) + ".txt");
    std::ofstream(file) << attributes << "\n";
    const std::string command =
        "radclient -x -r 1 -t " + std::to_string(timeout) + " -f " + file.string() +
        " 127.0.0.1:" + std::to_string(accounting->endpoint().port()) + " acct " + secret + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char chunk[1024];
      // Reads until end of file in 1 KiB chunks; if popen fails the output stays empty and has no
      // exit marker, so Answered is false.
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        output.append(chunk, n);
      }
      output += "exit=" + std::to_string(WEXITSTATUS(::pclose(pipe)));
    }
    return output;
  }

  // A response line alone is not enough; radclient must also have exited with status 0.
  static bool Answered(const std::string& output) {
    return output.find("Received Accounting-Response") != std::string::npos &&
           output.find("exit=0") != std::string::npos;
  }

  // Waits up to 5 s for a log line holding `text`.
  bool LoggedSoon(std::string_view text) {
    // 500 tries 10 ms apart make up the 5 s.
    for (int i = 0; i < 500; ++i) {
      if (Logged(text)) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string Stop(std::string_view session, std::string_view cause) {
    // Times, numbers, user, NAS and remote address are fixed, and only the cause and the optional
    // session vary; the CDR line expected in the first test is built from these same values, and
    // vendor attributes are passed in radclient's hex form.
    std::string text =
        "Acct-Status-Type = Stop, Acct-Session-Time = 65, Calling-Station-Id = \"4969777\", "
        "Called-Station-Id = \"4930123\", User-Name = \"gw-user\", NAS-IP-Address = 10.0.0.1, "
        "NAS-Identifier = \"nas-a\", h323-connect-time = \"h323-connect-time=10:00:01\", "
        "h323-disconnect-time = \"h323-disconnect-time=10:01:06\", "
        "h323-remote-address = \"h323-remote-address=192.0.2.7\", "
        "h323-disconnect-cause = \"h323-disconnect-cause=" +
        std::string(cause) +
        "\", Attr-26.34567.1 = " + cv::test::RadclientHex("IMSI=262011234567890");
    // An empty session leaves the attribute out altogether, as the "no session id" case needs.
    if (!session.empty()) {
      text += ", Attr-26.34567.103 = " + cv::test::RadclientHex(session);
    }
    return text;
  }

  TestSink sink;
  RecordingImnpClient call_states;
  std::unique_ptr<CRadiusAccountThread> accounting;
  cv::test::TempDir folder_;
  int files_ = 0;
};

TEST_F(AccountingWireTest, StopsBecomeCdrLinesAndCallStates) {
  ASSERT_TRUE(StartAccounting());
  struct Case {
    const char* name;
    std::string session;  // empty: none sent
    bool active;          // the session is in the active-call table
    std::string cause;
    std::vector<std::string> call_states;
  };
  const Case cases[] = {
      {"connected after a portability query",
       "501",
       true,
       "10",
       {"conn:4930123:4969777:77:2:65:262011234567890"}},
      {"failed after a portability query",
       "502",
       true,
       "16",
       {"reje:4930123:4969777:77:2:0:262011234567890"}},
      {"session unknown", "503", false, "16", {}},
      {"no session id", "", false, "1", {}},
  };
  // The sink keeps every record, so the expected total grows by one per case instead of
  // restarting.
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only active cases put their session number into the table; the empty session of the last
    // case never reaches stoul.
    if (c.active) {
      active_calls.put(static_cast<std::uint32_t>(std::stoul(c.session)),
                       routing::SActiveCallInfo{
                           .calling_number = "4969777", .imnp_request_number = 77, .imnp_id = 2});
    }
    const std::string output = Radclient(Stop(c.session, c.cause));
    EXPECT_TRUE(Answered(output)) << output;
    const auto got = sink.waitFor(++records);
    ASSERT_EQ(got.size(), records);
    // Connect and disconnect time, duration, calling and called number, remote address, user, NAS
    // address, cause and IMSI form the line for every Stop, known session or not.
    EXPECT_EQ(got.back().line, "10:00:01,10:01:06,65,4969777,4930123,192.0.2.7,gw-user,10.0.0.1," +
                                   c.cause + ",262011234567890");
    EXPECT_EQ(got.back().duration, 65u);
    EXPECT_EQ(call_states.take(), c.call_states);
    // An empty table after each case shows a known session's entry is removed by its Stop.
    EXPECT_EQ(active_calls.size(), 0u);
    // The detail line is expected only when the session was in the active-call table; for the two
    // unknown cases it must be absent.
    EXPECT_EQ(Logged("[Detail] Radius Accounting 'STOP' message received for SessionId <" +
                     c.session + "> with cause value <" + c.cause + ">"),
              c.active);
  }
  // The switch is read under the global iMNP lock at every Stop.
  {
    std::lock_guard lock(imnp.mutex);
    imnp.EnableiMNPConnection = false;
  }
  // With the switch off, a known session still yields a record and leaves the table, but no call
  // state is sent.
  active_calls.put(504, routing::SActiveCallInfo{.calling_number = "4969777"});
  EXPECT_TRUE(Answered(Radclient(Stop("504", "10"))));
  EXPECT_EQ(sink.waitFor(++records).size(), records);
  EXPECT_TRUE(call_states.take().empty());
  EXPECT_EQ(active_calls.size(), 0u);
}

// A plain UDP socket for packets radclient will not build; each Exchange is one send and at most
// one receive.
class RawClient {
 public:
  explicit RawClient(unsigned port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  ~RawClient() { ::close(fd_); }

  // Sends and waits up to `wait_ms` for one answer; empty when none came.
  std::string Exchange(std::string_view packet, int wait_ms) {
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server_),
             sizeof server_);
    pollfd wait{fd_, POLLIN, 0};
    // Anything but 1 from poll, a timeout or an error, counts as no answer.
    if (::poll(&wait, 1, wait_ms) != 1) {
      return {};
    }
    std::string answer(4096, '\0');
    const ssize_t n = ::recv(fd_, answer.data(), answer.size(), 0);
    // A failed recv also gives an empty answer.
    answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return answer;
  }

 private:
  int fd_;
  sockaddr_in server_{};
};

TEST_F(AccountingWireTest, AnswersOnlyCheckedRequestsAndRecordsOnlyStops) {
  ASSERT_TRUE(StartAccounting());
  // Start and Interim-Update are answered at once and make no record.
  EXPECT_TRUE(Answered(Radclient("Acct-Status-Type = Start, Attr-26.34567.103 = 0x31")));
  EXPECT_TRUE(Answered(Radclient("Acct-Status-Type = Interim-Update")));

  // A packet made with another secret fails the Request Authenticator check: no answer, no
  // record, and the active call stays.
  active_calls.put(9, routing::SActiveCallInfo{.calling_number = "4969777"});
  // Signed with another secret, the Stop is dropped unanswered and the call of session 9 stays in
  // the table.
  EXPECT_FALSE(Answered(Radclient(Stop("9", "10"), "forged")));
  EXPECT_TRUE(
      LoggedSoon("[ERR] CRadiusAccountThread: Invalid Request Authenticator from "
                 "[127.0.0.1:"));
  EXPECT_EQ(active_calls.size(), 1u);

  RawClient raw(accounting->endpoint().port());
  struct Case {
    const char* name;
    std::string packet;
    std::string log;
  };
  // A six-byte attribute follows the header so the packet is longer than the bare 20-byte header;
  // only its code byte is then overwritten.
  std::string access =
      protocols::BuildAccountingRequest(1, std::string("\x28\x06\x00\x00\x00\x01", 6), "mivok");
  access[0] = 1;
  const Case cases[] = {
      {"header only", protocols::BuildAccountingRequest(1, "", "mivok"),
       "[ERR] CRadiusAccountThread: Message too short [20]"},
      {"an Access-Request", access, "[DBG] CRadiusAccountThread: Message [1] not handled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(raw.Exchange(c.packet, 300).empty());
    EXPECT_TRUE(LoggedSoon(c.log));
  }
  // None of the requests above, answered or dropped, produced a record or a call state.
  EXPECT_TRUE(sink.records().empty());
  EXPECT_TRUE(call_states.take().empty());
}

TEST_F(AccountingWireTest, ClientsWithASecretOfTheirOwnAreCheckedAndAnsweredWithIt) {
  // The per-client secret is in the table before the thread starts, and the default secret is then
  // refused for this address.
  routing_db->exec("INSERT INTO nassecrets (IPAddress, Secret) VALUES ('127.0.0.1', 'nas-key')");
  ASSERT_TRUE(StartAccounting());
  // radclient checks the Response Authenticator with the secret it was given.
  EXPECT_TRUE(Answered(Radclient(Stop("", "16"), "nas-key")));
  EXPECT_EQ(sink.waitFor(1).size(), 1u);
  // The same Stop signed with the default secret gets no answer and adds no record, so the count
  // stays at one.
  EXPECT_FALSE(Answered(Radclient(Stop("", "16"), "mivok")));
  EXPECT_EQ(sink.records().size(), 1u);
}

TEST_F(AccountingWireTest, StopIsAnsweredOnlyAfterItsCdrLineWasWritten) {
  // Without automatic confirmation the test posts each ticket's result itself.
  sink.confirm_at_once = false;
  ASSERT_TRUE(StartAccounting());

  // Confirmed late: the answer follows the confirmation.
  auto late = std::async(std::launch::async, [&] { return Radclient(Stop("", "16"), "mivok", 4); });
  ASSERT_EQ(sink.waitFor(1).size(), 1u);
  // Half a second after the record arrived radclient still has no answer, so the answer is held
  // back until confirmation.
  EXPECT_EQ(late.wait_for(500ms), std::future_status::timeout);
  accounting->postCallRecordsWritten(sink.records().back().ticket, true);
  const std::string output = late.get();
  EXPECT_TRUE(Answered(output)) << output;

  // The line could not be written: no answer, so that the gateway sends the Stop again.
  auto failed = std::async(std::launch::async, [&] { return Radclient(Stop("", "16")); });
  ASSERT_EQ(sink.waitFor(2).size(), 2u);
  accounting->postCallRecordsWritten(sink.records().back().ticket, false);
  EXPECT_FALSE(Answered(failed.get()));
  EXPECT_TRUE(
      LoggedSoon("[ERR] CRadiusAccountThread: CDR line not written, answer to "
                 "[127.0.0.1:"));

  // Never confirmed: the answer is given up after the wait, and a confirmation after that
  // sends nothing.
  auto never =
      std::async(std::launch::async, [&] { return Radclient(Stop("", "16"), "mivok", 4); });
  // radclient waits 4 s, longer than the 2 s the thread waits for the confirmation, so the missing
  // answer comes from the thread giving up.
  ASSERT_EQ(sink.waitFor(3).size(), 3u);
  EXPECT_TRUE(
      LoggedSoon("[ERR] CRadiusAccountThread: CDR line not confirmed within 2 s, answer "
                 "to [127.0.0.1:"));
  // The late confirmation must not bring an answer anymore.
  accounting->postCallRecordsWritten(sink.records().back().ticket, true);
  EXPECT_FALSE(Answered(never.get()));
}

TEST_F(AccountingWireTest, BindFailureIsReported) {
  settings.OwnIPAddress = "192.0.2.1";  // not an address of this host
  // Binding to that address fails, so StartAccounting returns false while the thread object
  // exists.
  EXPECT_FALSE(StartAccounting());
  EXPECT_TRUE(Logged("[ERR] CRadiusAccountThread::InitInstance(): Bind SocketError"));
  // The failed thread must still stop within 5 s.
  EXPECT_TRUE(accounting->stop(5s));
}

}  // namespace
}  // namespace cv::accounting
