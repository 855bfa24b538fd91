// The rules against a real MariaDB holding the gateway system's SIM, port, gateway, carrier
// and colour tables, and the routing database's rules and gateways.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "service/routing/RoutingRequest.h"
#include "service/rules/ExtRoutingRules.h"
#include "service/rules/LogCapture.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::rules {
namespace {

// Stands in for a routing request: both answers do nothing and the peer address is fixed, so tests
// check only the outcome and the rewritten number.
class Request final : public routing::RoutingRequest {
 public:
  void answerRedirect(std::string_view, std::string_view, std::string_view, std::string_view,
                      std::string_view, std::span<const std::string>) override {}
  void answerReject(int, std::string_view) override {}
  std::string peerAddress() const override { return "127.0.0.1:1812"; }
};

// Copies the test database's name and its server's connection settings, casting the port to
// std::int32_t.
app::SDatabaseParams Params(const test::TestDatabase& database) {
  app::SDatabaseParams params;
  params.Name = database.name();
  params.Host = database.server().host;
  params.Port = static_cast<std::int32_t>(database.server().port);
  params.User = database.server().user;
  params.Password = database.server().password;
  return params;
}

// Gateway 1 (QSN0001, 10.0.0.1) is in routing with SIMs on ports 1 to 3; gateway 2
// (QSN0002, 10.0.0.2) is out of routing with its SIM on port 1.
class ExtRoutingRulesDbTest : public ::testing::Test {
 protected:
  // Without a server named by the environment the test is skipped before any database is made.
  // Links answers the active-gateway question by serial from the routing gateways table, so both
  // gateway tables carry the same serials.
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_ = std::make_unique<test::TestDatabase>(*server_, "rules_routing");
    ostra_ = std::make_unique<test::TestDatabase>(*server_, "rules_ostra");
    test::LoadSchema(*routing_);
    test::LoadSchema(*ostra_, std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
    routing_->exec(
        "INSERT INTO gateways (GatewayId, Name, SerialNumber, GWStatus, Flags) VALUES "
        "(1, 'gw1', 'QSN0001', 0, 0), (2, 'gw2', 'QSN0002', 1, 0)");
    ostra_->exec(
        "INSERT INTO gateways (GatewayId, Name, IPAddr, SerialNumber, customer_id) VALUES "
        "(1, 'gw1', '10.0.0.1', 'QSN0001', 1), (2, 'gw2', '10.0.0.2', 'QSN0002', 1)");
    ostra_->exec(
        "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, custid) VALUES "
        "(1, 'Telekom', '26201', 1, 1), (2, 'Vodafone', '26202', 1, 1)");
    ostra_->exec(
        "INSERT INTO custdefinedcolors (AutoId, colorref, custid, colorname) VALUES "
        "(1, 255, 1, 'red')");
    // Only SIM 1's simcolor equals the one colour row's colorref, so only it has a colour name.
    // The IMSIs of SIMs 1 and 3 begin 26201, and those of SIMs 2 and 4 begin 26202.
    ostra_->exec(
        "INSERT INTO simcards (SIMId, IMSI, OwnNumber, CarrierSubId, CustId, simcolor) VALUES "
        "(1, '262011000000001', '+4915100001', 1, 1, 255), "
        "(2, '262021000000002', '+4915200002', 1, 1, 0), "
        "(3, '262011000000003', '+4915100003', 1, 1, 0), "
        "(4, '262021000000004', '+4915200004', 1, 1, 0)");
    // Each ctrlinfo letter is unique, so port.info = {oad} with calling number a picks SIM 1 on
    // gateway 1, and with d picks only SIM 4, on gateway 2.
    ostra_->exec(
        "INSERT INTO ctrls (ctrlid, SIMId, GWId, ctrlno, ctrlinfo) VALUES "
        "(1, 1, 1, 1, 'a'), (2, 2, 1, 2, 'b'), (3, 3, 1, 3, 'c'), (4, 4, 2, 1, 'd')");
  }

  // The callback captures this and reads the fixture's cache of active serials, so a rules object
  // made from these links must not outlive the fixture.
  SExtRoutingRulesLinks Links(bool require_customer = false) {
    return SExtRoutingRulesLinks{
        .routing = Params(*routing_),
        .ostra = Params(*ostra_),
        .require_ostra_sip_authentication = require_customer,
        .is_active_gateway = [this](std::string_view serial) { return Active().contains(serial); },
        .logger = log_.logger()};
  }

