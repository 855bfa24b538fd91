/*
 * Tests SipResponseCodes, a table that maps reason numbers to SIP response codes. Each entry has a
 * name, which is its settings key, a default code and a current code. entries() lists the table in
 * a fixed order, code() looks up by reason, load() reads configured codes from a SettingsStore
 * section and writes defaults for absent ones, and setCode() changes one entry and writes it out.
 * A reason without an entry gets the current code of the "Unknown" entry, reason 16.
 */
#include "service/protocols/SipResponseCodes.h"

#include "app/Settings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::protocols {
namespace {

using app::kSipResponseCodesSection;

// One row as it should appear: the reason number, the entry name used as the settings key, and the
// default code.
struct Expected {
  int reason;
  const char* name;
  int default_code;
};

// The table in the order the dialog lists it.
const std::vector<Expected> kBuildOrder = {
    {16, "Unknown", 500},
    {14, "Redirect", 302},
    {15, "OK", 200},
    {13, "Unauthorized", 401},
    {2, "WrongUserPassword", 403},
    {3, "UnknownCarrier", 404},
    {4, "NoFreeChannel", 503},
    {5, "NotImplemented", 501},
    {6, "UnknownImnpCode", 404},
    {7, "LostImnpConnection", 500},
    {8, "DatabaseError", 500},
    {9, "UnknownCustomerPrefix", 404},
    {10, "UnknownRequest", 405},
    {11, "RejectSourceIp", 403},
    {12, "LoopDetected", 482},
    {17, "BadRequest", 400},
    {18, "NotFound", 404},
    {19, "TemporarilyUnavailable", 480},
};

TEST(SipResponseCodesTest, DefaultsInBuildOrderAndFallbackForReasonsWithoutEntry) {
  SipResponseCodes table;

  const std::vector<SipResponseCode> entries = table.entries();
  ASSERT_EQ(entries.size(), kBuildOrder.size());
  for (std::size_t i = 0; i < kBuildOrder.size(); ++i) {
    const Expected& e = kBuildOrder[i];
    EXPECT_EQ(entries[i].reason, e.reason) << i;
    EXPECT_EQ(entries[i].name, e.name) << i;
    EXPECT_EQ(entries[i].code, e.default_code) << e.name;
    EXPECT_EQ(entries[i].default_code, e.default_code) << e.name;
    EXPECT_EQ(table.code(e.reason), e.default_code) << e.name;
  }
  // 0 (accepted) and 1 (RADIUS only) have no entry, nor do numbers past the table.
  for (int reason : {0, 1, 20, 499, -1}) {
    // 500 is the default code of the Unknown entry, which serves as the fallback.
    EXPECT_EQ(table.code(reason), 500) << reason;
  }
}

TEST(SipResponseCodesTest, LoadWritesDefaultsForAbsentValuesAndKeepsConfiguredOnes) {
  SettingsStore store;
  // -1 is not taken: code(12) stays 482, and load writes 482 back over it in the store, as the
  // loop below checks. 499 and 599 are kept.
  store.setInt(kSipResponseCodesSection, "LoopDetected", -1);
  store.setInt(kSipResponseCodesSection, "NoFreeChannel", 499);
  store.setInt(kSipResponseCodesSection, "Unknown", 599);

  SipResponseCodes table;
  table.load(store);

  EXPECT_EQ(table.code(4), 499);
  EXPECT_EQ(table.code(12), 482);
  // The fallback follows the configured code of its entry, not its default.
  EXPECT_EQ(table.code(1), 599);
  EXPECT_EQ(table.code(16), 599);
  for (const Expected& e : kBuildOrder) {
    const std::string name = e.name;
    const int expected = name == "NoFreeChannel" ? 499 : name == "Unknown" ? 599 : e.default_code;
    EXPECT_EQ(store.getInt(kSipResponseCodesSection, name), expected) << name;
    EXPECT_EQ(table.code(e.reason), expected) << name;
  }
}

TEST(SipResponseCodesTest, SetCodeIsStoredAtOnce) {
  test::TempDir dir;
  const auto file = dir / "Callvane.ini";
  SipResponseCodes table;
  SettingsStore store(file);
  table.load(store);

  // Writing happens inside setCode: a second store opened on the file sees 483 without the first
  // store being saved or destroyed.
  EXPECT_TRUE(table.setCode(12, 483, store));
  // A second store on the same file sees the new code while the first one still lives.
  EXPECT_EQ(SettingsStore(file).getInt(kSipResponseCodesSection, "LoopDetected"), 483);
  EXPECT_EQ(table.code(12), 483);
  // Index 14 is LoopDetected in build order. Its default stays 482 while its code changes.
  EXPECT_EQ(table.entries()[14].code, 483);
  EXPECT_EQ(table.entries()[14].default_code, 482);

  // Reasons without an entry: nothing changes, nothing is written.
  const std::string before = store.text();
  // setCode returns false and leaves both the table and the store text unchanged for reasons
  // without an entry.
  EXPECT_FALSE(table.setCode(0, 486, store));
  EXPECT_FALSE(table.setCode(1, 486, store));
  EXPECT_EQ(store.text(), before);
  EXPECT_EQ(table.code(0), 500);

  SettingsStore reread(file);
  // A new table loaded from the file gets the code that setCode wrote.
  SipResponseCodes next_start;
  next_start.load(reread);
  EXPECT_EQ(next_start.code(12), 483);
}

}  // namespace
}  // namespace cv::protocols
