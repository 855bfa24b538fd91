// Requests parked for number portability: the query, the answer, failures with and
// without default routing, the loss of a connection, the sweep and late answers, through
// a stand-in of the iMNP client.
#include "RoutingHarness.h"
#include "service/routing/RejectReasons.h"

namespace cv::routing::test {
namespace {

class ImnpParkingTest : public RoutingHarness {
 protected:
  void SetUp() override {
    RoutingHarness::SetUp();
    if (IsSkipped()) {
      return;
    }
    routing_db->exec("INSERT INTO carriers (CarrierId, LAIN, CarrierSubId) VALUES (1, '26201', 1)");
    routing_db->exec(
        "INSERT INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId) VALUES (1, '4917', 1, "
        "2)");
    routing_db->exec(
        "INSERT INTO groupdetails (GroupId, Code, Label, DirectRoute, GroupFlag) VALUES (5, "
        "'4917', 'Mobile', '10.1.1.1', 1), (6, '491', 'Short', '10.2.2.2', 1)");
    settings.EnableiMNPConnection = 1;
    settings.SendMail = 1;
  }

  // Delivers one iMNP message and waits until the thread has handled it.
  template <class Post>
  void Deliver(Post&& post) {
    post();
    RunOnThread([] {});
  }

  std::size_t Parked() {
    std::size_t parked = 0;
    RunOnThread([&] { parked = thread->parkedRequests(); });
    return parked;
  }

