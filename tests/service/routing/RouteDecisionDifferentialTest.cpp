// The in-memory routing tables against the per-request SQL they replace: on seeded random
// data, every lookup and the whole route decision must come out the same from the snapshot
// as from the database, before and after outside changes to every table.
//
// A failure names the seed; CALLVANE_DIFFERENTIAL_SEED=<seed> runs that data again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Log.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/GatewaySelection.h"
#include "service/routing/RouteDecision.h"
#include "service/routing/RoutingSnapshot.h"
#include "support/ReferenceLookups.h"
#include "support/RoutingDataGenerator.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"

namespace cv::routing {
namespace {

using cv::test::ReferenceLookups;
using cv::test::RoutingDataGenerator;
using cv::test::SGeneratedRequest;
using cv::test::SModelGateway;

constexpr std::uint32_t kDefaultSeed = 20261213;
constexpr const char* kPasswordKey = "Ostra-Key-01";
constexpr std::size_t kMaxReportedDifferences = 8;

// Reads the seed from the environment, and an unset or empty variable gives kDefaultSeed. strtoul
// in base 10 gives 0 for text that has no leading digits, so such text runs seed 0, and the cast
// keeps only the low 32 bits of a larger value.
std::uint32_t Seed() {
  const char* text = std::getenv("CALLVANE_DIFFERENTIAL_SEED");
  return text != nullptr && *text != '\0'
             ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10))
             : kDefaultSeed;
}

// ---- Texts of answers, so a difference shows every field --------------------------------

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Writes each entry as id:"label" followed by a space, in the map's own iteration order, so an
// empty map gives "{}".
std::string Describe(const GroupMap& groups) {
  std::string text = "{";
  for (const auto& [id, label] : groups) {
    text += std::to_string(id) + ":" + Quote(label) + " ";
  }
  return text + "}";
}

// Writes each row as LAIN;SubId;precede-or-dash;Priority in vector order, so the same rows in a
// different order also count as a difference.
std::string Describe(const std::vector<SCarrierPrefixInfo>& rows) {
  std::string text = "[";
  for (const SCarrierPrefixInfo& row : rows) {
    text += Quote(row.LAIN) + ";" + std::to_string(row.SubId) + ";" +
            (row.PrecedeNumberWithLAIN ? "precede" : "-") + ";" + std::to_string(row.Priority) +
            " ";
  }
  return text + "]";
}

// Puts every field of an iMNP result on one line, with the groups through the GroupMap overload,
// so a mismatch in any single field changes the text.
std::string Describe(const SImnpResult& result) {
  std::ostringstream text;
  text << "status " << result.status << " request " << result.request_number << " number "
       << Quote(result.number) << " groups " << Describe(result.groups) << " target "
       << Quote(result.target) << " flag " << result.direct_route_flag << " lain "
       << Quote(result.lain) << " code " << Quote(result.code) << " unknown "
       << Quote(result.unknown_code);
  return text.str();
}

// Tries the redirect alternative first, then the reject, and takes the park alternative in the
// last branch; header lines are appended one by one, so their order matters too.
std::string Describe(const RouteOutcome& outcome) {
  std::ostringstream text;
  if (const auto* redirect = std::get_if<SRouteRedirect>(&outcome)) {
    text << "Redirect target " << Quote(redirect->target) << " number " << Quote(redirect->number)
         << " gateway " << Quote(redirect->gateway_id) << " label " << Quote(redirect->label)
         << " carrier " << Quote(redirect->carrier_text) << " counted "
         << Quote(redirect->counted_serial) << " iMNP " << redirect->imnp_request_number
         << " direct " << redirect->direct_route << " headers";
    for (const std::string& line : redirect->header_lines) {
      text << " " << Quote(line);
    }
  } else if (const auto* reject = std::get_if<SRouteReject>(&outcome)) {
    text << "Reject reason " << reject->reason << " label " << Quote(reject->label)
         << " statistics " << Quote(reject->statistics_text) << " cache " << reject->store_in_cache
         << " iMNP " << reject->imnp_request_number << " tell " << reject->tell_imnp << " number "
         << Quote(reject->imnp_number);
  } else {
    text << "Park number " << Quote(std::get<SRoutePark>(outcome).number);
  }
  return text.str();
}

