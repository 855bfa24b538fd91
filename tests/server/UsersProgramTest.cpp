// A user added in the web administration's "Users" dialog decides the very next RADIUS
// request of the running callvane; deleting it does the same.
#include "CallvaneProgram.h"

namespace cv::server {
namespace {

using namespace std::chrono_literals;
using cv::test::Child;
using cv::test::Count;
using cv::test::WaitFor;

class UsersProgramTest : public test_support::CallvaneProgram {
 protected:
  std::string RadclientAs(const std::string& user, const std::string& password) {
    const auto request = folder_.write(
        "user-request.txt", "User-Name = \"" + user + "\", User-Password = \"" + password +
                                "\", Service-Type = Login-User, Called-Station-Id = "
                                "\"491511234567\", Calling-Station-Id = \"49697" +
                                std::to_string(++calls_) + "\"\n");
    return cv::test::Shell("radclient -x -r 1 -t 2 -f " + request.string() +
                           " 127.0.0.1:" + std::to_string(radius_port_) + " auth demo-secret 2>&1");
  }
  int calls_ = 0;  // each request is a new call (a repeated one gets the cached answer)

  static bool Accepted(const std::string& answer) {
    return answer.find("Received Access-Accept") != std::string::npos;
  }
  static bool Rejected(const std::string& answer) {
    return answer.find("Received Access-Reject") != std::string::npos;
  }
};

TEST_F(UsersProgramTest, AUserAddedOrDeletedInTheWebAdministrationDecidesTheNextRequest) {
  if (std::system("which radclient > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
  }
  // Own users, not the gateway system's, authenticate the requests.
  WriteSettings("RequireOstraSipAuthentication = 0\n");
  SetAdminPassword();
  auto server = Start();
  ASSERT_TRUE(WaitStarted(*server)) << Log();
  // The farm keeps reporting, so every accepted call finds its channel free again.
  Child sim({GATEWAY_SIM_PATH, "--interval", "0.3", "--duration", "60", "--host", "127.0.0.1",
             "--port", std::to_string(channel_port_)},
            runtime_dir().string(), folder_.path() / "gateway_sim.out");
  std::string answer;
  ASSERT_TRUE(WaitFor([&] { return Accepted(answer = RadclientAs("gw-user", "demo-pass")); }, 10s))
      << answer << Log();
  // A reject for the password's sake, as the log gives its reason.
  const auto password_rejects = [this] { return Count(Log(), "Reason: Wrong user password."); };
  const auto rejected_for_password = [&](std::size_t before) {
    return WaitFor([&] { return password_rejects() > before; }, 5s);
  };

  std::size_t before = password_rejects();
  EXPECT_TRUE(Rejected(RadclientAs("web-user", "web-pass")));
  EXPECT_TRUE(rejected_for_password(before)) << Log();

  auto web = Login();
  ASSERT_TRUE(web) << Log();
  ASSERT_TRUE(web->post("/api/dialog/users/save",
                        {{"user", "web-user"}, {"password", "web-pass"}, {"repeat", "web-pass"}}));
  EXPECT_TRUE(WaitFor([&] { return Accepted(answer = RadclientAs("web-user", "web-pass")); }, 10s))
      << answer << Log();

  const nlohmann::json users = web->get("/api/dialog/users");
  std::uint64_t id = 0;
  for (const auto& row : users.value("rows", nlohmann::json::array())) {
    if (row.value("user", "") == "web-user") {
      id = row.value("id", 0u);
    }
  }
  ASSERT_NE(id, 0u) << users.dump();
  EXPECT_EQ(users.dump().find("web-pass"), std::string::npos);
  ASSERT_TRUE(web->post("/api/dialog/users/delete", {{"ids", {id}}}));
  before = password_rejects();
  EXPECT_TRUE(Rejected(RadclientAs("web-user", "web-pass")));
  EXPECT_TRUE(rejected_for_password(before)) << Log();
}

}  // namespace
}  // namespace cv::server