  std::size_t CountLogged(std::string_view text) {
    std::size_t count = 0;
    for (const auto& line : TakeLog()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
};

TEST_F(ImnpParkingTest, AnswerResumesTheRequestAndLateAnswersAreDropped) {
  store.setInt("Settings", "iMNPRequestId", 24);
  store.setInt("Settings", "CvnSessionId", 24);
  ASSERT_TRUE(StartThread());  // both go on 25 past their saved values
  const auto request = Route("4917123456");
  EXPECT_EQ(request->answers, 0);
  ASSERT_EQ(imnp_client.queries.size(), 1u);
  EXPECT_EQ(imnp_client.queries[0].called, "4917123456");
  EXPECT_EQ(imnp_client.queries[0].calling, "4930111");
  EXPECT_EQ(imnp_client.queries[0].request_number, 50u);
  EXPECT_EQ(imnp_client.queries[0].imnp_id, 2);
  EXPECT_EQ(StoredSoon("iMNPRequestId", 50), 50);  // every 25th is written
  EXPECT_TRUE(Logged("[Detail] Sending iMNP Request to iMNP <2> for Called id <4917123456>..."));

  // Codes 4917 and 491 match: the shorter one decides target and length, both groups count.
  Deliver([&] { thread->postImnpAnswer(2, "#4917123456,x,50\r\n"); });
  EXPECT_EQ(request->answers, 1);
  EXPECT_EQ(request->target, "10.2.2.2");
  EXPECT_EQ(request->number, "7123456");
  EXPECT_EQ(request->label, "Mobile");
  EXPECT_EQ(Parked(), 0u);
  EXPECT_TRUE(Logged("[Detail] iMNP Response: #4917123456,x,50"));
  const auto call = active_calls.take(49);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->imnp_request_number, 50);
  EXPECT_EQ(call->imnp_id, 2);
  EXPECT_EQ(StoredSoon("CvnSessionId", 50), 50);

  // The same answer again finds no parked request.
  Deliver([&] { thread->postImnpAnswer(2, "#4917123456,x,50\n"); });
  EXPECT_EQ(request->answers, 1);
  EXPECT_EQ(CountLogged("[Detail] No. of elements in radius request map <0>"), 2u);

  // An unknown code rejects with the first five digits and tells the server.
  const auto unknown = Route("5555123", "4930111", "8");
  Deliver([&] { thread->postImnpAnswer(1, "#5555123,x,51\n"); });
  EXPECT_EQ(unknown->reason, kUnknownImnpCode);
  EXPECT_EQ(unknown->label, "55551");
  EXPECT_EQ(imnp_client.call_states, (std::vector<std::string>{"2:23:4930111:51:1"}));
  EXPECT_TRUE(Logged("[DBG] iMNP id for prefix not found in DB. Using default iMNP <1>..."));
  EXPECT_EQ(CallStatistics(), (std::vector<std::string>{"4930111|4917123456|7123456|10.2.2.2|",
                                                        "4930111|5555123|5555123||Unknown iMNP "
                                                        "code"}));

  // The stop stores both counters as they stand.
  thread->stop();
  EXPECT_EQ(store.getInt("Settings", "CvnSessionId", 0), 50);
  EXPECT_EQ(store.getInt("Settings", "iMNPRequestId", 0), 51);
}

// Requests parked together were created with the same counter value; each answer takes a
// session id of its own, so each call keeps its own active-call entry for its accounting.
TEST_F(ImnpParkingTest, ParkedRequestsGetSessionIdsOfTheirOwn) {
  ASSERT_TRUE(StartThread());
  const auto first = Route("4917000001", "4930111", "1");
  const auto second = Route("4917000002", "4930222", "2");
  EXPECT_EQ(first->session_id, second->session_id);  // as created

  // Answered in the other order.
  Deliver([&] { thread->postImnpAnswer(2, "#4917000002,x,2\n"); });
  Deliver([&] { thread->postImnpAnswer(2, "#4917000001,x,1\n"); });
  ASSERT_TRUE(first->redirected);
  ASSERT_TRUE(second->redirected);
  EXPECT_EQ(second->session_id, 1u);
  EXPECT_EQ(first->session_id, 2u);
  EXPECT_TRUE(Logged("CvnId:[1]"));
  EXPECT_TRUE(Logged("CvnId:[2]"));
  EXPECT_EQ(active_calls.size(), 2u);
  const auto call_two = active_calls.take(1);
  const auto call_one = active_calls.take(2);
  ASSERT_TRUE(call_one.has_value());
  ASSERT_TRUE(call_two.has_value());
  EXPECT_EQ(call_one->calling_number, "4930111");
  EXPECT_EQ(call_one->imnp_request_number, 1);
  EXPECT_EQ(call_two->calling_number, "4930222");
  EXPECT_EQ(call_two->imnp_request_number, 2);
}

TEST_F(ImnpParkingTest, FailuresConnectionLossAndSweep) {
  ASSERT_TRUE(StartThread());
  // A failed query without default routing: reason 7.
  const auto failed = Route("4917000001", "4930111", "1");
  Deliver([&] { thread->postImnpRequestFailed(2, "1"); });
  EXPECT_EQ(failed->reason, kLostImnpConnection);
  EXPECT_EQ(failed->label, "CvnRej");

  // With default routing it is routed through group 1 (no gateway here: no channel).
  {
    std::lock_guard lock(imnp.mutex);
    imnp.UseDefaultRouting = true;
  }
  const auto defaulted = Route("4917000002", "4930111", "2");
  Deliver([&] { thread->postImnpRequestFailed(2, "2"); });
  EXPECT_EQ(defaulted->reason, kNoFreeChannel);
  EXPECT_TRUE(Logged("[DBG] Using default routing"));
  {
    std::lock_guard lock(imnp.mutex);
    imnp.UseDefaultRouting = false;
  }

  // Losing server 2 resolves its parked requests, not those of server 1.
  const auto lost_a = Route("4917000003", "4930111", "3");
  const auto other = Route("5555000004", "4930111", "4");
  const auto lost_b = Route("4917000005", "4930111", "5");
  Deliver([&] { thread->postImnpConnectionLost(2, "10.0.0.9"); });
  EXPECT_EQ(lost_a->reason, kLostImnpConnection);
  EXPECT_EQ(lost_b->reason, kLostImnpConnection);
  EXPECT_EQ(other->answers, 0);
  EXPECT_EQ(CountLogged("[ERR] Could not send request to iMNP. Connection Lost."), 2u);
  EXPECT_TRUE(Logged("[DBG] Sending email : iMNP <10.0.0.9> not reachable."));
  EXPECT_EQ(main_window.alarms, (std::vector<std::string>{"iMNP:iMNP not reachable."}));

  // The sweep drops what waited more than 10 seconds, unanswered, and drops its server.
  clock.advance(std::chrono::seconds(10));
  Deliver([&] { thread->postImnpTimeoutSweep(); });
  EXPECT_EQ(Parked(), 1u);
  clock.advance(std::chrono::seconds(1));
  Deliver([&] { thread->postImnpTimeoutSweep(); });
  EXPECT_EQ(Parked(), 0u);
  EXPECT_EQ(other->answers, 0);
  EXPECT_EQ(imnp_client.dropped, (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(Logged("Removing radius request for CalledId <5555000004>...No iMNP response"));
  EXPECT_TRUE(Logged("[DBG] Closing existing TCP connection iMNPId <1>; Trying to establish"));

  // Its answer comes too late and is dropped.
  Deliver([&] { thread->postImnpAnswer(1, "#5555000004,x,4\n"); });
  EXPECT_EQ(other->answers, 0);

  EXPECT_EQ(Counters("X"), (std::vector<std::uint32_t>{4, 0, 0, 0, 0, 1, 3}));
  const auto rows = CallStatistics();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "4930111|4917000001|4917000001||iMNP connection lost");
}

}  // namespace
}  // namespace cv::routing::test
