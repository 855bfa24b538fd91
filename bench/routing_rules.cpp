// The extended routing rules: routed calls per second through a matching rule (SIM query
// and usage stamp on the gateway system's database per call, gateways in routing from the
// routing tables in memory), and the time one evaluation of 10 rules spends outside the
// database (pattern matching, selector condition, translation).
//
//   CALLVANE_TEST_DB_PORT=33116 CALLVANE_TEST_DB_USER=cvtest CALLVANE_TEST_DB_PASSWORD=secret
//   build-dir/bench/routing_rules   (with those three variables in the environment)
//
// Creates the databases cv_bench_rules and cv_bench_rules_ostra with the project's tables,
// fills them (10 rules, 100 carriers, 10,000 SIM cards on ports of 1,000 gateways, 142 of
// which are out of routing) and drops them at the end.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/BenchDatabase.h"
#include "db/DbConnection.h"
#include "service/routing/RoutingRequest.h"
#include "service/routing/RoutingSnapshot.h"
#include "service/rules/ExtRoutingRules.h"
#include "service/rules/RuleEvaluation.h"
#include "service/rules/RuleTemplates.h"

namespace {

// Both databases are dropped and recreated by Farm, so these names must not be in other use on the
// server.
constexpr const char* kRoutingDatabase = "cv_bench_rules";
constexpr const char* kOstraDatabase = "cv_bench_rules_ostra";

using cv::bench::Parameters;
using cv::bench::TableDefinition;

// Nine rules that do not match the benchmark's calls, then the one that does.
const char* const kRules =
    "INSERT INTO routingrules (name, OAD, DAD, OHost, Selector, Translation, Priority, "
    "StopCheckIfNoSim, AutoAddSelectorQuotes) VALUES "
    "('r1', '', '^4915[0-9]{8}$', '', 'sim.lain = \\'26201\\'', '{dad}', 1, 0, 0), "
    "('r2', '^\\\\+1', '', '', '', '{dad}', 2, 0, 0), "
    "('r3', '', '^00(\\\\d+)$', '', 'carrier.subid = {dad.1}', '{dad.1}', 3, 0, 1), "
    "('r4', '', '', '^10\\\\.9\\\\.', '', '{dad}', 4, 0, 0), "
    "('r5', '', '^77(\\\\d{3})', '', 'port.number = {dad.1}', '{dad}', 5, 0, 1), "
    "('r6', '^0(30|40|89)', '^49', '', '', '{dad}', 6, 0, 0), "
    "('r7', '', '(\\\\d)0{5}', '', '', '{dad}', 7, 0, 0), "
    "('r8', '', '^\\\\*', '', '', '{dad}', 8, 0, 0), "
    "('r9', 'anonymous', '', '', '', '{dad}', 9, 0, 0), "
    "('lain', '', '^88(\\\\d{5})(\\\\d+)$', '', 'sim.lain = {dad.1}', "
    "'{ctrls.ctrlno}{dad.2}', 10, 1, 1)";

// Builds both databases for a run and drops them again in its destructor; every table definition
// comes from the project's schema scripts, so the benchmark follows schema changes.
class Farm {
 public:
  Farm() {
    // An empty database name connects without selecting one, so the following statements can drop
    // and create both databases.
    const auto p = Parameters("");
    admin_.open("", p.Host, p.User, p.Password, static_cast<unsigned>(p.Port));
    for (const char* database : {kRoutingDatabase, kOstraDatabase}) {
      admin_.execute(std::string("DROP DATABASE IF EXISTS ") + database);
      admin_.execute(std::string("CREATE DATABASE ") + database);
    }
    admin_.execute(std::string("USE ") + kRoutingDatabase);
    for (const char* table : {"nassecrets", "accesstable", "carriers", "carrierprefix",
                              "groupdetails", "customer", "gateways", "routingrules"}) {
      admin_.execute(TableDefinition("redezidadordb.sql", table));
    }
    admin_.execute(kRules);
    // MariaDB's seq_1_to_1000 sequence table gives one row per gateway; GWStatus is 1 for every
    // seventh (7, 14, ..., 994), 142 of 1000, and 0 for the rest. Serials run QSN100001 to
    // QSN101000.
    admin_.execute(
        "INSERT INTO gateways (Name, SerialNumber, GWStatus) SELECT CONCAT('gw', seq), "
        "CONCAT('QSN', 100000 + seq), seq MOD 7 = 0 FROM seq_1_to_1000");
    admin_.execute(std::string("USE ") + kOstraDatabase);
    for (const char* table : {"simcards", "ctrls", "gateways", "carriers", "custdefinedcolors",
                              "callbackcache", "usertable"}) {
      admin_.execute(TableDefinition("zirerovevdb.sql", table));
    }
    // The same serials as in the routing database link the two gateway tables; addresses follow
    // seq, e.g. gateway 251 gets 10.2.1.1.
    admin_.execute(
        "INSERT INTO gateways (GatewayId, Name, IPAddr, SerialNumber, customer_id) SELECT seq, "
        "CONCAT('gw', seq), CONCAT('10.2.', seq DIV 250, '.', seq MOD 250), CONCAT('QSN', "
        "100000 + seq), 1 FROM seq_1_to_1000");
    // LAIN runs 26101 to 26200, one per carrier.
    admin_.execute(
        "INSERT INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, custid) SELECT seq, "
        "CONCAT('carrier', seq), 26100 + seq, 1, 1 FROM seq_1_to_100");
    // MOD binds before +, so SIM 1 gets an IMSI starting 26102 and SIM 100 one starting 26101;
    // each of the 100 LAIN prefixes is shared by 100 SIMs.
    admin_.execute(
        "INSERT INTO simcards (SIMId, IMSI, OwnNumber, CarrierSubId, CustId) SELECT seq, "
        "CONCAT(26100 + seq MOD 100 + 1, LPAD(seq, 10, '0')), CONCAT('+49150', seq), 1, 1 "
        "FROM seq_1_to_10000");
    // Ten controls per gateway: control 25 holds SIM 25 on gateway 3 as ctrlno 5.
    admin_.execute(
        "INSERT INTO ctrls (ctrlid, SIMId, GWId, ctrlno) SELECT seq, seq, (seq - 1) DIV 10 + 1, "
        "(seq - 1) MOD 10 + 1 FROM seq_1_to_10000");
  }
  // A failed drop is ignored, as an exception leaving a destructor would end the program.
  ~Farm() {
    try {
      for (const char* database : {kRoutingDatabase, kOstraDatabase}) {
        admin_.execute(std::string("DROP DATABASE IF EXISTS ") + database);
      }
    } catch (...) {
    }
  }