  // Loads the active serials once, on first use, so later changes to the routing gateways table
  // are not seen in that test.
  const std::set<std::string, std::less<>>& Active() {
    if (!active_) {
      auto connection = routing_->connect();
      active_ = LoadActiveGateways(*connection);
    }
    return *active_;
  }

  // values must be the 14 SQL literals in the column order shown. A pattern written \\\\d in the
  // C++ source is \\d in the SQL text, which the server stores as \d.
  void AddRule(const std::string& values) {
    routing_->exec(
        "INSERT INTO routingrules (name, OAD, DAD, OHost, Selector, Translation, Priority, "
        "StopCheckIfNoSim, priorization, AutoAddSelectorQuotes, E164OADTranslate, "
        "E164DADTranslate, CbMatchOpMode, SkipIfNotMatch) VALUES (" +
        values + ")");
  }

  // HandleExtRoutingRules may rewrite number in place; the request was given copies first, so it
  // keeps the original called number.
  routing::SRuleOutcome Route(CExtRoutingRules& rules, const std::string& oad, std::string& number,
                              std::uint32_t customer = 1, std::string_view host = "192.0.2.7") {
    Request request;
    request.calling_number = oad;
    request.called_number = number;
    return rules.HandleExtRoutingRules(host, customer, number, request);
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> routing_;
  std::unique_ptr<test::TestDatabase> ostra_;
  std::optional<std::set<std::string, std::less<>>> active_;
  LogCapture log_;
};

struct RuleCase {
  const char* name;
  const char* rule;  // the VALUES of one routingrules row
  const char* oad;
  const char* dad;
  int result;
  const char* number;     // the translated number on result 0
  const char* condition;  // the selector's condition ("" = not checked)
};

// Each case routes one rule alone and checks result, matched flag, number and target; cases with a
// condition are also evaluated dry.
TEST_F(ExtRoutingRulesDbTest, EdgeCasesOfOneRule) {
  // With DAD pattern ^(\d) on 3491, {dad.1} is 3, the selector picks port 3 and the translation
  // writes 03 then 3491. With ^0(\d+) on 0301 and ^00(\d+) on 0049151, {e164oad} is +49301 and
  // {e164dad} is +49151.
  const RuleCase cases[] = {
      {"empty patterns match every call", "'', '', '', '', '', '{dad}', 1, 0, '', 0, '', '', '', 0",
       "0301", "49151777", 0, "49151777", ""},
      {"^49 matches 49...", "'', '', '^49', '', '', '{dad}', 1, 0, '', 0, '', '', '', 0", "0301",
       "49151777", 0, "49151777", ""},
      {"^49 does not match 049...", "'', '', '^49', '', '', '{dad}', 1, 0, '', 0, '', '', '', 0",
       "0301", "049151777", 18, "", ""},
      {"49 matches 049...", "'', '', '49', '', '', '{dad}', 1, 0, '', 0, '', '', '', 0", "0301",
       "049151777", 0, "049151777", ""},
      {"sim.lain = {dad.1} with quotes",
       "'', '', '^(\\\\d{5})', '', 'sim.lain = {dad.1}', '{dad}', 1, 0, '', 1, '', '', '', 0",
       "0301", "26202777", 0, "26202777", "carriers.lain = '26202'"},
      {"a selector without placeholder stays as written and fails",
       "'', '', '', '', 'sim.lain = \\'26201\\'', '{dad}', 1, 0, '', 0, '', '', '', 0", "0301",
       "49151777", 18, "", "sim.lain = '26201'"},
      {"{ctrls.ctrlno}{dad} on port 3",
       "'', '', '^(\\\\d)', '', 'port.number = {dad.1}', '{ctrls.ctrlno}{dad}', 1, 0, '', 1, '', "
       "'', '', 0",
       "0301", "3491", 0, "033491", "ctrls.ctrlno = '3'"},
      {"a selector name in a translation",
       "'', '', '', '', 'port.info = {oad}', '{sim.lain}-{gateway.name}-{sim.color}', 1, 0, '', "
       "1, '', '', '', 0",
       "a", "49", 0, "26201-gw1-red", "ctrls.ctrlinfo = 'a'"},
      {"the only SIM is on a gateway out of routing",
       "'', '', '', '', 'port.info = {oad}', '{dad}', 1, 0, '', 1, '', '', '', 0", "d", "49", 19,
       "", ""},
      {"no SIM row", "'', '', '', '', 'port.info = {oad}', '{dad}', 1, 0, '', 1, '', '', '', 0",
       "x", "49", 4, "", ""},
      {"an empty translation", "'', '', '', '', '', '{nothing}', 1, 0, '', 0, '', '', '', 0", "a",
       "49", 19, "", ""},
      {"OAD and DAD translations feed the final one",
       "'', '^0(\\\\d+)', '^00(\\\\d+)', '', '', '{e164oad}>{e164dad}', 1, 0, '', 0, "
       "'+49{oad.1}', '+{dad.1}', '', 0",
       "0301", "0049151", 0, "+49301>+49151", ""},
      {"a non-plain value without quotes fails",
       "'', '', '', '', 'port.info = {oad}', '{dad}', 1, 0, '', 0, '', '', '', 0", "a b", "49", 18,
       "", ""},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting every case with only its rule and all SIM usage stamps cleared keeps earlier picks
    // from steering this case's SIM choice.
    routing_->exec("DELETE FROM routingrules");
    ostra_->exec("UPDATE simcards SET LastCVNExtendedUse = NULL");
    AddRule(c.rule);
    CExtRoutingRules rules(Links());
    rules.InitExtRoutingRules();
    ASSERT_TRUE(rules.loaded());
    std::string number = c.dad;
    const routing::SRuleOutcome outcome = Route(rules, c.oad, number);
    EXPECT_EQ(outcome.result, c.result);
    // Only the case named ^49 does not match 049... gets 18 without a pattern match; the other
    // cases with 18 matched and then failed at the selector or the placeholder check.
    EXPECT_EQ(outcome.matched, !(c.result == 18 && std::string_view(c.name).starts_with("^49")));
    // Gateway 2 is out of routing, so every routed case must land on gateway 1's address.
    if (c.result == 0) {
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(outcome.direct_route_flag, 1);
      EXPECT_EQ(outcome.target, "10.0.0.1");
    } else {
      EXPECT_EQ(number, c.dad);
    }
    if (*c.condition != '\0') {
      // The dry run gives the same condition without touching the SIMs.
      auto ostra = ostra_->connect();
      // ohost h differs from Route's host; no rule in these cases has a host pattern, so the
      // results still agree.
      const SRuleContext context{.ostra = *ostra,
                                 .is_active_gateway = Links().is_active_gateway,
                                 .dry_run = true,
                                 .log = log_.logger()};
      const SRulesEvaluation dry = EvaluateRulesFor(
          *rules.current(), SRuleSubjects{.oad = c.oad, .dad = c.dad, .ohost = "h"}, context);
      // The condition is the filled selector mapped to columns: sim.lain = {dad.1} on 26202777
      // gives carriers.lain = '26202', while a selector without placeholders comes back as
      // written.
      EXPECT_EQ(dry.run.condition, c.condition);
      EXPECT_EQ(dry.result, c.result);
    }
    log_.Take();
  }
}

// The selector has no placeholder, so sim.lain = '26201' enters the statement as written and the
// database refuses it; the log must then carry the statement in 200-character pieces.
TEST_F(ExtRoutingRulesDbTest, DatabaseErrorIsLoggedWithTheStatementInPieces) {
  // A long priorization makes the statement longer than 800 characters.
  AddRule("'', '', '', '', 'sim.lain = \\'26201\\'', '{dad}', 1, 0, 'simcards.simid" +
          std::string(200, ' ') + "', 0, '', '', '', 0");
  CExtRoutingRules rules(Links());
  rules.InitExtRoutingRules();
  std::string number = "49151";
  EXPECT_EQ(Route(rules, "1", number).result, 18);
  const std::vector<std::string> lines = log_.Take();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_NE(lines[1].find("[ERR] CRadiusSrvThread::DBGetRouteExValuesAndTranslate Error: "),
            std::string::npos);
  std::string statement;
  for (std::size_t i = 2; i < 6; ++i) {
    const std::size_t tag = lines[i].find("[ERR] ");
    ASSERT_NE(tag, std::string::npos) << lines[i];
    const std::string piece = lines[i].substr(tag + 6);
    if (i < 5) {
      EXPECT_EQ(piece.size(), 200u);
    }
    statement += piece;
  }
  // The statement begins with the SIM and port columns, keeps the selector before order by, and
  // ends by ordering on the usage stamp, seconds then milliseconds.
  EXPECT_TRUE(statement.starts_with("select simcards.simid, ctrls.ctrlid")) << statement;
  EXPECT_NE(statement.find("and sim.lain = '26201'  order by simcards.simid"), std::string::npos);
  EXPECT_TRUE(statement.ends_with(
      "simcards.LastCVNExtendedUse ASC, simcards.LastCVNExtendedUseMilliseconds ASC"));
}

// The DAD pattern keeps five digits, so 26201999 gives sim.lain = '26201', which SIMs 1 and 3
// meet. SIM 3's stamp is older, so it goes first; once it is stamped, SIM 1 is the older and is
// next, then SIM 3 again. The translation writes the chosen SIM's id.
TEST_F(ExtRoutingRulesDbTest, TwoMatchingSimsAlternateByTheirUsageStamp) {
  AddRule("'', '', '', '', 'sim.lain = {dad.1}', '{simcards.simid}', 1, 0, '', 1, '', '', '', 0");
  routing_->exec("UPDATE routingrules SET DAD = '^(\\\\d{5})'");
  ostra_->exec("UPDATE simcards SET LastCVNExtendedUse = NOW() - INTERVAL 1 HOUR WHERE SIMId = 1");
  ostra_->exec("UPDATE simcards SET LastCVNExtendedUse = NOW() - INTERVAL 2 HOUR WHERE SIMId = 3");
  CExtRoutingRules rules(Links());
  rules.InitExtRoutingRules();
  std::vector<std::string> chosen;
  for (int call = 0; call < 3; ++call) {
    std::string number = "26201999";
    ASSERT_EQ(Route(rules, "1", number).result, 0);
    chosen.push_back(number);
    // The stamp has a second and a millisecond part; keep calls apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"3", "1", "3"}));
  EXPECT_EQ(ostra_->scalar("SELECT COUNT(*) FROM simcards WHERE LastCVNExtendedUse > NOW() - "
                           "INTERVAL 1 MINUTE"),
            "2");
}

// No ctrlinfo is none, so the first rule finds no SIM. With stop 0 the second rule, priority 2,
// routes and writes second; with stop 1 the first rule's 4 is final and the number stays.
TEST_F(ExtRoutingRulesDbTest, NoSimPassesToTheNextRuleUnlessTheRuleStops) {
  for (const int stop : {0, 1}) {
    SCOPED_TRACE(stop);
    routing_->exec("DELETE FROM routingrules");
    AddRule("'first', '', '', '', 'ctrls.ctrlinfo = \\'none\\'', 'first', 1, " +
            std::to_string(stop) + ", '', 0, '', '', '', 0");
    AddRule("'second', '', '', '', '', 'second', 2, 0, '', 0, '', '', '', 0");
    CExtRoutingRules rules(Links());
    rules.InitExtRoutingRules();
    std::string number = "49";
    const routing::SRuleOutcome outcome = Route(rules, "1", number);
    EXPECT_EQ(outcome.result, stop == 0 ? 0 : 4);
    EXPECT_EQ(number, stop == 0 ? "second" : "49");
  }
}

// With the customer condition on, customer 1, which owns both ostra gateways, finds a SIM, and
// customer 2 gets 4.
TEST_F(ExtRoutingRulesDbTest, CustomerConditionKeepsToTheCustomersGateways) {
  AddRule("'', '', '', '', '', '{dad}', 1, 0, '', 0, '', '', '', 0");
  CExtRoutingRules rules(Links(true));
  rules.InitExtRoutingRules();
  std::string number = "49";
  EXPECT_EQ(Route(rules, "1", number, 1).result, 0);
  EXPECT_EQ(Route(rules, "1", number, 2).result, 4);
}

TEST_F(ExtRoutingRulesDbTest, CallbackSaveThenRestore) {
  // An outgoing call through SIM 1 saves who called whom; the callee's callback to the SIM's
  // number is then put through to the original caller.
  AddRule(
      "'out', '^0', '', '', 'ctrls.ctrlinfo = \\'a\\'', '{e164dad}', 1, 1, '', 0, '{oad}', "
      "'{dad}', 'Save', 0");
  AddRule(
      "'back', '^\\\\+', '', '', 'ctrls.ctrlinfo = \\'a\\'', '{e164dad}', 2, 1, '', 0, '{oad}', "
      "'{dad}', 'Restore', 1");
  CExtRoutingRules rules(Links());
  rules.InitExtRoutingRules();
  std::string number = "+4917012345";
  // 0301234 calling +4917012345 goes out through SIM 1 on port a with the called number unchanged;
  // the cache row ties both numbers to SIM 1's own number.
  ASSERT_EQ(Route(rules, "0301234", number).result, 0);
  EXPECT_EQ(number, "+4917012345");
  EXPECT_EQ(ostra_->scalar("SELECT CONCAT(oad, '|', dad, '|', SimNumber) FROM callbackcache"),
            "0301234|+4917012345|+4915100001");

  // Rule out does not take a calling number starting with +, so rule back finds the saved row and
  // rewrites the called number to the first caller, leaving the calling number as is.
  number = "+4915100001";
  const routing::SRuleOutcome back = Route(rules, "+4917012345", number);
  EXPECT_EQ(back.result, 0);
  EXPECT_EQ(number, "0301234");
  EXPECT_EQ(back.calling_number, "+4917012345");

  // Nobody called this number through the SIM: the rule is skipped with 19.
  number = "+4915100001";
  EXPECT_EQ(Route(rules, "+4999", number).result, 19);
}

// The called number holds quotes, a second statement and a comment mark, and is used as both
// numbers. Quoted or bare, simcards must still hold four rows afterwards.
TEST_F(ExtRoutingRulesDbTest, HostileCalledNumberChangesNoStatement) {
  const std::string hostile = "1' OR '1'='1'; DELETE FROM simcards; -- \\'";
  for (const int quotes : {1, 0}) {
    SCOPED_TRACE(quotes);
    routing_->exec("DELETE FROM routingrules");
    AddRule("'', '', '', '', 'sim.ownnumber = {dad}', '{dad}', 1, 0, '', " +
            std::to_string(quotes) + ", '{dad}', '{dad}', 'Save', 0");
    CExtRoutingRules rules(Links());
    rules.InitExtRoutingRules();
    std::string number = hostile;
    const routing::SRuleOutcome outcome = Route(rules, hostile, number);
    // Quoted: the whole text is looked for as a number and not found. Bare: refused.
    EXPECT_EQ(outcome.result, quotes == 1 ? 4 : 18);
    EXPECT_EQ(log_.CountTaken("a placeholder value outside quotes is not plain"),
              quotes == 1 ? 0 : 1);
    EXPECT_EQ(ostra_->scalar("SELECT COUNT(*) FROM simcards"), "4");
  }
  // A matching SIM with a hostile own number: saved to the callback cache as a value.
  ostra_->exec("UPDATE simcards SET OwnNumber = '" + ostra_->connect()->escape("1'); -- \\'") +
               "' WHERE SIMId = 1");
  // With no WHERE this changes the rule left by the last loop pass, turning quoting on and
  // selecting port a by the calling number.
  routing_->exec(
      "UPDATE routingrules SET Selector = 'port.info = {oad}', AutoAddSelectorQuotes = 1");
  CExtRoutingRules rules(Links());
  rules.InitExtRoutingRules();
  std::string number = hostile;
  EXPECT_EQ(Route(rules, "a", number).result, 0);
  // SimNumber must equal OwnNumber exactly, so the own number was saved as a value.
  EXPECT_EQ(ostra_->scalar("SELECT SimNumber = OwnNumber FROM callbackcache, simcards WHERE "
                           "SIMId = 1"),
            "1");
  EXPECT_EQ(ostra_->scalar("SELECT COUNT(*) FROM simcards"), "4");
}

// The reloader flips the translation between two and one and reloads 40 times while this thread
// routes; every routed number must be exactly one or two, which shows each call saw one whole
// list.
TEST_F(ExtRoutingRulesDbTest, ReloadWhileRequestsAreRouted) {
  AddRule("'', '', '', '', '', 'one', 1, 0, '', 0, '', '', '', 0");
  CExtRoutingRules rules(Links());
  rules.InitExtRoutingRules();
  // Fills the active-serial cache before the second thread starts, so no call in the loop has to
  // load it.
  Active();
  std::atomic<bool> done = false;
  std::thread reloader([&] {
    for (int i = 0; i < 40; ++i) {
      routing_->exec(std::string("UPDATE routingrules SET Translation = '") +
                     (i % 2 == 0 ? "two" : "one") + "'");
      rules.InitExtRoutingRules();
    }
    done = true;
  });
  int routed = 0;
  int unloaded = 0;
  while (!done) {
    std::string number = "49";
    Request request;
    request.calling_number = "1";
    // A call that arrives while the list is being read finds no rules (the old list goes
    // first) and takes the normal routing; a call with rules sees one whole list.
    if (!rules.loaded()) {
      ++unloaded;
      continue;
    }
    const routing::SRuleOutcome outcome = rules.HandleExtRoutingRules("h", 1, number, request);
    // An 18 without a pattern match is counted like loaded() being false.
    if (outcome.result == 18 && !outcome.matched) {
      ++unloaded;
      continue;
    }
    ASSERT_EQ(outcome.result, 0);
    ASSERT_TRUE(number == "one" || number == "two") << number;
    ++routed;
  }
  reloader.join();
  EXPECT_GT(routed, 0);
  // After the last reload the list must be in place.
  EXPECT_TRUE(rules.loaded());
}

// Rule b has priority 5 and rule a priority 2; the list keeps ascending priority, so a comes first
// although it was inserted second.
TEST_F(ExtRoutingRulesDbTest, LoadKeepsPriorityOrderAndAFailedLoadLeavesNoRules) {
  AddRule("'b', '', '', '', '', 'b', 5, 0, '', 0, '', '', '', 0");
  AddRule("'a', '', '', '', '', 'a', 2, 0, '', 0, '', '', '', 0");
  CExtRoutingRules rules(Links());
  rules.InitExtRoutingRules();
  ASSERT_EQ(rules.current()->size(), 2u);
  EXPECT_EQ(rules.current()->rule(0).name, "a");
  EXPECT_EQ(rules.current()->rule(1).priority, 5);

  // Dropping the table makes the reload fail. That clears the old list too and logs one load
  // error.
  routing_->exec("DROP TABLE routingrules");
  rules.InitExtRoutingRules();
  EXPECT_FALSE(rules.loaded());
  EXPECT_EQ(log_.CountTaken("[ERR] CRadiusSrvThread::InitExtRoutingRules Error: "), 1);
}

// A dry run of a saving rule finds a SIM but leaves every stamp NULL and the callback cache empty;
// routing the same call for real writes one of each.
TEST_F(ExtRoutingRulesDbTest, DryRunWritesNothing) {
  AddRule("'', '', '', '', '', '{dad}', 1, 0, '', 0, '{oad}', '{dad}', 'Save', 0");
  CExtRoutingRules rules(Links());
  rules.InitExtRoutingRules();
  auto ostra = ostra_->connect();
  const SRuleContext context{
      .ostra = *ostra, .is_active_gateway = Links().is_active_gateway, .dry_run = true};
  const SRulesEvaluation dry = EvaluateRulesFor(
      *rules.current(), SRuleSubjects{.oad = "1", .dad = "49", .ohost = "h"}, context);
  EXPECT_EQ(dry.result, 0);
  ASSERT_TRUE(dry.run.sim);
  EXPECT_EQ(ostra_->scalar("SELECT COUNT(*) FROM simcards WHERE LastCVNExtendedUse IS NOT NULL"),
            "0");
  EXPECT_EQ(ostra_->scalar("SELECT COUNT(*) FROM callbackcache"), "0");

  std::string number = "49";
  ASSERT_EQ(Route(rules, "1", number).result, 0);
  EXPECT_EQ(ostra_->scalar("SELECT COUNT(*) FROM simcards WHERE LastCVNExtendedUse IS NOT NULL"),
            "1");
  EXPECT_EQ(ostra_->scalar("SELECT COUNT(*) FROM callbackcache"), "1");
}

}  // namespace
}  // namespace cv::rules
