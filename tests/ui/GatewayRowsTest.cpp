/*
 * Covers the pure helpers behind the gateway rows. They build the status marker text and format
 * ASR, ACD and RSSI. They write a refresh record into row cells and report a change, pick a free
 * name and add or strip the "QSN" prefix. They also encode and apply the sort state, sum the rows
 * into the summary and describe the column table.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "service/channels/ChannelModel.h"
#include "ui/GatewayRows.h"

namespace cv::ui {
namespace {

// A reduction below 100 adds a marker even when it rounds to "100.00", as with 99.999; exactly 100
// adds none.
TEST(GatewayRowsTest, StatusMarkers) {
  // Initial status: "X" wins over a reduction; "S" follows in every case.
  EXPECT_EQ(InitialStatus(4, 50.0), "XS");
  EXPECT_EQ(InitialStatus(0, 50.0), "R(50.00)S");
  EXPECT_EQ(InitialStatus(0, 100.0), "S");
  EXPECT_EQ(InitialStatus(1, 99.999), "R(100.00)S");

  // Removal takes out "R" up to and including ")", wherever it stands in the status.
  struct Case {
    const char* status;
    const char* without_reduction;
  } cases[] = {
      {"R(50.00)S", "S"}, {"XR(12.50)", "X"},
      {"SR(50.00)", "S"}, {"RS", "S"},  // no ")": only the "R" characters go
      {"", ""},           {"XS", "XS"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveReductionMarker(c.status), c.without_reduction) << c.status;
  }
  EXPECT_EQ(AddReductionMarker("", 50.0), "R(50.00)");
  EXPECT_EQ(AddReductionMarker("X", 33.333), "XR(33.33)");
  EXPECT_EQ(RemoveMarker("XS", 'S'), "X");
}

TEST(GatewayRowsTest, QualityTexts) {
  // ASR is clamped at 0 and shown with two decimals and "%". The first flag appends "(gsm)" and
  // the second a trailing space.
  EXPECT_EQ(FormatAsr(-3.0, false, false), "0.00%");
  EXPECT_EQ(FormatAsr(55.556, false, false), "55.56%");
  EXPECT_EQ(FormatAsr(40.0, true, false), "40.00%(gsm)");
  EXPECT_EQ(FormatAsr(40.0, false, true), "40.00% ");
  EXPECT_EQ(FormatAsr(40.0, true, true), "40.00%(gsm) ");
  // ACD is seconds shown as minutes: 90 / 60 = "1.50".
  EXPECT_EQ(FormatAcd(90.0, false, false), "1.50");
  EXPECT_EQ(FormatAcd(-1.0, true, true), "0.00(gsm) ");

  // RSSI level n shows -113 + 2n dBm (31 → -51, 1 → -111), 0 shows "< -113 dBm", and values
  // outside 0 to 31 show nothing.
  EXPECT_EQ(FormatRssi(0), "< -113 dBm");
  EXPECT_EQ(FormatRssi(31), "-51 dBm");
  EXPECT_EQ(FormatRssi(1), "-111 dBm");
  EXPECT_EQ(FormatRssi(99), "");
  EXPECT_EQ(FormatRssi(32), "");
  EXPECT_EQ(FormatRssi(-1), "");
}

TEST(GatewayRowsTest, RefreshWritesColumnsAndReportsChange) {
  channels::CViewRefreshObj record;
  channels::CopyText(record.serial_number, "0001");
  record.free_total = 3;
  record.active_total = 5;
  record.permitted_total = 8;
  record.maximum = 32;
  record.group_id = 2;
  record.customer_id = 7;
  record.asr = 61.0;
  record.acd = 120.0;
  record.signal_level = 20;
  record.threshold_state = true;
  record.call_attempts = 11;
  record.unconnected_first = 2;
  record.unconnected_second = 1;
  SGatewayRow row;
  // ApplyRefresh returns true only when some cell changed.
  EXPECT_TRUE(ApplyRefresh(row, record));
  EXPECT_EQ(row.cells[kColFreeChannels], "3");
  EXPECT_EQ(row.cells[kColActiveCalls], "5");
  EXPECT_EQ(row.cells[kColMaximumCtrls], "8");
  EXPECT_EQ(row.cells[kColMaxSimultaneous], "32");
  EXPECT_EQ(row.cells[kColGroupId], "2");
  EXPECT_EQ(row.cells[kColCustomerId], "7");
  EXPECT_EQ(row.cells[kColAsr], "61.00%");
  // ACD 120 s gives 120 / 60 = "2.00", and signal level 20 gives -113 + 40 = -73 dBm.
  EXPECT_EQ(row.cells[kColAcd], "2.00");
  EXPECT_EQ(row.cells[kColRssi], "-73 dBm");
  EXPECT_EQ(row.cells[kColOutgoing], "11");
  EXPECT_EQ(row.cells[kColNoChannel], "2");
  EXPECT_EQ(row.cells[kColBusy], "1");
  EXPECT_EQ(row.cells[kColPacketLoss], "0%");
  EXPECT_TRUE(row.is_new);
  // The same figures again change nothing, so nothing is sent to the viewers.
  EXPECT_FALSE(ApplyRefresh(row, record));
  // threshold_state alone is enough to count as a change.
  record.threshold_state = false;
  EXPECT_TRUE(ApplyRefresh(row, record));
}

// FreeGatewayName returns the name if untaken, otherwise the first free " (n)" from 2 upward.
TEST(GatewayRowsTest, NewGatewayNames) {
  std::set<std::string, std::less<>> names = {"New_x"};
  const auto taken = [&](std::string_view name) { return names.contains(name); };
  EXPECT_EQ(FreeGatewayName("New_y", taken), "New_y");
  EXPECT_EQ(FreeGatewayName("New_x", taken), "New_x (2)");
  names.insert("New_x (2)");
  EXPECT_EQ(FreeGatewayName("New_x", taken), "New_x (3)");
}

TEST(GatewayRowsTest, SerialForms) {
  EXPECT_EQ(SerialWithQsn("0001"), "QSN0001");
  EXPECT_EQ(SerialWithQsn("QSN0001"), "QSN0001");
  // The prefix is added only when the serial does not start with "QSN"; containing it elsewhere
  // does not count.
  EXPECT_EQ(SerialWithQsn("AQSN1"), "AQSN1");
  EXPECT_EQ(SerialWithoutQsn("QSN0001"), "0001");
  EXPECT_EQ(SerialWithoutQsn("0001"), "0001");
}

// Each row gets 1 free channel and 4 Maximum Ctrls, so sums over three rows give 3 and 12.
SGatewayRow Row(std::uint64_t uid, const char* name, const char* active) {
  SGatewayRow row;
  row.uid = uid;
  row.cells[kColName] = name;
  row.cells[kColActiveCalls] = active;
  row.cells[kColFreeChannels] = "1";
  row.cells[kColMaximumCtrls] = "4";
  return row;
}

TEST(GatewayRowsTest, SortStateAndOrder) {
  // An unset (-1) or out-of-range (99) value falls back to column 3 ascending.
  EXPECT_EQ(DecodeSortState(-1), (SSortState{3, true}));
  EXPECT_EQ(DecodeSortState(14), (SSortState{7, false}));
  EXPECT_EQ(DecodeSortState(99), (SSortState{3, true}));
  EXPECT_EQ(EncodeSortState({7, false}), 14);
  SSortState state;
  // A click on a new column starts ascending; a second click on the same column flips to
  // descending.
  state = ClickSort(state, 7);
  EXPECT_EQ(state, (SSortState{7, true}));
  state = ClickSort(state, 7);
  EXPECT_EQ(EncodeSortState(state), 14);

  // Numbers compare as numbers (10 after 9), names as text.
  std::vector<SGatewayRow> rows = {Row(1, "b", "10"), Row(2, "a", "9"), Row(3, "c", "")};
  // The empty active-calls cell sorts first, then 9 before 10, since the cells compare as numbers.
  SortRows(rows, {kColActiveCalls, true});
  EXPECT_EQ(rows[0].uid, 3U);
  EXPECT_EQ(rows[1].uid, 2U);
  EXPECT_EQ(rows[2].uid, 1U);
  SortRows(rows, {kColName, false});
  EXPECT_EQ(rows[0].cells[kColName], "c");
  EXPECT_EQ(rows[2].cells[kColName], "a");
  EXPECT_DOUBLE_EQ(LeadingNumber("12.50%(gsm) "), 12.5);
  // Text that does not start with a number reads as 0.
  EXPECT_DOUBLE_EQ(LeadingNumber("R(50.00)"), 0.0);

  const SSummary sum = SumRows(rows);
  // Active calls add 10 + 9 + 0 (empty) = 19.
  EXPECT_EQ(sum.active_calls, 19);
  EXPECT_EQ(sum.free_channels, 3);
  EXPECT_EQ(sum.maximum_ctrls, 12);
}

// The table has 24 columns; column 10 is centred, and the last starts with width 0.
TEST(GatewayRowsTest, ColumnTable) {
  const auto columns = GatewayColumns();
  ASSERT_EQ(columns.size(), 24U);
  EXPECT_EQ(columns[10].def.key, "Excluded/Reduced");
  EXPECT_EQ(columns[10].align, ColumnAlign::Centre);
  EXPECT_EQ(columns[22].def.key, "RADIUS Response IP Address");
  EXPECT_EQ(columns[23].def.default_width, 0);
}

}  // namespace
}  // namespace cv::ui