 private:
  cv::db::DbConnection admin_;
};

// The answers are discarded; the benchmarks read each call's outcome from the value returned by
// the routing code.
class Request final : public cv::routing::RoutingRequest {
 public:
  void answerRedirect(std::string_view, std::string_view, std::string_view, std::string_view,
                      std::string_view, std::span<const std::string>) override {}
  void answerReject(int, std::string_view) override {}
  std::string peerAddress() const override { return {}; }
};

// Built on the first call of Rules() and shared by all benchmarks, so the databases are filled
// once per process; main destroys them in reverse order.
std::unique_ptr<Farm> farm;
std::unique_ptr<cv::routing::RoutingDataRefresher> refresher;
std::unique_ptr<cv::rules::CExtRoutingRules> rules;

cv::rules::CExtRoutingRules& Rules() {
  if (!rules) {
    farm = std::make_unique<Farm>();
    refresher = std::make_unique<cv::routing::RoutingDataRefresher>(
        cv::routing::SRoutingDataLinks{.routing = Parameters(kRoutingDatabase),
                                       .ostra = Parameters(kOstraDatabase),
                                       .password_key = "bench-key",
                                       .customers_changed = {}});
    // The routing tables must be in memory before the rules are built, since is_active_gateway
    // below asks the refresher's current snapshot.
    if (!refresher->loadInitial()) {
      throw std::runtime_error("the tables could not be read");
    }
    rules = std::make_unique<cv::rules::CExtRoutingRules>(cv::rules::SExtRoutingRulesLinks{
        .routing = Parameters(kRoutingDatabase),
        .ostra = Parameters(kOstraDatabase),
        .require_ostra_sip_authentication = true,
        .is_active_gateway =
            [](std::string_view serial) { return refresher->current()->IsActiveGateway(serial); },
    });
    rules->InitExtRoutingRules();
    // Exactly ten rows were inserted, so any other count means the rules were not read as set up.
    if (rules->current() == nullptr || rules->current()->size() != 10) {
      throw std::runtime_error("the rules could not be read");
    }
  }
  return *rules;
}

// One call per iteration through the 10th rule, the carriers taken in turn (100 SIMs each).
void BM_RoutedThroughRule(benchmark::State& state) {
  auto& routing = Rules();
  Request request;
  request.calling_number = "4930123456";
  int carrier = 0;
  for (auto _ : state) {
    // Numbers cycle through the 100 LAINs: carrier 0 gives "88261014915212345678", whose five
    // digits after 88 are 26101 for the last rule's sim.lain selector and whose rest is its second
    // group.
    std::string number = "88" + std::to_string(26101 + carrier) + "4915212345678";
    carrier = (carrier + 1) % 100;
    const auto outcome = routing.HandleExtRoutingRules("10.1.1.1", 1, number, request);
    // The first call not routed stops the run with an error, so no timing comes from a failing
    // path.
    if (outcome.result != cv::routing::kRuleRouted) {
      state.SkipWithError(("a call was not routed: " + std::to_string(outcome.result)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutedThroughRule)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same call as a dry run: the SIM query and the port lookup, but no usage stamp.
void BM_DryRunWithoutStamp(benchmark::State& state) {
  const auto list = Rules().current();
  const auto params = Parameters(kOstraDatabase);
  // Uses its own connection to the gateway system's database, passed to each evaluation; dry_run
  // leaves out the usage stamp.
  cv::db::DbConnection ostra;
  ostra.connect(params.Name, params.Host, params.User, params.Password,
                static_cast<unsigned>(params.Port));
  // Same active-gateway test as the routing rules, taken from the refresher's current snapshot.
  const cv::rules::ActiveGatewayCheck active = [](std::string_view serial) {
    return refresher->current()->IsActiveGateway(serial);
  };
  int carrier = 0;
  for (auto _ : state) {
    const std::string number = "88" + std::to_string(26101 + carrier) + "4915212345678";
    carrier = (carrier + 1) % 100;
    const auto evaluation = cv::rules::EvaluateRulesFor(
        *list, {.oad = "4930123456", .dad = number, .ohost = "10.1.1.1"},
        {.ostra = ostra,
         .is_active_gateway = active,
         .customer_condition = true,
         .customer_id = 1,
         .dry_run = true});
    if (evaluation.result != cv::routing::kRuleRouted) {
      state.SkipWithError("a call was not routed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DryRunWithoutStamp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same evaluation with the database left out: the 10 rules' patterns, the matching
// rule's selector condition (escaped values) and its translation with the SIM's port.
void BM_EvaluationOutsideDatabase(benchmark::State& state) {
  const auto list = Rules().current();
  // A fixed SIM row supplies the value 7 for ctrls.ctrlno, the only SIM column the last rule's
  // translation names.
  const cv::rules::SimRowValues row{{{"ctrls", "ctrlno"}, "7"}};
  // Matches the last rule with groups 26142 and 4915212345678.
  const std::string number = "88261424915212345678";
  const cv::rules::SRuleSubjects subjects{.oad = "4930123456", .dad = number, .ohost = "10.1.1.1"};
  const cv::app::Logger quiet;
  for (auto _ : state) {
    std::string translated;
    const auto verdict = cv::rules::EvaluateRules(
        *list, subjects,
        [&](const cv::rules::CRoutingRule& rule, const cv::rules::SRuleMatch& match) {
          // The escaping function returns each value unchanged, so only the condition building is
          // timed.
          const auto condition = cv::rules::SelectorToCondition(
              rule, subjects, match, [](std::string_view value) { return std::string(value); },
              quiet);
          benchmark::DoNotOptimize(condition);
          translated = cv::rules::TranslateTemplate(
              rule.translation,
              cv::rules::STranslateValues{.subjects = subjects, .match = &match, .sim_row = &row});
          return cv::routing::kRuleRouted;
        },
        quiet);
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(translated);
  }
}
BENCHMARK(BM_EvaluationOutsideDatabase);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Reset in this order: rules' lambda uses refresher, and farm's destructor drops the databases
  // only after both are gone.
  rules.reset();
  refresher.reset();
  farm.reset();
  return 0;
}
