// The running callvane: a carrier change saved through the web administration decides the
// very next RADIUS request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "CallvaneProgram.h"

namespace cv::server {
namespace {

using namespace std::chrono_literals;
using ::cv::test::Count;

class CarriersProgramTest : public test_support::CallvaneProgram {};

TEST_F(CarriersProgramTest, ACarrierChangeFromTheWebAdministrationDecidesTheNextRequest) {
  if (std::system("which radclient > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
  }
  WriteSettings();
  SetAdminPassword();
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << server->output() << Log();
  // The demo farm keeps reporting, so a booked channel is free again at the next report.
  ::cv::test::Child sim({GATEWAY_SIM_PATH, "--host", "127.0.0.1", "--port",
                         std::to_string(channel_port_), "--interval", "0.2", "--duration", "60"},
                        runtime_dir().string(), folder_.path() / "gateway_sim.out");
  auto web = Login();
  ASSERT_TRUE(web);

  // Vodafone (carrier 2) has 49152: the demo farm's Vodafone channels take the call.
  std::string answer;
  ASSERT_TRUE(::cv::test::WaitFor(
      [&] {
        answer = Radclient("491521234567");
        return answer.find("Received Access-Accept") != std::string::npos;
      },
      10s))
      << answer << Log();

  // Without 49152 no carrier serves the number: the next request is refused at once.
  const auto vodafone = [](const char* prefixes, const char* imnp_ids) {
    return nlohmann::json{{"id", 2},         {"name", "Vodafone"},   {"lain", "26202"},
                          {"sub_id", 1},     {"prefixes", prefixes}, {"imnp_ids", imnp_ids},
                          {"precede", false}};
  };
  ASSERT_TRUE(web->post("/api/dialog/carriers/store", vodafone("49162, 49172.", "1,1")));
  answer = Radclient("491521234568");
  EXPECT_NE(answer.find("Received Access-Reject"), std::string::npos) << answer << Log();

  // A refused change (an iMNP id missing for a prefix) leaves the carrier as it was.
  EXPECT_FALSE(web->post("/api/dialog/carriers/store", vodafone("49152,49162", "1")));
  answer = Radclient("491521234569");
  EXPECT_NE(answer.find("Received Access-Reject"), std::string::npos) << answer << Log();

  // The log thread writes the second reject's line a moment after the answer went out.
  EXPECT_TRUE(::cv::test::WaitFor([&] { return Count(Log(), "Reason: LAIN unknown.") == 2u; }, 5s))
      << Log();

  // The prefix back: routed again.
  ASSERT_TRUE(web->post("/api/dialog/carriers/store", vodafone("49152,49162", "1,1")));
  int number = 0;
  EXPECT_TRUE(::cv::test::WaitFor(
      [&] {
        answer = Radclient("4915212346" + std::to_string(++number));
        return answer.find("Received Access-Accept") != std::string::npos;
      },
      10s))
      << answer << Log();
  EXPECT_EQ(Count(Log(), "Reason: LAIN unknown."), 2u) << Log();
  EXPECT_EQ(routing_->scalar("SELECT GROUP_CONCAT(Prefix ORDER BY Prefix) FROM carrierprefix "
                             "WHERE CarrierId = 2"),
            "49152,49162");

  sim.signal(SIGTERM);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(60s).value_or(-1), 0) << server->output();
}

}  // namespace
}  // namespace cv::server
