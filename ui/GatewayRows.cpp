/*
 * Builds the gateway list's row texts from fixed column definitions, status marker edits,
 * channel-refresh figures, free-name search, summary totals and sort order. Every function here is
 * free and keeps no state; the view owns the rows, calls ApplyRefresh for each channel-info
 * record, sums cells with RowSummary or SumRows, and reorders with SortRows. The status cell is a
 * string of single-character markers plus an "R(nn.nn)" reduction text that the marker functions
 * insert and strip. Sorting and the summary parse numbers back out of the cell texts, so the
 * formats written here decide what those see.
 */
#include "ui/GatewayRows.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "db/Sql.h"
#include "service/channels/ChannelModel.h"

namespace cv::ui {

namespace {

// Entry i describes GatewayColumn i, so this order must follow the enum; each pairs the settings
// key and default width with the cell alignment.
constexpr std::array<SGatewayColumn, kColumnCount> kColumns = {{
    {{"ID", 83}, ColumnAlign::Right},
    {{"Name", 95}, ColumnAlign::Left},
    {{"QSN", 122}, ColumnAlign::Left},
    {{"IP Address", 89}, ColumnAlign::Left},
    {{"iMNP Group Id", 106}, ColumnAlign::Left},
    {{"Customer Id", 100}, ColumnAlign::Left},
    {{"Active Calls", 80}, ColumnAlign::Right},
    {{"Free Channels", 110}, ColumnAlign::Right},
    {{"Maximum Ctrls", 129}, ColumnAlign::Right},
    {{"Max Simultaneous Ctrls", 155}, ColumnAlign::Right},
    {{"Excluded/Reduced", 123}, ColumnAlign::Centre},
    {{"ASR", 101}, ColumnAlign::Right},
    {{"ACD", 74}, ColumnAlign::Right},
    {{"RSSI", 88}, ColumnAlign::Right},
    {{"Outgoing", 115}, ColumnAlign::Right},
    {{"No Channel", 118}, ColumnAlign::Right},
    {{"Busy", 90}, ColumnAlign::Right},
    {{"No User", 81}, ColumnAlign::Right},
    {{"Disconnected", 124}, ColumnAlign::Right},
    {{"Packet Loss", 124}, ColumnAlign::Right},
    {{"Jitter", 106}, ColumnAlign::Right},
    {{"Round Trip Delay", 155}, ColumnAlign::Right},
    {{"RADIUS Response IP Address", 89}, ColumnAlign::Left},
    {{"nfo", 0}, ColumnAlign::Left},
}};

// Copies only the definitions at compile time, so GatewayColumnDefs can hand the layout settings a
// contiguous span without the alignments.
constexpr std::array<app::SColumnDef, kColumnCount> MakeDefs() {
  std::array<app::SColumnDef, kColumnCount> defs{};
  for (int i = 0; i < kColumnCount; ++i) {
    defs[static_cast<std::size_t>(i)] = kColumns[static_cast<std::size_t>(i)].def;
  }
  return defs;
}
constexpr std::array<app::SColumnDef, kColumnCount> kColumnDefs = MakeDefs();

// Sets a cell; true when its text changed.
bool SetCell(SGatewayRow& row, int column, std::string text) {
  // Comparing before assigning lets a refresh that repeats the same figures report no change, so
  // the view marks only rows that really differ.
  std::string& cell = row.cells[static_cast<std::size_t>(column)];
  if (cell == text) {
    return false;
  }
  cell = std::move(text);
  return true;
}

// Example: "45.50%", gsm, valid statistics gives "45.50%(gsm) ".
std::string WithSuffixes(std::string text, bool gsm, bool statistics_valid) {
  if (gsm) {
    text += "(gsm)";
  }
  if (statistics_valid) {
    text += ' ';
  }
  return text;
}

}  // namespace

std::span<const SGatewayColumn> GatewayColumns() { return kColumns; }
std::span<const app::SColumnDef> GatewayColumnDefs() { return kColumnDefs; }

std::string InitialStatus(std::uint32_t flags, double channel_reduction) {
  // Examples: flags 4 gives "XS" whatever the reduction; flags 0 with 75 gives "R(75.00)S"; flags
  // 0 with 100 gives "S".
  std::string status = (flags & 4U) != 0           ? std::string(kExcludedMarker)
                       : channel_reduction < 100.0 ? db::Format("R(%.2f)", channel_reduction)
                                                   : std::string();
  status += kSilentMarker;
  return status;
}

std::string RemoveReductionMarker(std::string_view status) {
  // Only the first "R" counts: "XR(50.00)S" becomes "XS".
  const std::size_t start = status.find('R');
  if (start == std::string_view::npos) {
    return std::string(status);
  }
  const std::size_t close = status.find(')', start);
  if (close == std::string_view::npos) {
    std::string result(status);
    std::erase(result, 'R');
    return result;
  }
  std::string result(status.substr(0, start));
  result += status.substr(close + 1);
  return result;
}

std::string AddReductionMarker(std::string_view status, double percent) {
  // Appends at the very end: "X" with 50 gives "XR(50.00)".
  return db::Format("%sR(%.2f)", std::string(status).c_str(), percent);
}

std::string RemoveMarker(std::string_view status, char marker) {
  std::string result(status);
  std::erase(result, marker);
  return result;
}

bool HasMarker(std::string_view status, char marker) {
  return status.find(marker) != std::string_view::npos;
}

std::string FormatAsr(double asr, bool gsm, bool statistics_valid) {
  return WithSuffixes(db::Format("%.02f%%", asr < 0 ? 0.0 : asr), gsm, statistics_valid);
}

// Seconds become minutes: 150 gives "2.50"; a negative value gives "0.00".
std::string FormatAcd(double acd_seconds, bool gsm, bool statistics_valid) {
  return WithSuffixes(db::Format("%.02f", acd_seconds < 0 ? 0.0 : acd_seconds / 60.0), gsm,
                      statistics_valid);
}

std::string FormatRssi(std::int32_t level) {
  // Example: level 10 gives "-93 dBm", level 31 gives "-51 dBm".
  if (level == 99 || level > 31 || level < 0) {
    return {};
  }
  if (level == 0) {
    return db::Format("< -%d dBm", 113);
  }
  return db::Format("-%d dBm", 113 - 2 * level);
}

bool ApplyRefresh(SGatewayRow& row, const channels::CViewRefreshObj& record) {
  // A flip of the threshold-state flag alone counts as a change even when every cell stays the
  // same.
  bool changed = row.is_new != record.threshold_state;
  row.is_new = record.threshold_state;
  changed |= SetCell(row, kColGroupId, db::Format("%u", record.group_id));
  changed |= SetCell(row, kColCustomerId, db::Format("%u", record.customer_id));
  changed |= SetCell(row, kColFreeChannels, db::Format("%u", record.free_total));
  changed |= SetCell(row, kColMaximumCtrls, db::Format("%u", record.permitted_total));
  changed |= SetCell(row, kColMaxSimultaneous, db::Format("%u", record.maximum));
  changed |= SetCell(row, kColActiveCalls, db::Format("%d", record.active_total));
  changed |= SetCell(row, kColAsr,
                     FormatAsr(record.asr, record.voip_selection_mark, record.statistics_valid));
  changed |= SetCell(row, kColAcd,
                     FormatAcd(record.acd, record.voip_selection_mark, record.statistics_valid));
  changed |= SetCell(row, kColRssi, FormatRssi(record.signal_level));
  // The record carries three call counters (attempts, the two kinds of unconnected calls)
  // and no VoIP figures; the remaining columns show zero in their formats.
  changed |= SetCell(row, kColOutgoing, db::Format("%u", record.call_attempts));
  changed |= SetCell(row, kColNoChannel, db::Format("%u", record.unconnected_first));
  changed |= SetCell(row, kColBusy, db::Format("%u", record.unconnected_second));
  // These fixed texts are rewritten on every refresh; SetCell reports them as changed only on the
  // first.
  changed |= SetCell(row, kColNoUser, "0");
  changed |= SetCell(row, kColDisconnected, "0");
  changed |= SetCell(row, kColPacketLoss, "0%");
  changed |= SetCell(row, kColJitter, "0");
  changed |= SetCell(row, kColRoundTripDelay, "0");
  return changed;
}

std::string FreeGatewayName(std::string_view base,
                            const std::function<bool(std::string_view)>& taken, int* next) {
  const std::string text(base);
  // A next below 1 starts at the base itself. Example: base and "base (2)" taken gives "base (3)"
  // and sets *next to 4; the loop has no bound and ends only when taken says no.
  for (int n = next != nullptr ? std::max(1, *next) : 1;; ++n) {
    std::string name = n == 1 ? text : db::Format("%s (%d)", text.c_str(), n);
    if (!taken(name)) {
      if (next != nullptr) {
        *next = n + 1;
      }
      return name;
    }
  }
}

SSummary RowSummary(const SGatewayRow& row) {
  // Text that does not start with a number counts as 0.
  return {.free_channels = std::atoll(row.cells[kColFreeChannels].c_str()),
          .active_calls = std::atoll(row.cells[kColActiveCalls].c_str()),
          .maximum_ctrls = std::atoll(row.cells[kColMaximumCtrls].c_str())};
}

SSummary SumRows(std::span<const SGatewayRow> rows) {
  SSummary sum;
  for (const SGatewayRow& row : rows) {
    const SSummary part = RowSummary(row);
    sum.free_channels += part.free_channels;
    sum.active_calls += part.active_calls;
    sum.maximum_ctrls += part.maximum_ctrls;
  }
  return sum;
}

SSortState DecodeSortState(std::int32_t stored) {
  // Example: 7 is column 3 ascending, 6 column 3 descending; a negative value or 48 and above give
  // the default, column 3 ascending.
  if (stored < 0 || stored / 2 >= kColumnCount) {
    return {};
  }
  return {stored / 2, (stored % 2) != 0};
}

std::int32_t EncodeSortState(const SSortState& state) {
  return state.column * 2 + (state.ascending ? 1 : 0);
}

SSortState ClickSort(const SSortState& state, int column) {
  // Another column always starts ascending, whatever the previous direction.
  if (column == state.column) {
    return {column, !state.ascending};
  }
  return {column, true};
}

double LeadingNumber(std::string_view text) {
  std::size_t start = 0;
  // Only blanks and tabs are skipped, so "45.50%(gsm) " reads 45.5 and "-93 dBm" reads -93, but "<
  // -113 dBm" reads 0 and sorts above it.
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
    ++start;
  }
  double value = 0.0;
  const auto result = std::from_chars(text.data() + start, text.data() + text.size(), value);
  return result.ec == std::errc() ? value : 0.0;
}

bool RowLess(const SGatewayRow& a, const SGatewayRow& b, int column) {
  const std::string& left = a.cells[static_cast<std::size_t>(column)];
  const std::string& right = b.cells[static_cast<std::size_t>(column)];
  // Name, QSN and IP address compare byte by byte; the ID column falls through to numeric
  // comparison.
  if (column >= kColName && column <= kColIpAddress) {
    return left < right;
  }
  return LeadingNumber(left) < LeadingNumber(right);
}

void SortRows(std::span<SGatewayRow> rows, const SSortState& state) {
  // Descending swaps the arguments instead of negating the result, so equal keys stay strictly
  // unordered and the stable sort keeps their previous order.
  std::stable_sort(rows.begin(), rows.end(), [&](const SGatewayRow& a, const SGatewayRow& b) {
    return state.ascending ? RowLess(a, b, state.column) : RowLess(b, a, state.column);
  });
}

}  // namespace cv::ui
