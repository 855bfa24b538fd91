#pragma once

#include "db/GatewaySerial.h"

// The rows of the gateway list: texts per column, status markers, the summary, sorting.
// Pure functions and plain records, shared by the view (which owns the rows on the main
// thread) and its tests.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/LayoutSettings.h"

namespace cv::channels {
struct CViewRefreshObj;
}

namespace cv::ui {

inline constexpr int kColumnCount = 24;

enum GatewayColumn : int {
  kColId = 0,
  kColName = 1,
  kColQsn = 2,
  kColIpAddress = 3,
  kColGroupId = 4,
  kColCustomerId = 5,
  kColActiveCalls = 6,
  kColFreeChannels = 7,
  kColMaximumCtrls = 8,
  kColMaxSimultaneous = 9,
  kColStatus = 10,
  kColAsr = 11,
  kColAcd = 12,
  kColRssi = 13,
  kColOutgoing = 14,
  kColNoChannel = 15,
  kColBusy = 16,
  kColNoUser = 17,
  kColDisconnected = 18,
  kColPacketLoss = 19,
  kColJitter = 20,
  kColRoundTripDelay = 21,
  kColRadiusResponseIp = 22,
  kColInfo = 23,
};

enum class ColumnAlign { Left, Right, Centre };

struct SGatewayColumn {
  app::SColumnDef def;  // key (value name and default header) and default width
  ColumnAlign align;
};

// The 24 columns in their fixed order.
std::span<const SGatewayColumn> GatewayColumns();
// The column definitions alone, for the layout settings.
std::span<const app::SColumnDef> GatewayColumnDefs();
// A stored width outside 5..800 gives the default.
inline constexpr app::SWidthLimits kGatewayWidthLimits{5, 800};

using RowCells = std::array<std::string, kColumnCount>;

// One gateway row. uid identifies the row to viewers for its whole life (ids and serials
// can repeat or change).
struct SGatewayRow {
  std::uint64_t uid = 0;
  RowCells cells;
  bool is_new = false;  // the row property "new": the gateway's threshold-state flag
};

// ---- Status markers ("Excluded/Reduced") ---------------------------------------------

inline constexpr std::string_view kExcludedMarker = "X";
inline constexpr std::string_view kSilentMarker = "S";

// The status at start: "X" when Flags has bit 4, else "R(%.2f)" when the reduction is
// below 100; then "S" in every case (silent until the gateway reports).
std::string InitialStatus(std::uint32_t flags, double channel_reduction);
// Removes the text from "R" through the next ")" (or only the "R" characters when no ")"
// follows).
std::string RemoveReductionMarker(std::string_view status);
// Appends "R(%.2f)" (after any "X").
std::string AddReductionMarker(std::string_view status, double percent);
std::string RemoveMarker(std::string_view status, char marker);
bool HasMarker(std::string_view status, char marker);

// ---- Cell texts of a channel refresh ----------------------------------------------------

// "%.02f%%", then "(gsm)" when the VoIP selection mark is set, then one blank when the
// statistics are valid. Negative values show as 0.
std::string FormatAsr(double asr, bool gsm, bool statistics_valid);
// ACD seconds as minutes "%.02f" with the same suffixes.
std::string FormatAcd(double acd_seconds, bool gsm, bool statistics_valid);
// Signal level: 99, above 31 or negative: empty; 0: "< -113 dBm"; else "-%d dBm" of
// 113 - 2 x level.
std::string FormatRssi(std::int32_t level);

// Writes the refresh record's figures into the row (columns 4 to 9 and 11 to 21) and its
// "new" property. Returns true when anything changed.
bool ApplyRefresh(SGatewayRow& row, const channels::CViewRefreshObj& record);

// The name of a gateway that reported but is not in the database: base ("New_" and the
// date and time), else "%s (%d)" with 2, 3, ... until taken() says no. With *next (when
// given) the search starts there (1: the base itself) and *next becomes the number after
// the one used, so names picked one after another in the same second cost one probe each.
std::string FreeGatewayName(std::string_view base,
                            const std::function<bool(std::string_view)>& taken,
                            int* next = nullptr);

// ---- Serial numbers -------------------------------------------------------------------

using db::SerialWithoutQsn;
using db::SerialWithQsn;

// Whether two serials name one gateway: equal once put the gateways table's way
// (SerialWithQsn), compared without building either text.
inline bool SameGatewaySerial(std::string_view a, std::string_view b) {
  const bool a_has = a.find("QSN") != std::string_view::npos;
  const bool b_has = b.find("QSN") != std::string_view::npos;
  if (a_has == b_has) {
    return a == b;
  }
  const std::string_view with = a_has ? a : b;
  const std::string_view without = a_has ? b : a;
  return with.size() == without.size() + 3 && with.starts_with("QSN") && with.substr(3) == without;
}

// ---- Summary and sorting ----------------------------------------------------------------

struct SSummary {
  long long free_channels = 0;
  long long active_calls = 0;
  long long maximum_ctrls = 0;
  bool operator==(const SSummary&) const = default;
};
SSummary SumRows(std::span<const SGatewayRow> rows);
// One row's part of the summary.
SSummary RowSummary(const SGatewayRow& row);

struct SSortState {
  int column = kColIpAddress;
  bool ascending = true;
  bool operator==(const SSortState&) const = default;
};
// "ColumnSort"/"CallListView" = column x 2 + ascending flag; missing or invalid: column 3
// ascending.
SSortState DecodeSortState(std::int32_t stored);
std::int32_t EncodeSortState(const SSortState& state);
// A click on a column header: the same column inverts, another sorts ascending.
SSortState ClickSort(const SSortState& state, int column);
// Columns 1 to 3 compare as text, the others as numbers (the leading number of the text).
bool RowLess(const SGatewayRow& a, const SGatewayRow& b, int column);
// Stable sort of the rows by the state.
void SortRows(std::span<SGatewayRow> rows, const SSortState& state);

// The number a numeric column sorts by: the leading number of the text, 0 when none.
double LeadingNumber(std::string_view text);

}  // namespace cv::ui
