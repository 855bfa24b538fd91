/*
 * Keeps the open usage windows in memory. Each window holds rows read once from the routing
 * database and a map of the latest carrier totals keyed by LAIN:SubId. Opening a window registers
 * one carrier-refresh listener, and every refresh record is written into all windows. A rows
 * request sums each row's keys into active, free and total. Each request drops windows not polled
 * within 60 seconds, and once none remain the listener is removed.
 */
#include "ui/dialogs/CDlgChannelUsage.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "db/tables/ChannelUsageTables.h"
#include "service/channels/ChannelModel.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogInput.h"

namespace cv::ui {

using nlohmann::json;

namespace {

// The page must poll more often than this, or its window is dropped.
constexpr auto kWindowTimeout = std::chrono::seconds(60);

// The model finds carriers by LAIN case-insensitively on 12 characters and Sub Id exactly.
std::string CarrierKey(std::string_view lain, std::int32_t sub_id) {
  // Example: lain "abcdefghijklmnop" with Sub Id 3 becomes "ABCDEFGHIJKL:3", so database rows and
  // refresh records meet on the same key.
  std::string key(lain.substr(0, 12));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return key + ':' + std::to_string(sub_id);
}

}  // namespace

void CDlgChannelUsage::Listen(bool on) {
  // Nothing happens when the state is already as asked or when no carrier_refresh hook is set.
  // Repeated opens therefore register only once, and without a hook listening_ stays false.
  if (on == listening_ || !services_.carrier_refresh) {
    return;
  }
  listening_ = on;
  if (on) {
    services_.carrier_refresh(
        [this, alive = std::weak_ptr<int>(alive_)](const channels::CLainRefreshObj& carrier) {
          if (!alive.expired()) {
            OnCarrierRefresh(carrier);
          }
        });
  } else {
    services_.carrier_refresh(nullptr);
  }
}

void CDlgChannelUsage::OnCarrierRefresh(const channels::CLainRefreshObj& carrier) {
  // The lain field is a fixed char array that may lack a terminator, so strnlen limits it to the
  // array's size.
  const std::string key = CarrierKey(
      std::string_view(carrier.lain, strnlen(carrier.lain, sizeof carrier.lain)), carrier.sub_id);
  for (auto& [id, window] : windows_) {
    // Each record replaces the stored totals rather than adding to them, since it carries the
    // carrier's current values.
    window.counters[key] = {carrier.active_total, carrier.free_total, carrier.permitted_total};
  }
}

void CDlgChannelUsage::DropStaleWindows() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(windows_,
                [now](const auto& entry) { return now - entry.second.last_poll > kWindowTimeout; });
  if (windows_.empty()) {
    Listen(false);
  }
}

json CDlgChannelUsage::RowsJson(const Window& window) const {
  json rows = json::array();
  for (const Row& row : window.rows) {
    // Keys with no record yet add nothing, so a new window shows 0 for all three counters.
    // Example: a prefix row with keys A:1 (active 3) and B:2 (active 4) shows active 7.
    Counters sum;
    for (const std::string& key : row.keys) {
      const auto found = window.counters.find(key);
      if (found != window.counters.end()) {
        sum.active += found->second.active;
        sum.free += found->second.free;
        sum.total += found->second.total;
      }
    }
    json cells = row.cells;
    cells.push_back(sum.active);
    cells.push_back(sum.free);
    cells.push_back(sum.total);
    rows.push_back(std::move(cells));
  }
  return rows;
}

void CDlgChannelUsage::attach(DialogHost& host) {
  // ?view=prefix|lain: opens a window; its rows, all counters 0.
  host.read("channel-usage/open", [this](const json& input) {
    // Any view other than "lain" gives the prefix view.
    const bool by_lain = InputText(input, "view") == "lain";
    Window window;
    json answer = RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings),
        by_lain ? "CDlgLainSubIdView::PopulateList" : "CDlgPrefixView::PopulateList",
        services_.logger, [&](db::DbConnection& connection) {
          if (by_lain) {
            for (db::SUsageLain& carrier : db::ReadUsageLains(connection)) {
              window.rows.push_back(
                  {.cells = {carrier.lain, std::to_string(carrier.sub_id), carrier.prefixes},
                   .keys = {CarrierKey(carrier.lain, carrier.sub_id)}});
            }
          } else {
            for (db::SUsagePrefix& prefix : db::ReadUsagePrefixes(connection)) {
              // A prefix row sums every carrier listed for the prefix, while a lain row has
              // exactly one key.
              Row row{.cells = {prefix.prefix}, .keys = {}};
              for (const db::SUsageCarrier& carrier : prefix.carriers) {
                row.keys.push_back(CarrierKey(carrier.lain, carrier.sub_id));
              }
              window.rows.push_back(std::move(row));
            }
          }
          return json::object();
        });
    if (answer.contains("error")) {
      return answer;
    }
    // Stale windows are dropped before the new one is inserted, and Listen(true) comes after the
    // insert. The new window is never dropped at once, and listening resumes even if this pass
    // emptied the map.
    DropStaleWindows();
    window.last_poll = std::chrono::steady_clock::now();
    // Ids only grow, so a closed window's id is never handed out again.
    const std::uint64_t id = next_window_++;
    answer = {{"window", id}, {"rows", RowsJson(window)}};
    windows_.emplace(id, std::move(window));
    Listen(true);
    return answer;
  });

  // ?window=<id>: the window's rows with the counters as they are now.
  host.read("channel-usage/rows", [this](const json& input) {
    DropStaleWindows();
    const auto id = InputNumber(input, "window", 0, INT64_MAX);
    // id 0, an id InputNumber rejects, or a dropped window all answer that the window was closed.
    const auto found = id ? windows_.find(static_cast<std::uint64_t>(*id)) : windows_.end();
    if (found == windows_.end()) {
      return json{{"error", "The window was closed."}};
    }
    found->second.last_poll = std::chrono::steady_clock::now();
    return json{{"rows", RowsJson(found->second)}};
  });

  // {window}: the page closed it.
  host.change("channel-usage/close", [this](const json& input) {
    if (const auto id = InputNumber(input, "window", 0, INT64_MAX)) {
      windows_.erase(static_cast<std::uint64_t>(*id));
    }
    // The sweep runs even when the id was invalid, so the listener stops as soon as no window is
    // left.
    DropStaleWindows();
    return json::object();
  });
}

}  // namespace cv::ui
