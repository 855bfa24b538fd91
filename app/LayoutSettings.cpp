/*
 * Holds a fixed table of window and list-view layouts and stores each window's placement and
 * column settings. Each table entry maps a placement key to a default placement, size limits and
 * the three settings sections for its columns' widths, order and labels. Placements are stored as
 * five comma-separated integers: ParsePlacement and FormatPlacement convert that text.
 * OpeningPlacement repairs too small a rectangle on load, and ClosingPlacement decides what to
 * store on close. The Load and Save functions tie these to a SettingsStore, with one value per
 * column in each list section.
 */
#include "app/LayoutSettings.h"

#include "app/Settings.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace cv::app {

namespace {

constexpr SWindowRect kDialogUnreadable{50, 50, 200, 200, false};
constexpr std::string_view kDialogFallback = "150,150,200,200,0";

// Dialogs: narrower than 50 or lower than 100 stores the fallback; on opening, narrower than
// 150 or lower than 50 takes the extent of 50,50,200,200.
constexpr SWindowLayout Dialog(std::string_view key, std::string_view placement,
                               std::string_view width, std::string_view order,
                               std::string_view label) {
  // The arguments are positional in SWindowLayout's declaration order, so swapping two of the
  // numbers silently changes which limit applies where.
  return {key,   placement, kDialogUnreadable, 150, 50, 50, 100, kDialogFallback, width,
          order, label};
}

// The trace dialog's entry has empty list sections, so FindListLayout never returns it.
const std::array kLayouts = {
    SWindowLayout{"WindowPlacement", "120,125,1127,550,0", SWindowRect{50, 50, 600, 500, false},
                  150, 150, 150, 150, "50,50,850,550,0", "CallsListViewColumnWidth",
                  "CallsListViewOrder", "CallsListViewColumnLabel"},
    SWindowLayout{"TraceDlgWindowPlacement", "193,590,1138,813,0", kDialogUnreadable, 150, 50, 50,
                  100, kDialogFallback, "", "", ""},
    Dialog("DailyStatsDlgWindowPlacement", "24,169,1086,312,0", "DailyStatsListViewColumnWidth",
           "DailyStatsListViewOrder", "DailyStatsListViewColumnLabel"),
    Dialog("CallStatsDlgWindowPlacement", "24,169,780,312,0", "CallStatsListViewColumnWidth",
           "CallStatsListViewOrder", "CallStatsListViewColumnLabel"),
    Dialog("GenStatsDlgWindowPlacement", "137,307,995,457,0", "GenStatsListViewColumnWidth",
           "GenStatsListViewOrder", "GenStatsListViewColumnLabel"),
    Dialog("CarrierViewWindowPlacement", "356,256,975,702,0", "CarrListViewColumnWidth",
           "CarrListViewOrder", "CarrListViewColumnLabel"),
    Dialog("CarrierPrefixDlgWindowPlacement", "798,333,948,455,0",
           "CarrierPrefixListViewColumnWidth", "CarrierPrefixListViewOrder",
           "CarrierPrefixListViewColumnLabel"),
    Dialog("CustomerGroupDlgWindowPlacement", "318,186,894,427,0",
           "CustomerGroupListViewColumnWidth", "CustomerGroupListViewOrder",
           "CustomerGroupListViewColumnLabel"),
    Dialog("PrefixPriorityDlgWindowPlacement", "561,457,1201,766,0",
           "PrefixPriorityListViewColumnWidth", "PrefixPriorityListViewOrder",
           "PrefixPriorityListViewColumnLabel"),
    Dialog("GatewayGroupDlgWindowPlacement", "318,186,927,427,0", "GatewayGroupListViewColumnWidth",
           "GatewayGroupListViewOrder", "GatewayGroupListViewColumnLabel"),
    Dialog("ImnpDlgWindowPlacement", "318,186,894,427,0", "ImnpListViewColumnWidth",
           "ImnpListViewOrder", "ImnpListViewColumnLabel"),
    Dialog("PrefixViewWindowPlacement", "538,19,887,368,0", "PrefixListViewColumnWidth",
           "PrefixListViewOrder", "PrefixListViewColumnLabel"),
    Dialog("RouteExWindowPlacement", "356,256,975,702,0", "RouteExViewColumnWidth",
           "RouteExViewColumnOrder", "RouteExViewColumnLabel"),
    Dialog("SecretDlgWindowPlacement", "50,150,253,354,0", "SecretListViewColumnWidth",
           "SecretListViewOrder", "SecretListViewColumnLabel"),
    Dialog("UserDlgWindowPlacement", "318,186,894,427,0", "UserListViewColumnWidth",
           "UserListViewOrder", "UserListViewColumnLabel"),
};

// Accepts surrounding spaces or tabs and one leading '+', and rejects trailing text, empty input
// and values outside int. For example, " +12 " gives 12, while "12px" and "" give false.
bool ParseInt(std::string_view text, int& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string FormatPlacement(const SWindowRect& rect) {
  return std::to_string(rect.left) + ',' + std::to_string(rect.top) + ',' +
         std::to_string(rect.right) + ',' + std::to_string(rect.bottom) + ',' +
         (rect.maximised ? '1' : '0');
}

// Needs exactly five fields: "1,2,3,4" fails at the fourth field, which finds no comma but is not
// last. "1,2,3,4,0,9" fails at the fifth field, which still finds one.
std::optional<SWindowRect> ParsePlacement(std::string_view text) {
  std::array<int, 5> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto comma = text.find(',');
    const bool last = i + 1 == values.size();
    if (last != (comma == std::string_view::npos)) {
      return std::nullopt;
    }
    if (!ParseInt(text.substr(0, comma), values[i])) {
      return std::nullopt;
    }
    // The fifth field consumes the rest of the text.
    text.remove_prefix(last ? text.size() : comma + 1);
  }
  // Only a stored 1 means maximised; 0, 2 or any other number reads as not maximised.
  return SWindowRect{values[0], values[1], values[2], values[3], values[4] == 1};
}

std::span<const SWindowLayout> WindowLayouts() { return kLayouts; }

const SWindowLayout* FindWindowLayout(std::string_view placement_key) {
  const auto found = std::find_if(kLayouts.begin(), kLayouts.end(), [&](const auto& layout) {
    return layout.placement_key == placement_key;
  });
  return found == kLayouts.end() ? nullptr : &*found;
}

const SWindowLayout* FindListLayout(std::string_view width_section) {
  const auto found = std::find_if(kLayouts.begin(), kLayouts.end(), [&](const auto& layout) {
    // An empty section name never matches, so a layout without a list cannot be found by passing
    // "".
    return !width_section.empty() && layout.width_section == width_section;
  });
  return found == kLayouts.end() ? nullptr : &*found;
}

SWindowRect OpeningPlacement(const SWindowLayout& layout,
                             const std::optional<std::string>& stored) {
  // When nothing is stored, the table's default text is parsed. Stored text that cannot be parsed
  // yields the unreadable rectangle, not the default.
  const std::string_view text = stored ? std::string_view(*stored) : layout.default_placement;
  const auto parsed = ParsePlacement(text);
  if (!parsed) {
    return layout.unreadable;
  }
  SWindowRect rect = *parsed;
  // Each axis is repaired on its own: a dialog whose width() is below 150 takes the fallback left
  // and right but keeps its own top and bottom.
  if (rect.width() < layout.min_width) {
    rect.left = layout.unreadable.left;
    rect.right = layout.unreadable.right;
  }
  if (rect.height() < layout.min_height) {
    rect.top = layout.unreadable.top;
    rect.bottom = layout.unreadable.bottom;
  }
  return rect;
}

std::optional<std::string> ClosingPlacement(const SWindowLayout& layout, const SWindowRect& rect,
                                            bool minimised) {
  // A minimised window stores nothing, so the previously stored placement stays.
  if (minimised) {
    return std::nullopt;
  }
  // A window too small on either axis stores the whole fallback text rather than its own
  // rectangle.
  if (rect.width() < layout.store_min_width || rect.height() < layout.store_min_height) {
    return std::string(layout.fallback_placement);
  }
  return FormatPlacement(rect);
}

SWindowRect LoadWindowPlacement(const SettingsStore& store, const SWindowLayout& layout) {
  return OpeningPlacement(layout, store.getString(kSettingsSection, layout.placement_key));
}

void SaveWindowPlacement(SettingsStore& store, const SWindowLayout& layout, const SWindowRect& rect,
                         bool minimised) {
  // A layout without a placement key is never written.
  if (const auto text = ClosingPlacement(layout, rect, minimised);
      text && !layout.placement_key.empty()) {
    store.setString(kSettingsSection, layout.placement_key, *text);
  }
}

std::vector<SColumnLayout> LoadListLayout(const SettingsStore& store, const SWindowLayout& layout,
                                          std::span<const SColumnDef> columns,
                                          SWidthLimits limits) {
  std::vector<SColumnLayout> result;
  result.reserve(columns.size());
  // Tracks which positions the stored orders have claimed, so that a duplicate can be detected.
  std::vector<bool> position_taken(columns.size(), false);
  bool order_valid = true;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const SColumnDef& column = columns[i];
    SColumnLayout value;
    value.width = store.getInt(layout.width_section, column.key, column.default_width);
    // A width outside the limits is replaced by that column's default; each column is checked on
    // its own.
    if (value.width < limits.min || value.width > limits.max) {
      value.width = column.default_width;
    }
    value.order = store.getInt(layout.order_section, column.key, static_cast<std::int32_t>(i));
    // A negative, too large or repeated order marks the whole set invalid. For example, orders 0,
    // 2, 2 for three columns become 0, 1, 2, while widths and labels are kept.
    if (value.order < 0 || static_cast<std::size_t>(value.order) >= columns.size() ||
        position_taken[static_cast<std::size_t>(value.order)]) {
      order_valid = false;
    } else {
      position_taken[static_cast<std::size_t>(value.order)] = true;
    }
    value.label = store.getString(layout.label_section, column.key).value_or(std::string());
    // A missing or empty label falls back to the column's key.
    if (value.label.empty()) {
      value.label = std::string(column.key);
    }
    result.push_back(std::move(value));
  }
  if (!order_valid) {
    for (std::size_t i = 0; i < result.size(); ++i) {
      result[i].order = static_cast<int>(i);
    }
  }
  return result;
}

void SaveListLayout(SettingsStore& store, const SWindowLayout& layout,
                    std::span<const SColumnDef> columns, std::span<const SColumnLayout> values) {
  // All writes happen within the lifetime of this one Batch object.
  SettingsStore::Batch batch(store);
  // Stops at the shorter of the two spans, so surplus columns or values are not written.
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    store.setInt(layout.width_section, columns[i].key, values[i].width);
    store.setInt(layout.order_section, columns[i].key, values[i].order);
    store.setString(layout.label_section, columns[i].key, values[i].label);
  }
}

}  // namespace cv::app