// Writes one line per customer in the order given. CompareRound sorts the snapshot's list by
// CustomerId before calling this and passes the reference's list as it comes.
std::string DescribeCustomers(const std::vector<channels::SCustomerInfo>& customers) {
  std::string text;
  for (const auto& customer : customers) {
    text += std::to_string(customer.CustomerId) + " " + Quote(customer.CustomerName) + " " +
            Quote(customer.CustomerPrefix) + " " + std::to_string(customer.MaxOverlapChannels) +
            " " + Quote(customer.PriorityOrder) + "\n";
  }
  return text;
}

// ---- Every lookup of one request, as one text per lookup --------------------------------

std::vector<std::pair<std::string, std::string>> LookupAnswers(const IRoutingLookups& data,
                                                               const SGeneratedRequest& request) {
  // Each answer is a name and a text in a fixed order. Both sides go through this same function,
  // so CompareRound can pair them by index.
  std::vector<std::pair<std::string, std::string>> answers;
  const auto secret = data.NasSecret(request.source_ip);
  answers.emplace_back("NasSecret", secret ? Quote(*secret) : "none");
  answers.emplace_back("UserPassword", Quote(data.UserPassword(request.user_name)));
  answers.emplace_back("OstraUserPassword", Quote(data.OstraUserPassword(request.user_name)));
  const auto imnp_id = data.ImnpId(request.called_number);
  answers.emplace_back("ImnpId", imnp_id ? std::to_string(*imnp_id) : "none");
  // Asks with a fixed 5 digits and with the request's own count; when second_digits is also 5, the
  // same lookup is simply asked twice.
  for (const int digits : {5, request.second_digits}) {
    // Starting values that a lookup without rows leaves as they are.
    std::string target = "untouched";
    // The 999 entry shows whether a lookup clears the groups or only adds to them.
    GroupMap groups{{999, "before"}};
    // -1 shows whether the flag was written at all.
    int flag = -1;
    const bool found = data.CheckCalledNumber(request.called_number, digits, target, groups, flag);
    answers.emplace_back("CheckCalledNumber/" + std::to_string(digits),
                         std::to_string(found) + " " + Quote(target) + " " + Describe(groups) +
                             " " + std::to_string(flag));
  }
  // Asks with an empty LAIN and with the request's LAIN; the empty one shows as "" in the answer's
  // name.
  for (const std::string_view lain : {std::string_view{}, std::string_view(request.lain)}) {
    // The "stale" row shows whether Carriers replaces its output or leaves earlier rows in place.
    std::vector<SCarrierPrefixInfo> rows{{.LAIN = "stale"}};
    const bool found = data.Carriers(request.called_number, lain, rows);
    answers.emplace_back("Carriers/" + Quote(lain), std::to_string(found) + " " + Describe(rows));
  }
  answers.emplace_back("ProcessiMNPResponse",
                       Describe(data.ProcessiMNPResponse(request.imnp_line)));
  return answers;
}

// ---- One side: a route decision over its own channel model ----------------------------

class NullRequest final : public RoutingRequest {
 public:
  // Answers are dropped: the test compares the returned RouteOutcome, not what would be sent.
  void answerRedirect(std::string_view, std::string_view, std::string_view, std::string_view,
                      std::string_view, std::span<const std::string>) override {}
  void answerReject(int, std::string_view) override {}
  std::string peerAddress() const override { return "192.0.2.1:1812"; }
};

// Built identically for the snapshot and for the reference: same gateways, same free
// channels, the customers in CustomerId order, same clock.
struct Side {
  // The selector and the decision take references to model, imnp, customer_routing and rules.
  // Those fields are declared earlier and so are built first, which means reordering the fields
  // would hand out references to unbuilt members.
  Side(const app::SSettings& settings, const Clock& clock,
       const std::vector<SModelGateway>& gateways,
       const std::vector<channels::SCustomerInfo>& customers, app::LogQueue& log)
      : selector(SGatewaySelectionSettings::From(settings),
                 SGatewaySelectorLinks{.model = model,
                                       .customer_routing = customer_routing,
                                       .clock = clock,
                                       .logger = app::Logger(log)}),
        decision(settings, SRouteDecisionLinks{.model = model,
                                               .imnp = imnp,
                                               .customer_routing = customer_routing,
                                               .selector = selector,
                                               .rules = rules,
                                               .logger = app::Logger(log)}) {
    std::lock_guard lock(model.mutex());
    for (const SModelGateway& row : gateways) {
      // Carriers are found or added per (lain, sub_id) with kind "GSM", so several rows can share
      // one carrier.
      channels::CLAINObj* carrier = model.FindCarrier(row.lain, row.sub_id);
      if (carrier == nullptr) {
        carrier = &model.AddCarrier("GSM", row.lain, row.sub_id);
      }
      // A serial already on this carrier is skipped, so for duplicate rows the first row's values
      // stay.
      if (carrier->findGateway(row.serial) != nullptr) {
        continue;
      }
      auto gateway = std::make_unique<channels::CGWObj>();
      gateway->ip_address = row.ip_address;
      gateway->response_address = row.response_address;
      gateway->lain = row.lain;
      gateway->sub_id = row.sub_id;
      gateway->serial_number = row.serial;
      gateway->gateway_id = row.gateway_id;
      gateway->group_id = row.group_id;
      gateway->customer_id = row.customer_id;
      gateway->channels = row.channels;
      gateway->active = row.active;
      // permitted starts at the full channel count and free is channels minus active; for example,
      // 8 channels with 3 active give 5 free, which is mirrored into free_as_reported.
      gateway->permitted = row.channels;
      gateway->free = row.channels - row.active;
      gateway->free_as_reported = gateway->free;
      gateway->extra_channels = row.extra_channels;
      model.AddGateway(*carrier, std::move(gateway));
    }
    for (const auto& customer : customers) {
      // Keyed by CustomerId, so a repeated id keeps the last row given.
      model.customers()[customer.CustomerId] = customer;
    }
  }

