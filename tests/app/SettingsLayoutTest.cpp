/*
 * Tests window and list layout settings. A placement is five comma-separated integers, left, top,
 * right and bottom, with the fifth being 1 for maximised. OpeningPlacement turns a stored text
 * into the rectangle to open with, falling back when the text is missing, unreadable or too small.
 * ClosingPlacement yields the text to store, or nothing for a minimised window. List layouts keep
 * width, order and label per column in separate sections, and reading them back applies fallbacks
 * for widths out of range and clashing orders.
 */
#include "app/LayoutSettings.h"

#include "app/Settings.h"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

TEST(SettingsLayoutTest, PlacementTextParsesAndFormats) {
  struct Case {
    std::string text;
    std::optional<SWindowRect> expected;
  };
  // Blanks around numbers are accepted. A field count other than five, a non-number, an empty
  // field, trailing text or a value too large all give nullopt.
  const Case cases[] = {
      {"120,125,1127,550,0", SWindowRect{120, 125, 1127, 550, false}},
      {"-8,-8,1928,1048,1", SWindowRect{-8, -8, 1928, 1048, true}},
      {" 1, 2 ,3,4 , 2", SWindowRect{1, 2, 3, 4, false}},  // only 1 means maximised
      {"", std::nullopt},
      {"1,2,3,4", std::nullopt},
      {"1,2,3,4,0,5", std::nullopt},
      {"1,2,x,4,0", std::nullopt},
      {"1,2,3,4,0 trailing", std::nullopt},
      {"1,,3,4,0", std::nullopt},
      {"99999999999,2,3,4,0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePlacement(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(FormatPlacement({-8, -8, 1928, 1048, true}), "-8,-8,1928,1048,1");
}

TEST(SettingsLayoutTest, OpeningAndClosingRulesOfMainWindowAndDialogs) {
  const SWindowLayout& main = *FindWindowLayout("WindowPlacement");
  const SWindowLayout& carriers = *FindWindowLayout("CarrierViewWindowPlacement");
  // The main window's layout is the first entry of WindowLayouts().
  ASSERT_EQ(&main, &WindowLayouts()[0]);

  struct Open {
    const SWindowLayout* layout;
    std::optional<std::string> stored;
    SWindowRect expected;
  };
  // "10,20,110,400,1" is 100 wide, too narrow, so left and right come from 50..600 while top,
  // bottom and maximised stay. "10,20,500,100,0" is 80 high, so top and bottom come from 50..500.
  // A missing key uses the layout's own default, which differs from the fallback for an empty or
  // unreadable text.
  const Open opens[] = {
      {&main, std::nullopt, {120, 125, 1127, 550, false}},  // missing: the default
      {&main, "", {50, 50, 600, 500, false}},               // empty: default rectangle
      {&main, "garbage", {50, 50, 600, 500, false}},
      {&main, "10,20,110,400,1", {50, 20, 600, 400, true}},   // too narrow: widened
      {&main, "10,20,500,100,0", {10, 50, 500, 500, false}},  // too low: heightened
      {&carriers, std::nullopt, {356, 256, 975, 702, false}},
      {&carriers, "x", {50, 50, 200, 200, false}},
      {&carriers, "300,300,400,340,0", {50, 50, 200, 200, false}},    // narrow and low
      {&carriers, "300,300,450,350,0", {300, 300, 450, 350, false}},  // exactly the minimum
  };
  for (const Open& o : opens) {
    EXPECT_EQ(OpeningPlacement(*o.layout, o.stored), o.expected)
        << o.layout->placement_key << " " << o.stored.value_or("<missing>");
  }

  struct Close {
    const SWindowLayout* layout;
    SWindowRect rect;
    bool minimised;
    std::optional<std::string> expected;
  };
  // On close, a main window 149 wide or high is replaced by 50,50,850,550. The carriers window
  // keeps 50 by 100 (10,20,60,120) but not 49 wide or 99 high.
  const Close closes[] = {
      {&main, {10, 20, 800, 600, true}, false, "10,20,800,600,1"},
      {&main, {10, 20, 800, 600, false}, true, std::nullopt},  // minimised: nothing written
      {&main, {10, 20, 159, 600, false}, false, "50,50,850,550,0"},
      {&main, {10, 20, 800, 169, false}, false, "50,50,850,550,0"},
      {&carriers, {10, 20, 59, 600, false}, false, "150,150,200,200,0"},
      {&carriers, {10, 20, 800, 119, false}, false, "150,150,200,200,0"},
      {&carriers, {10, 20, 60, 120, false}, false, "10,20,60,120,0"},
  };
  for (const Close& c : closes) {
    EXPECT_EQ(ClosingPlacement(*c.layout, c.rect, c.minimised), c.expected)
        << c.layout->placement_key << " " << FormatPlacement(c.rect);
  }

  SettingsStore store;
  // Saving and loading go through the settings section under the layout's placement key.
  SaveWindowPlacement(store, main, {1, 2, 303, 404, false}, false);
  EXPECT_EQ(store.getString(kSettingsSection, "WindowPlacement"), "1,2,303,404,0");
  EXPECT_EQ(LoadWindowPlacement(store, main), (SWindowRect{1, 2, 303, 404, false}));
}

TEST(SettingsLayoutTest, ListLayoutRoundTripAndFallbacks) {
  const SWindowLayout& layout = *FindListLayout("CarrListViewColumnWidth");
  const SColumnDef columns[] = {{"Carrier", 120}, {"LAIN", 80}, {"Sub Id", 60}};
  SettingsStore store;

  // Nothing stored: defaults.
  EXPECT_EQ(LoadListLayout(store, layout, columns),
            (std::vector<SColumnLayout>{{120, 0, "Carrier"}, {80, 1, "LAIN"}, {60, 2, "Sub Id"}}));

  // The widths 4 and 900 are stored and read back unchanged when no limits are passed.
  const std::vector<SColumnLayout> saved{{130, 2, "Netz"}, {4, 0, "LAIN"}, {900, 1, "Sub"}};
  SaveListLayout(store, layout, columns, saved);
  EXPECT_EQ(store.getInt("CarrListViewOrder", "Carrier"), 2);
  EXPECT_EQ(store.getString("CarrListViewColumnLabel", "Sub Id"), "Sub");
  // With limits {5, 800} in the next check, 4 and 900 fall outside and take the column defaults 80
  // and 60.
  EXPECT_EQ(LoadListLayout(store, layout, columns), saved);
  // Widths outside the list's limits give the column default.
  EXPECT_EQ(LoadListLayout(store, layout, columns, {5, 800}),
            (std::vector<SColumnLayout>{{130, 2, "Netz"}, {80, 0, "LAIN"}, {60, 1, "Sub"}}));

  // Two columns at one position: the whole order falls back, widths and texts stay.
  store.setInt("CarrListViewOrder", "LAIN", 2);
  // LAIN now shares position 2 with Carrier, so the orders read back as 0, 1, 2 while stored
  // labels such as "Netz" survive.
  const auto broken = LoadListLayout(store, layout, columns);
  EXPECT_EQ(broken[0].order, 0);
  EXPECT_EQ(broken[1].order, 1);
  EXPECT_EQ(broken[2].order, 2);
  EXPECT_EQ(broken[0].label, "Netz");
  // Each list layout names its own order section.
  EXPECT_EQ(FindListLayout("RouteExViewColumnWidth")->order_section, "RouteExViewColumnOrder");
}

}  // namespace
}  // namespace cv::app
