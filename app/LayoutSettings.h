#pragma once

#include "platform/SettingsStore.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::app {

// A window's placement in screen pixels, stored as "%d,%d,%d,%d,%d" (left, top, right,
// bottom, then 1 if maximised else 0) under a key of section "Settings".
struct SWindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool maximised = false;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const SWindowRect&) const = default;
};

std::string FormatPlacement(const SWindowRect& rect);
// Five integers separated by commas (blanks around them allowed); anything else is nothing.
std::optional<SWindowRect> ParsePlacement(std::string_view text);

// The placement rules of one window.
struct SWindowLayout {
  std::string_view placement_key;      // empty: the window keeps no placement
  std::string_view default_placement;  // used when the key is missing
  SWindowRect unreadable;              // an empty or unparsable value; also the extent a too small
                                       // rectangle is widened or heightened to
  int min_width;                       // on opening, narrower than this is widened
  int min_height;                      // on opening, lower than this is heightened
  int store_min_width;                 // on closing, narrower than this stores the fallback
  int store_min_height;                // on closing, lower than this stores the fallback
  std::string_view fallback_placement;
  // The three sections of the window's list layout (width, position, header text); empty
  // when the window has no list.
  std::string_view width_section;
  std::string_view order_section;
  std::string_view label_section;
};

// The windows that keep a placement or a list layout, looked up by placement key or by
// width section. The first entry is the main window, the second the trace window.
std::span<const SWindowLayout> WindowLayouts();
const SWindowLayout* FindWindowLayout(std::string_view placement_key);
const SWindowLayout* FindListLayout(std::string_view width_section);

// The rectangle a window opens with, from the stored value (nullopt: key missing).
SWindowRect OpeningPlacement(const SWindowLayout& layout, const std::optional<std::string>& stored);
// The text written when the window closes; nothing when it is minimised.
std::optional<std::string> ClosingPlacement(const SWindowLayout& layout, const SWindowRect& rect,
                                            bool minimised);

SWindowRect LoadWindowPlacement(const SettingsStore& store, const SWindowLayout& layout);
void SaveWindowPlacement(SettingsStore& store, const SWindowLayout& layout, const SWindowRect& rect,
                         bool minimised);

// ---- List layout ---------------------------------------------------------------------

struct SColumnDef {
  std::string_view key;  // the value name in the three sections and the default header text
  int default_width;
};

struct SColumnLayout {
  int width = 0;
  int order = 0;  // position in the display order
  std::string label;
  bool operator==(const SColumnLayout&) const = default;
};

// Width limits of a list; a stored width outside them gives the column's default width.
struct SWidthLimits {
  int min = 0;
  int max = 100000;
};

// Reads every column's width, position and header text. Missing values give the column's
// defaults (its width, its index, its key); positions that are not each of 0..n-1 exactly
// once give the default order for all columns, so the header can always be drawn.
std::vector<SColumnLayout> LoadListLayout(const SettingsStore& store, const SWindowLayout& layout,
                                          std::span<const SColumnDef> columns,
                                          SWidthLimits limits = {});
void SaveListLayout(SettingsStore& store, const SWindowLayout& layout,
                    std::span<const SColumnDef> columns, std::span<const SColumnLayout> values);

}  // namespace cv::app