  // The channel feed's part: every gateway reports its channels free again, so the
  // decisions keep finding gateways; when each was selected last stays.
  void Refill() {
    // Recomputes free from permitted and active and clears calls_in_progress, but only for
    // gateways that have counters; other gateway fields are left as they are.
    std::lock_guard lock(model.mutex());
    for (const auto& carrier : model.carriers()) {
      for (const auto& gateway : carrier->gateways()) {
        gateway->free = gateway->permitted - gateway->active;
        gateway->free_as_reported = gateway->free;
        if (auto* counters = model.CallCounters(gateway->gateway_id)) {
          counters->calls_in_progress = 0;
        }
      }
    }
  }

  // Copies the request's switches into each holder under that holder's own mutex. The two locks
  // are taken one after the other, never together.
  void SetSwitches(const SGeneratedRequest& request) {
    {
      std::lock_guard lock(imnp.mutex);
      imnp.EnableiMNPConnection = request.imnp_enabled;
      imnp.UsePrefixAsiMNPCode = request.prefix_as_code;
      imnp.PrecedeiMNPCode = request.precede_code;
    }
    std::lock_guard lock(customer_routing.mutex);
    customer_routing.EnableCustomerPrefixRouting = request.customer_routing;
  }

  channels::ChannelModel model;
  ImnpGlobal imnp;
  CustomerRoutingSwitch customer_routing;
  NoRoutingRules rules;
  CGatewaySelector selector;
  RouteDecision decision;
};

