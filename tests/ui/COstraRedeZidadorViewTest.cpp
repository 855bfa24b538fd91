/*
 * Drives the gateway list view against a real test database. Each test loads the schema and
 * inserts three gateways. It then builds the view with links to the database, settings store,
 * channel model, known-gateway list, manual clock and log queue, and calls Start. Tests feed it
 * gateway events (appeared, refresh, down) and operator actions (exclude, include, reduce, add,
 * edit, delete, sort). They check the row cells, the gateways table, the known-gateway flags, the
 * running summary and the change set returned by TakeChanges. Without a configured database server
 * every test is skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "app/Log.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "service/channels/ChannelModel.h"
#include "service/channels/KnownGateways.h"
#include "support/SchemaLoader.h"
#include "support/TestDatabase.h"
#include "ui/COstraRedeZidadorView.h"

namespace cv::ui {
namespace {

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      // GTEST_SKIP returns from SetUp, so db_ and view_ stay null and the test body does not run.
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    db_ = std::make_unique<test::TestDatabase>(*server_, "cvui");
    test::LoadSchema(*db_);
    // Beta starts silent (GWStatus 1) with ChannelReduction 50, and Gamma has Flags 4, which the
    // view shows as the "X" marker.
    db_->exec(
        "INSERT INTO gateways (GatewayId, IPAddr, Flags, GWStatus, Name, SerialNumber, "
        "MaxSimultaneousChannels, GroupId, CustomerId, ChannelReduction) VALUES "
        "(1, '10.0.0.1', 0, 0, 'Alpha', 'QSN0001', 4, 1, 1, 100),"
        "(2, '10.0.0.2', 0, 1, 'Beta', 'QSN0002', 4, 1, 1, 50),"
        "(3, '10.0.0.3', 4, 0, 'Gamma', 'QSN0003', 4, 2, 2, 100)");
    // The queue gets an empty callback; tests read entries back through takeAll in logged().
    log_queue_.attach([] {});
    view_ = std::make_unique<COstraRedeZidadorView>(
        SViewLinks{.database = {db_->name(), server_->host, server_->user, server_->password,
                                static_cast<std::int32_t>(server_->port)},
                   .store = store_,
                   .model = model_,
                   .known_gateways = &known_,
                   .clock = clock_,
                   .logger = app::Logger(log_queue_)});
    view_->Start();
  }

  // Rows are found by the QSN column, which holds the serial without its "QSN" prefix: the table
  // has "QSN0001" but the lookup uses "0001".
  const SGatewayRow& row(std::string_view qsn) {
    for (const SGatewayRow& r : view_->rows()) {
      if (r.cells[kColQsn] == qsn)
        return r;
    }
    // Throwing turns a missing row into a test failure instead of a dangling reference.
    throw std::runtime_error("no row " + std::string(qsn));
  }

  // Drains the queue, so each call returns only the lines logged since the previous call.
  std::vector<std::string> logged() {
    std::vector<app::LogEntry> entries;
    log_queue_.takeAll(entries);
    std::vector<std::string> lines;
    for (auto& e : entries)
      lines.push_back(e.line);
    return lines;
  }

  // Tests depend on these figures: a refresh adds 2 to the free-channel summary, and
  // permitted_total 3 is what the Maximum Ctrls column and summary show, not maximum 4.
  channels::CViewRefreshObj Refresh(const char* serial, const char* ip) {
    channels::CViewRefreshObj record;
    channels::CopyText(record.serial_number, serial);
    channels::CopyText(record.ip_address, ip);
    record.free_total = 2;
    record.active_total = 1;
    record.permitted_total = 3;
    record.maximum = 4;
    record.group_id = 1;
    record.customer_id = 1;
    return record;
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> db_;
  SettingsStore store_;
  channels::ChannelModel model_;
  channels::KnownGateways known_;
  ManualClock clock_;
  app::LogQueue log_queue_;
  std::unique_ptr<COstraRedeZidadorView> view_;
};

// Start appends "S" to every row and writes GWStatus 1 for every gateway; no summary exists until
// the first refresh.
TEST_F(ViewTest, StartFillsRowsAndMarksReportingGatewaysSilent) {
  ASSERT_EQ(view_->rows().size(), 3U);
  // Default sort: column 3 (IP Address) ascending.
  EXPECT_EQ(view_->rows()[0].cells[kColName], "Alpha");
  // Alpha has no flag and a 100 reduction, so it shows only "S"; Beta's 50 gives "R(50.00)";
  // Gamma's flag gives "X".
  EXPECT_EQ(row("0001").cells[kColStatus], "S");
  EXPECT_EQ(row("0002").cells[kColStatus], "R(50.00)S");
  EXPECT_EQ(row("0003").cells[kColStatus], "XS");
  EXPECT_EQ(row("0001").cells[kColRadiusResponseIp], "-");
  EXPECT_EQ(row("0001").cells[kColActiveCalls], "0");
  EXPECT_EQ(db_->scalar("SELECT GROUP_CONCAT(GWStatus ORDER BY GatewayId) FROM gateways"), "1,1,1");
  EXPECT_FALSE(view_->summary().has_value());

  // Reporting again: the reduced gateway keeps its marker alone.
  view_->OnGatewayAppeared("0002");
  EXPECT_EQ(row("0002").cells[kColStatus], "R(50.00)");
  // Appearing clears the silent marker in the table as well.
  EXPECT_EQ(db_->scalar("SELECT GWStatus FROM gateways WHERE GatewayId = 2"), "0");
}

TEST_F(ViewTest, RefreshUpdatesRowAddressAndSummary) {
  // Discards the changes left by Start so the later TakeChanges sees only this refresh.
  view_->TakeChanges();
  view_->OnChannelRefresh(Refresh("0001", "10.0.0.9"));
  EXPECT_EQ(row("0001").cells[kColIpAddress], "10.0.0.9");
  EXPECT_EQ(db_->scalar("SELECT IPAddr FROM gateways WHERE GatewayId = 1"), "10.0.0.9");
  ASSERT_TRUE(view_->summary().has_value());
  EXPECT_EQ(view_->summary()->free_channels, 2);
  // The summary's maximum_ctrls is the record's permitted_total (3), not its maximum (4).
  EXPECT_EQ(view_->summary()->maximum_ctrls, 3);
  const auto changes = view_->TakeChanges();
  EXPECT_EQ(changes.rows, std::vector<std::uint64_t>{row("0001").uid});
  EXPECT_TRUE(changes.summary);
  EXPECT_FALSE(changes.order);
  // The same record again: nothing to send.
  view_->OnChannelRefresh(Refresh("0001", "10.0.0.9"));
  EXPECT_FALSE(view_->TakeChanges().any());
}

// A refresh from an unknown serial inserts a gateway row. It gets a "New_" name, the "X" marker,
// and in the table Flags 4, GWStatus 0, 32 simultaneous channels and the reported address.
TEST_F(ViewTest, UnknownGatewaysAreStoredExcludedWithFreeNames) {
  view_->OnChannelRefresh(Refresh("9001", "10.0.0.50"));
  view_->OnChannelRefresh(Refresh("9002", "10.0.0.51"));  // the same second
  const SGatewayRow& first = row("9001");
  const SGatewayRow& second = row("9002");
  EXPECT_TRUE(first.cells[kColName].starts_with("New_"));
  // Both names come from the same manual clock value, so the second clash gets " (2)".
  EXPECT_EQ(second.cells[kColName], first.cells[kColName] + " (2)");
  EXPECT_EQ(first.cells[kColStatus], "X");
  EXPECT_EQ(first.cells[kColRadiusResponseIp], "-");
  EXPECT_EQ(db_->scalar("SELECT CONCAT(Flags, ',', GWStatus, ',', MaxSimultaneousChannels, ',', "
                        "IPAddr) FROM gateways WHERE SerialNumber = 'QSN9001'"),
            "4,0,32,10.0.0.50");
  // The Id cell carries the GatewayId generated by the table on insert.
  EXPECT_EQ(first.cells[kColId],
            db_->scalar("SELECT GatewayId FROM gateways WHERE SerialNumber = 'QSN9001'"));
}

// A flood of made-up serials, all named in the same second: a refresh reads a bounded
// number of rows however long the list grows, and the summary stays the rows' sum.
TEST_F(ViewTest, RefreshWorkStaysBoundedWhileTheListGrows) {
  // Each pass compares rowReads before and after one refresh. The largest count over all but the
  // first refresh must stay at most 4 even with 10000 rows.
  constexpr int kSerials = 10000;
  std::uint64_t most = 0;
  for (int i = 0; i < kSerials; ++i) {
    const std::string serial = "FAKE" + std::to_string(i);
    const std::uint64_t before = view_->rowReads();
    view_->OnChannelRefresh(Refresh(serial.c_str(), "10.9.0.1"));
    if (i > 0) {
      most = std::max(most, view_->rowReads() - before);
    }
  }
  ASSERT_EQ(view_->rows().size(), 3u + kSerials);
  EXPECT_LE(most, 4u);
  // The seeded gateways' 10.0.0.x addresses sort first, so row 3 is the first new gateway with the
  // plain name. The n-th name carries " (n)", so the last row ends in " (10000)".
  EXPECT_EQ(view_->rows().back().cells[kColName],
            view_->rows()[3].cells[kColName] + " (" + std::to_string(kSerials) + ")");
  EXPECT_EQ(db_->scalar("SELECT COUNT(DISTINCT Name) FROM gateways"), std::to_string(3 + kSerials));
  ASSERT_TRUE(view_->summary().has_value());
  // Only refreshed rows add free channels, 2 each: 2 × 10000 = 20000.
  EXPECT_EQ(view_->summary()->free_channels, 2LL * kSerials);

  // Operator actions in between keep the running summary right.
  std::vector<std::uint64_t> doomed;
  // Rows 3 to 12 are ten of the made-up gateways.
  for (std::size_t i = 3; i < 13; ++i) {
    doomed.push_back(view_->rows()[i].uid);
  }
  // DeleteGateways returns an error text only on failure.
  EXPECT_FALSE(view_->DeleteGateways(doomed).has_value());
  view_->Sort(kColName);
  view_->OnGatewayDown("FAKE20");
  view_->OnChannelRefresh(Refresh("0001", "10.0.0.1"));
  // After delete, resort, a down event and a refresh, the incrementally kept summary must equal a
  // full recomputation over the rows.
  EXPECT_EQ(*view_->summary(), SumRows(view_->rows()));
  EXPECT_EQ(view_->summary()->free_channels, 2LL * (kSerials - 10));
}

// Excluding clears the reduction marker and shows 0 active calls and the permitted total as free
// channels. In the table it sets Flags 4 but leaves ChannelReduction at 100, and it marks the
// known-gateway entry excluded.
TEST_F(ViewTest, ExcludeIncludeAndDownFollowTheTable) {
  view_->OnGatewayAppeared("0002");
  view_->OnChannelRefresh(Refresh("0002", "10.0.0.2"));
  // The known-gateway entry must exist for exclude and include to be visible through Find.
  known_.Touch("0002", "10.0.0.2", 100);
  const std::uint64_t uid = row("0002").uid;

  view_->OnContextcallsviewExcludefromrouting({uid});
  EXPECT_EQ(row("0002").cells[kColStatus], "X");  // reduction marker gone
  EXPECT_EQ(row("0002").cells[kColActiveCalls], "0");
  EXPECT_EQ(row("0002").cells[kColFreeChannels], "3");  // the Maximum Ctrls text
  EXPECT_EQ(
      db_->scalar("SELECT CONCAT(Flags, ',', ChannelReduction) FROM gateways WHERE GatewayId = 2"),
      "4,100");
  EXPECT_TRUE(known_.Find("0002")->excluded);

  // An excluded gateway in the watch list is not reduced.
  view_->ReduceChannelsOfRows({uid}, 50.0);
  EXPECT_EQ(row("0002").cells[kColStatus], "X");

  // Including clears the "X" marker, resets Flags to 0 and clears the known entry's excluded flag.
  view_->OnContextcallsviewIncludeinrouting({uid});
  EXPECT_EQ(row("0002").cells[kColStatus], "");
  EXPECT_EQ(db_->scalar("SELECT Flags FROM gateways WHERE GatewayId = 2"), "0");
  EXPECT_FALSE(known_.Find("0002")->excluded);

  // Once included, the same reduction applies: marker "R(50.00)" and 50 in the table.
  view_->ReduceChannelsOfRows({uid}, 50.0);
  EXPECT_EQ(row("0002").cells[kColStatus], "R(50.00)");
  EXPECT_EQ(db_->scalar("SELECT ChannelReduction FROM gateways WHERE GatewayId = 2"), "50");

  // Down marks the row silent, zeroes Maximum Ctrls and writes GWStatus 1.
  view_->OnGatewayDown("0002");
  EXPECT_EQ(row("0002").cells[kColStatus], "S");
  EXPECT_EQ(row("0002").cells[kColMaximumCtrls], "0");
  EXPECT_EQ(db_->scalar("SELECT GWStatus FROM gateways WHERE GatewayId = 2"), "1");

  // Each operator action leaves a debug line naming the serial in angle brackets.
  const auto lines = logged();
  const auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("[DBG] Gateway <0002> excluded from routing"));
  EXPECT_TRUE(has("[DBG] Gateway <0002> included in routing"));
  EXPECT_TRUE(has("[DBG] Reduced channels of GW <0002> to 50.00%"));
}

TEST_F(ViewTest, AddEditDeleteAndSort) {
  // A missing group id is stored as GroupId 1, and a newly added gateway starts excluded (Flags 4,
  // status "X").
  SGatewayDialogValues values{.name = "Delta",
                              .ip_address = "10.0.0.4",
                              .serial = "0004",
                              .max_simultaneous = 8,
                              .group_id = std::nullopt,
                              .customer_id = 2,
                              .use_response_address = false,
                              .response_address = ""};
  EXPECT_FALSE(view_->AddGateway(values).has_value());
  EXPECT_EQ(row("0004").cells[kColStatus], "X");
  EXPECT_EQ(db_->scalar(
                "SELECT CONCAT(GroupId, ',', Flags) FROM gateways WHERE SerialNumber = 'QSN0004'"),
            "1,4");
  // A clashing name is refused by the table and reported.
  values.serial = "0005";
  const auto error = view_->AddGateway(values);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("[ERR] COstraRedeZidadorView::DBAddGW Error: "));

  // DialogValues gives the row's current values, which the edit then changes.
  SGatewayDialogValues edit = *view_->DialogValues(row("0001").uid);
  edit.max_simultaneous = 16;
  edit.group_id = 2;
  EXPECT_FALSE(view_->EditGateway(row("0001").uid, edit).has_value());
  EXPECT_EQ(row("0001").cells[kColStatus], "S");  // only single-value updates: not excluded
  EXPECT_EQ(
      db_->scalar(
          "SELECT CONCAT(MaxSimultaneousChannels, ',', GroupId) FROM gateways WHERE GatewayId = 1"),
      "16,2");
  // The quote and SQL text must be stored verbatim as the name, leaving the table intact.
  edit.name = "Alpha'; DROP TABLE gateways; --";
  EXPECT_FALSE(view_->EditGateway(row("0001").uid, edit).has_value());
  // After this edit the row shows "X".
  EXPECT_EQ(row("0001").cells[kColStatus], "X");
  EXPECT_EQ(db_->scalar("SELECT Name FROM gateways WHERE GatewayId = 1"), edit.name);

  view_->DeleteGateways({row("0001").uid, row("0003").uid});
  EXPECT_EQ(db_->scalar("SELECT GROUP_CONCAT(GatewayId ORDER BY GatewayId) FROM gateways"), "2,4");
  EXPECT_EQ(view_->rows().size(), 2U);

  // Clicking one column twice goes ascending and then descending. The stored value 14 is what
  // DecodeSortState reads as column 7 descending.
  view_->Sort(kColFreeChannels);
  view_->Sort(kColFreeChannels);
  EXPECT_EQ(app::ReadCallListViewSort(store_), 14);
}

// A reporting gateway's objects in the model, as the channel-info server makes them.
channels::CGWObj& AddReporting(channels::ChannelModel& model, const char* serial,
                               std::uint32_t gateway_id) {
  std::lock_guard lock(model.mutex());
  channels::CLAINObj* carrier = model.FindCarrier("26201", 1);
  if (carrier == nullptr) {
    carrier = &model.AddCarrier("gsm", "26201", 1);
  }
  auto gateway = std::make_unique<channels::CGWObj>();
  gateway->serial_number = serial;
  gateway->gateway_id = gateway_id;
  gateway->channels = 8;
  gateway->free = 8;
  gateway->reported_free = 8;
  channels::ChannelModel::Recompute(*gateway);
  return model.AddGateway(*carrier, std::move(gateway));
}

// A gateway that reports its serial with the "QSN" prefix must match seeded row 0001 rather than
// get a new excluded row. Exclude, include and reduce then reach both its known entry and its
// model object.
TEST_F(ViewTest, GatewayReportingItsSerialWithQsnIsItsOwnRow) {
  channels::CGWObj& object = AddReporting(model_, "QSN0001", 1);
  known_.Touch("QSN0001", "10.0.0.1", 100);
  view_->OnGatewayAppeared("QSN0001");
  view_->OnChannelRefresh(Refresh("QSN0001", "10.0.0.1"));
  EXPECT_EQ(view_->rows().size(), 3U);  // no second, excluded row
  EXPECT_EQ(row("0001").cells[kColStatus], "");
  EXPECT_EQ(row("0001").cells[kColFreeChannels], "2");
  EXPECT_EQ(db_->scalar("SELECT GWStatus FROM gateways WHERE GatewayId = 1"), "0");

  const std::uint64_t uid = row("0001").uid;
  view_->OnContextcallsviewExcludefromrouting({uid});
  EXPECT_TRUE(known_.Find("QSN0001")->excluded);
  view_->OnContextcallsviewIncludeinrouting({uid});
  EXPECT_FALSE(known_.Find("QSN0001")->excluded);
  view_->ReduceChannelsOfRows({uid}, 50.0);
  EXPECT_EQ(object.reduction, 50.0);
  EXPECT_EQ(row("0001").cells[kColStatus], "R(50.00)");
}

// A gateway already reporting with gateway_id 0 is adopted when the operator adds it. The object
// gets the new GatewayId and the dialog's limits, group and customer.
TEST_F(ViewTest, GatewayAddedWhileReportingTakesItsRowInTheModel) {
  const channels::CGWObj& object = AddReporting(model_, "0009", 0);
  SGatewayDialogValues values{.name = "Theta",
                              .ip_address = "10.0.0.9",
                              .serial = "0009",
                              .max_simultaneous = 4,
                              .group_id = 2,
                              .customer_id = 3,
                              .use_response_address = false,
                              .response_address = ""};
  ASSERT_FALSE(view_->AddGateway(values).has_value());
  const std::string id =
      db_->scalar("SELECT GatewayId FROM gateways WHERE SerialNumber = 'QSN0009'");
  // The model's objects are read under its mutex.
  std::lock_guard lock(model_.mutex());
  EXPECT_EQ(std::to_string(object.gateway_id), id);
  const auto [begin, end] = model_.GatewayObjects(object.gateway_id);
  EXPECT_EQ(std::distance(begin, end), 1);
  EXPECT_EQ(object.maximum, 4);
  EXPECT_EQ(object.permitted, 4);  // MaxSimultaneousChannels holds at once
  EXPECT_EQ(object.group_id, 2U);
  EXPECT_EQ(object.customer_id, 3U);
}

TEST_F(ViewTest, UnknownGatewayGetsNoRowWhenItsInsertFails) {
  // Renaming the table makes the unknown gateway's insert fail, so no row appears and the error is
  // logged.
  db_->exec("RENAME TABLE gateways TO gateways_away");
  view_->OnChannelRefresh(Refresh("9001", "10.0.0.50"));
  EXPECT_EQ(view_->rows().size(), 3U);
  const auto lines = logged();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[ERR] COstraRedeZidadorView::DBAddGW Error: ") != std::string::npos;
  }));
  // Once the table is back, the next refresh stores the gateway.
  db_->exec("RENAME TABLE gateways_away TO gateways");
  view_->OnChannelRefresh(Refresh("9001", "10.0.0.50"));
  EXPECT_EQ(row("9001").cells[kColId],
            db_->scalar("SELECT GatewayId FROM gateways WHERE SerialNumber = 'QSN9001'"));
}

}  // namespace
}  // namespace cv::ui
