// The extended routing rules in the running callvane: the demo's rule reached by radclient,
// and a rule saved through the web administration's rule editor taking the next request.

#include "CallvaneProgram.h"

namespace cv::server::test_support {
namespace {

class RoutingRulesProgramTest : public CallvaneProgram {
 protected:
  // Until a gateway reports it counts as silent (out of routing), and so do its SIMs.
  void ReportGateways() {
    Child sim({GATEWAY_SIM_PATH, "--once", "--host", "127.0.0.1", "--port",
               std::to_string(channel_port_)},
              runtime_dir().string(), folder_.path() / "gateway_sim.out");
    ASSERT_EQ(sim.wait(20s).value_or(-1), 0) << sim.output();
    ASSERT_TRUE(WaitFor(
        [&] { return routing_->scalar("SELECT COUNT(*) FROM gateways WHERE GWStatus = 0") == "6"; },
        10s));
  }

  void SetUp() override {
    CallvaneProgram::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (std::system("which radclient > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
    }
  }
};

TEST_F(RoutingRulesProgramTest, DemoRuleRoutesToTheLeastRecentlyUsedSimOfTheLain) {
  // Of the Vodafone SIMs of customer 1, SIM 6 (Frankfurt-2, port 2) was used longest ago.
  ostra_->exec("UPDATE simcards SET LastCVNExtendedUse = NOW() - INTERVAL 1 HOUR");
  ostra_->exec("UPDATE simcards SET LastCVNExtendedUse = NOW() - INTERVAL 2 HOUR WHERE SIMId = 6");
  WriteSettings("DetailLog = 7\n");
  auto child = Start();
  ASSERT_TRUE(WaitStarted(*child)) << child->output() << Log();
  ReportGateways();

  std::string answer;
  ASSERT_TRUE(WaitFor(
      [&] {
        answer = Radclient("882620249152123456");
        return answer.find("Received Access-Accept") != std::string::npos;
      },
      10s))
      << answer << Log();
  EXPECT_NE(answer.find("h323-redirect-ip-address=127.0.0.12"), std::string::npos) << answer;
  EXPECT_NE(answer.find("h323-redirect-number=0249152123456"), std::string::npos) << answer;
  EXPECT_TRUE(WaitFor(
      [&] {
        return Logged("DAD: 882620249152123456, OAD: 4969777, Host: ; Script prio 1 matched.");
      },
      5s))
      << Log();
  EXPECT_EQ(ostra_->scalar("SELECT SIMId FROM simcards ORDER BY LastCVNExtendedUse DESC LIMIT 1"),
            "6");

  // A number the rule does not match takes the normal routing.
  EXPECT_TRUE(WaitFor(
      [&] { return Radclient("491511234567").find("Received") != std::string::npos; }, 10s));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Logged(
            "[DBG] Redirecting call via script not matched: iRret = 18, continuing with default "
            "routing ...");
      },
      5s))
      << Log();
}

TEST_F(RoutingRulesProgramTest, RuleSavedInTheEditorTakesTheNextRequest) {
  WriteSettings();
  SetAdminPassword();
  auto child = Start();
  ASSERT_TRUE(WaitStarted(*child)) << child->output() << Log();
  auto web = Login();
  ASSERT_TRUE(web) << Log();
  ReportGateways();

  // No rule knows "77" yet: the normal routing rejects the number.
  EXPECT_NE(Radclient("7712345").find("Received Access-Reject"), std::string::npos) << Log();

  nlohmann::json list = web->get("/api/dialog/rules/list");
  ASSERT_EQ(list["rows"].size(), 1u) << list.dump();
  nlohmann::json rules = list["rows"];
  rules.insert(rules.begin(),
               nlohmann::json{{"Id", 0},
                              {"name", "Hamburg"},
                              {"DAD", "^77(\\d+)$"},
                              {"Translation", "{dad.1}"},
                              {"priorization", "gateways.serialnumber = 'QSN0006' DESC"},
                              {"StopCheckIfNoSim", 1}});
  // A pattern that does not compile is refused with the regex error, and nothing is stored.
  nlohmann::json broken = rules;
  broken[1]["OAD"] = "(49";
  EXPECT_FALSE(web->post("/api/dialog/rules/save", {{"rules", broken}}));
  // Nor is a request without a list taken as "delete every rule".
  EXPECT_FALSE(web->post("/api/dialog/rules/save", {{"rules", "none"}}));
  EXPECT_FALSE(web->post("/api/dialog/rules/save", {{"rules", {{{"DAD", 7}, {"Id", "x"}}}}}));
  EXPECT_EQ(routing_->scalar("SELECT COUNT(*) FROM routingrules"), "1");

  ASSERT_TRUE(web->post("/api/dialog/rules/save", {{"rules", rules}}));
  EXPECT_EQ(routing_->scalar("SELECT GROUP_CONCAT(CONCAT(Priority, ':', name) ORDER BY Priority) "
                             "FROM routingrules"),
            "1:Hamburg,2:SIM by LAIN");
  const std::string answer = Radclient("7712345");
  EXPECT_NE(answer.find("Received Access-Accept"), std::string::npos) << answer << Log();
  EXPECT_NE(answer.find("h323-redirect-ip-address=127.0.0.16"), std::string::npos) << answer;
  EXPECT_NE(answer.find("h323-redirect-number=12345"), std::string::npos) << answer;
}

}  // namespace
}  // namespace cv::server::test_support