class RouteDecisionDifferentialTest : public ::testing::Test {
 protected:
  // Skips the whole test when no database server is configured. Otherwise it makes two fresh
  // databases, loads the routing schema into one and the Ostra SQL file into the other, and limits
  // logging to errors until TearDown.
  void SetUp() override {
    server_ = cv::test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    routing_db_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvdiff");
    ostra_db_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvdiffostra");
    cv::test::LoadSchema(*routing_db_);
    cv::test::LoadSchema(*ostra_db_,
                         std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql/zirerovevdb.sql");
    // The outside tool and the reference each have their own connections.
    tool_routing_ = routing_db_->connect();
    tool_ostra_ = ostra_db_->connect();
    reference_routing_ = routing_db_->connect();
    reference_ostra_ = ostra_db_->connect();
    // The reference reads through its own two connections, apart from the tool connections that
    // write the changes.
    reference_ = std::make_unique<ReferenceLookups>(*reference_routing_, *reference_ostra_,
                                                    kPasswordKey, app::Logger(log_));
    // Both Sides are built from these settings, so their prefix lengths match.
    settings_.NumDigitsPrefix = 5;
    settings_.NumDigitsCustomerPrefix = 3;
    previous_mask_ = app::LogMask();
    app::SetLogMask(app::kLogErrorBit);
  }

  // refresher_ is only set once StartRefresher has run, so a skipped or early-failed test has
  // nothing to stop.
  void TearDown() override {
    if (refresher_) {
      refresher_->stop();
    }
    app::SetLogMask(previous_mask_);
  }

  // Connection parameters for the refresher, taken from the test server; the port is narrowed to
  // int32.
  app::SDatabaseParams Params(const cv::test::TestDatabase& database) const {
    return {.Name = database.name(),
            .Host = server_->host,
            .User = server_->user,
            .Password = server_->password,
            .Port = static_cast<std::int32_t>(server_->port)};
  }

  // The initial load must succeed before the poll thread starts. An ASSERT here only leaves this
  // helper, not the test.
  void StartRefresher() {
    SRoutingDataLinks links;
    links.routing = Params(*routing_db_);
    links.ostra = Params(*ostra_db_);
    links.password_key = kPasswordKey;
    links.logger = app::Logger(log_);
    refresher_ = std::make_unique<RoutingDataRefresher>(std::move(links));
    ASSERT_TRUE(refresher_->loadInitial());
    refresher_->start();
  }

  // Records one difference; false once enough have been shown.
  bool Differs(const std::string& what, const std::string& request, const std::string& snapshot,
               const std::string& reference) {
    // ADD_FAILURE records the failure and keeps going. The seed and round in the message are what
    // CALLVANE_DIFFERENTIAL_SEED needs to run the data again.
    ADD_FAILURE() << what << " differs (seed " << generator_->seed() << ", round " << round_
                  << ")\n  request:   " << request << "\n  snapshot:  " << snapshot
                  << "\n  reference: " << reference;
    // The count rises before the test: the first seven differences return true and the eighth
    // returns false, which ends the round.
    return ++differences_ < kMaxReportedDifferences;
  }

  // Compares everything on the current snapshot: the customers, the blocked list, every
  // lookup of each request and the route decisions. False when enough differences showed.
  bool CompareRound(std::size_t request_count) {
    // Keeping the shared_ptr holds this snapshot alive for the whole round, even if the refresher
    // publishes another in the meantime.
    const std::shared_ptr<const RoutingSnapshot> snapshot = refresher_->current();
    return CompareRound(*snapshot, snapshot->customers(), request_count);
  }

  bool CompareRound(const IRoutingLookups& snapshot,
                    std::vector<channels::SCustomerInfo> snapshot_customers,
                    std::size_t request_count) {
    std::sort(snapshot_customers.begin(), snapshot_customers.end(),
              [](const auto& a, const auto& b) { return a.CustomerId < b.CustomerId; });
    const std::vector<channels::SCustomerInfo> reference_customers = reference_->Customers();
    // Differs runs only when the texts differ; the round stops only when it reports that the limit
    // is reached.
    if (DescribeCustomers(snapshot_customers) != DescribeCustomers(reference_customers) &&
        !Differs("customers", "-", DescribeCustomers(snapshot_customers),
                 DescribeCustomers(reference_customers))) {
      return false;
    }

    // Asks about every serial the generator made, on both sides.
    for (const std::string& serial : generator_->Serials()) {
      if (snapshot.IsBlocked(serial) != reference_->IsBlocked(serial) &&
          !Differs("IsBlocked", Quote(serial), std::to_string(snapshot.IsBlocked(serial)),
                   std::to_string(reference_->IsBlocked(serial)))) {
        return false;
      }
    }

    // Both sides start from the same model; they stay alike only while every decision
    // (which books channels) is alike.
    const std::vector<SModelGateway> gateways = generator_->ModelGateways();
    // Each Side gets its own source's customers, so a customer difference already reported can
    // still change the decisions.
    Side snapshot_side(settings_, clock_, gateways, snapshot_customers, log_);
    Side reference_side(settings_, clock_, gateways, reference_customers, log_);

    // One request object is reused, and its fields are overwritten for each generated request.
    NullRequest request;
    std::size_t index = 0;
    for (const SGeneratedRequest& generated : generator_->Requests(request_count)) {
      // Runs of requests without a refill use the channels up.
      const bool refill = index++ % 40 < 30;
      const std::string shown = cv::test::Describe(generated);
      const auto from_snapshot = LookupAnswers(snapshot, generated);
      const auto from_reference = LookupAnswers(*reference_, generated);
      // Pairs the answers by position, which holds because both lists come from LookupAnswers in
      // the same order.
      for (std::size_t i = 0; i < from_snapshot.size(); ++i) {
        if (from_snapshot[i].second != from_reference[i].second &&
            !Differs(from_snapshot[i].first, shown, from_snapshot[i].second,
                     from_reference[i].second)) {
          return false;
        }
      }

      request.user_name = generated.user_name;
      request.called_number = generated.called_number;
      request.calling_number = generated.calling_number;
      // Both decisions see the same manual clock time, which moves one second per request at the
      // end of the loop.
      request.creation_time = clock_.secondsSinceEpoch();
      // Switches and refills go to both sides before either side decides, so both start each
      // request from alike states.
      for (Side* side : {&snapshot_side, &reference_side}) {
        side->SetSwitches(generated);
        if (refill) {
          side->Refill();
        }
      }
      // Each side decides over its own model with its own source, so a booking that differs shows
      // up in later requests as well.
      const RouteOutcome decided_snapshot = snapshot_side.decision.Decide(
          snapshot, generated.customer_id, generated.source_ip, request);
      const RouteOutcome decided_reference = reference_side.decision.Decide(
          *reference_, generated.customer_id, generated.source_ip, request);
      if (Describe(decided_snapshot) != Describe(decided_reference) &&
          !Differs("Decide", shown, Describe(decided_snapshot), Describe(decided_reference))) {
        return false;
      }

      // The iMNP answer to a parked request goes on with RouteCall.
      const RouteOutcome routed_snapshot = snapshot_side.decision.RouteCall(
          snapshot, RoutingDataFromImnp(snapshot.ProcessiMNPResponse(generated.imnp_line)));
      // RouteCall runs for every request, not only for parked ones, each with its own source's
      // parse of the same iMNP line.
      const RouteOutcome routed_reference = reference_side.decision.RouteCall(
          *reference_, RoutingDataFromImnp(reference_->ProcessiMNPResponse(generated.imnp_line)));
      if (Describe(routed_snapshot) != Describe(routed_reference) &&
          !Differs("RouteCall after iMNP", shown, Describe(routed_snapshot),
                   Describe(routed_reference))) {
        return false;
      }
      // The clock moves only after both sides have finished this request.
      clock_.advance(std::chrono::seconds(1));
    }
    // Counted over the reference's lifetime. EXPECT rather than ASSERT lets the round still report
    // true.
    EXPECT_EQ(reference_->errors(), 0) << "the reference's statements failed; see the log";
    return true;
  }

  std::unique_ptr<cv::test::DbServer> server_;
  std::unique_ptr<cv::test::TestDatabase> routing_db_;
  std::unique_ptr<cv::test::TestDatabase> ostra_db_;
  std::unique_ptr<db::DbConnection> tool_routing_;
  std::unique_ptr<db::DbConnection> tool_ostra_;
  std::unique_ptr<db::DbConnection> reference_routing_;
  std::unique_ptr<db::DbConnection> reference_ostra_;
  std::unique_ptr<ReferenceLookups> reference_;
  // Made in the test body, because the seed and the populating belong to the test rather than to
  // SetUp.
  std::unique_ptr<RoutingDataGenerator> generator_;
  std::unique_ptr<RoutingDataRefresher> refresher_;
  app::SSettings settings_;
  // Shared by both Sides and the request times, and advanced only by CompareRound.
  ManualClock clock_;
  app::LogQueue log_;  // no reader: lines are dropped
  int previous_mask_ = app::kDefaultLogMask;
  // 0 for the first comparison, then the number of the change round, for the failure message.
  int round_ = 0;
  std::size_t differences_ = 0;
};

// Fills both databases, loads the first snapshot and compares 2000 requests on the unchanged data.
TEST_F(RouteDecisionDifferentialTest, SnapshotAnswersAsThePerRequestSqlBeforeAndAfterChanges) {
  generator_ = std::make_unique<RoutingDataGenerator>(Seed(), kPasswordKey);
  generator_->Populate(*tool_routing_, *tool_ostra_);
  StartRefresher();
  ASSERT_TRUE(CompareRound(2000));

  // Outside changes to every table; the program is told to reload at once.
  for (round_ = 1; round_ <= 3; ++round_) {
    generator_->Change(*tool_routing_, *tool_ostra_, 40);
    // Reloads all tables at once and fails the test if the reload fails, before comparing on the
    // new snapshot.
    ASSERT_TRUE(refresher_->refreshNow(kAllRoutingTables));
    ASSERT_TRUE(CompareRound(600));
  }

  // Nobody tells the program: the poll must notice the changes by itself.
  round_ = 4;
  // The wait below compares pointers, so any newly published snapshot ends it.
  const auto before = refresher_->current();
  generator_->Change(*tool_routing_, *tool_ostra_, 40);
  // Checks every 20 ms for up to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (refresher_->current() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(refresher_->current(), before) << "no reload within 5 s of outside changes";
  // Tables whose change shows only at the next poll get their chance too.
  std::this_thread::sleep_for(3 * RoutingDataRefresher::kPollInterval);
  // EXPECT, since this is the last step and nothing follows it.
  EXPECT_TRUE(CompareRound(600));
}

}  // namespace
}  // namespace cv::routing
