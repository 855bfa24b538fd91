/*
 * Tests loading, saving and editing of the program settings in a SettingsStore. LoadSettings fills
 * an SSettings record from the store, using a ManualClock for time defaults and the given
 * application folder. It writes back defaults only for keys marked WriteBack and applies special
 * reading rules that can make the record differ from what is stored. SaveSettings writes the saved
 * keys. RunToggle, ApplyConfigDialog and the Read/Load helpers read or change single keys. The
 * fixture gives each test a fresh store and clock, and the last test checks the settings document
 * names every key.
 */
#include "app/Settings.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace cv::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
// A short alias for the main section, used in almost every lookup below.
constexpr std::string_view S = kSettingsSection;

class SettingsTest : public ::testing::Test {
 protected:
  // Loads into a fresh record from the fixture store, so a later call sees whatever earlier loads
  // and saves wrote.
  SSettings load(std::string_view app_dir = "/srv/callvane") {
    SSettings settings;
    LoadSettings(settings, store_, clock_, app_dir);
    return settings;
  }
  ManualClock clock_;
  SettingsStore store_;
};

TEST_F(SettingsTest, FreshStoreGetsEveryWriteBackDefaultAndNothingElse) {
  const SSettings settings = load();

  EXPECT_EQ(store_.getString(S, "DefaultSecret"), "mivok");
  EXPECT_EQ(store_.getInt(S, "RadiusAuthenticationPort"), 1812);
  EXPECT_EQ(store_.getInt(S, "RadiusAccountingPort"), 1813);
  EXPECT_EQ(store_.getInt(S, "SipUdpPort"), 5060);
  EXPECT_EQ(store_.getInt(S, "ChannelInfoPort"), 57350);
  // 6 is the default log mask: the error bit plus the debug bit.
  EXPECT_EQ(store_.getInt(S, "DetailLog"), 6);
  EXPECT_EQ(store_.getInt(S, "AcdSecondLow"), 7);
  EXPECT_EQ(store_.getString(S, "RedeZidadorDBHost"), "127.0.0.1");
  EXPECT_EQ(store_.getString(S, "OstraDBName"), "zirerovevdb");
  EXPECT_EQ(store_.getString(S, "AdditionalQueryOrder"), "");
  EXPECT_EQ(store_.getString(S, "VoIPProfileName"), "");
  EXPECT_EQ(store_.getInt(S, "RequireSipAuthentication"), 0);  // not RequireOstraSip... (1)
  EXPECT_EQ(store_.getString(S, "WebAdminAddress"), "127.0.0.1");
  EXPECT_EQ(store_.getInt(S, "WebAdminPort"), 8080);
  EXPECT_EQ(store_.getString(S, "SipRadiusPasswordKey"), "Ostra-Key-01");
  // The application folder passed to LoadSettings is recorded in its own section.
  EXPECT_EQ(store_.getString(kAppPathSection, "Path"), "/srv/callvane");
  for (const SSettingKey& key : SettingKeys()) {
    if (key.rule == LoadRule::WriteBack) {
      EXPECT_TRUE(store_.contains(S, key.name)) << key.name;
    }
  }
  // None of these keys may be created by a load into an empty store.
  for (const char* missing : {"StaticRouting",
                              "SendMail",
                              "MailTo",
                              "SMTPServer",
                              "SMTPOriginator",
                              "SMTPPassword",
                              "SMTPUser",
                              "Base64",
                              "MailLogon",
                              "StartTime",
                              "StopTime",
                              "AcdThresholdValue",
                              "ThresholdStartTime",
                              "ThresholdReduceTo",
                              "LastDelCallTime",
                              "DailyCallTime",
                              "LastStatsBackUp",
                              "EmulatorSupport",
                              "EnableVoIPProfileBasedRouting",
                              "ImpDBName"}) {
    EXPECT_FALSE(store_.contains(S, missing)) << missing;
  }

  // The record holds the defaults; binary times default to now.
  const SSettings defaults;
  // Only a few fields are compared here; plain fields match a default-constructed SSettings.
  EXPECT_EQ(settings.RedeZidadorDBPassword, defaults.RedeZidadorDBPassword);
  EXPECT_EQ(settings.AsrThresholdValue, 20.0);
  // Binary time fields fall back to the clock's current seconds, which the ManualClock keeps fixed
  // so they can be compared.
  EXPECT_EQ(settings.StartTime, clock_.secondsSinceEpoch());
  EXPECT_EQ(settings.ThresholdStopTime, clock_.secondsSinceEpoch());
  EXPECT_EQ(settings.GeneralRoutingStrategy, 1);
  EXPECT_EQ(settings.RequireSipAuthentication, 0);
}

// One stored situation, what the record reads and what the store holds afterwards.
struct LoadCase {
  std::string name;
  // Pairs put into an empty store before loading; the cases use strings, integers and byte
  // vectors.
  std::vector<std::pair<std::string, SettingsValue>> stored;
  // Called after loading with both the record and the store, so a case can check what was read and
  // what was written back.
  std::function<void(const SSettings&, const SettingsStore&)> check;
};

TEST_F(SettingsTest, SpecialReadingRules) {
  const std::int64_t now = clock_.secondsSinceEpoch();
  const LoadCase cases[] = {
      {"dot host means local host and the file is corrected",
       {{"RedeZidadorDBHost", std::string(".")}, {"OstraDBHost", std::string(".")}},
       [](const SSettings& s, const SettingsStore& store) {
         EXPECT_EQ(s.RedeZidadorDBHost, "127.0.0.1");
         EXPECT_EQ(s.OstraDBHost, "127.0.0.1");
         EXPECT_EQ(store.getString(S, "RedeZidadorDBHost"), "127.0.0.1");
         EXPECT_EQ(store.getString(S, "OstraDBHost"), "127.0.0.1");
       }},
      {"older gateway-system keys are used but not copied",
       {{"ImpDBName", std::string("x")},
        {"OstraDBUser", std::string("")},
        {"ImpDBUser", std::string("olduser")},
        {"ImpDBPort", 3307},
        {"ImpDBHost", std::string(".")}},
       [](const SSettings& s, const SettingsStore& store) {
         // Ostra keys that are absent fall back to the Imp ones. The empty OstraDBUser also counts
         // as missing, so ImpDBUser wins. The "." from ImpDBHost still becomes the local address
         // in the record.
         EXPECT_EQ(s.OstraDBName, "x");
         EXPECT_EQ(s.OstraDBUser, "olduser");
         EXPECT_EQ(s.OstraDBPort, 3307);
         EXPECT_EQ(s.OstraDBHost, "127.0.0.1");
         EXPECT_FALSE(store.contains(S, "OstraDBName"));
         EXPECT_EQ(store.getString(S, "OstraDBUser"), "");
         EXPECT_FALSE(store.contains(S, "OstraDBPort"));
         EXPECT_FALSE(store.contains(S, "OstraDBHost"));
         EXPECT_EQ(store.getString(S, "ImpDBHost"), ".");
         EXPECT_EQ(store.getString(S, "OstraDBPassword"), "qerno");  // neither key: default
       }},
      {"own-user SIP authentication is off while gateway-system authentication is on",
       {{"RequireOstraSipAuthentication", 1}, {"RequireSipAuthentication", 1}},
       [](const SSettings& s, const SettingsStore& store) {
         // RequireOstraSipAuthentication set to 1 forces the record's RequireSipAuthentication to
         // 0, while the stored 1 is left untouched.
         EXPECT_EQ(s.RequireSipAuthentication, 0);
         EXPECT_EQ(store.getInt(S, "RequireSipAuthentication"), 1);
       }},
      {"own-user SIP authentication stored with gateway-system authentication off",
       {{"RequireOstraSipAuthentication", 0}, {"RequireSipAuthentication", 1}},
       [](const SSettings& s, const SettingsStore&) { EXPECT_EQ(s.RequireSipAuthentication, 1); }},
      {"missing own-user SIP authentication is the negation, written",
       {{"RequireOstraSipAuthentication", 0}},
       [](const SSettings& s, const SettingsStore& store) {
         // With no own key, the value is the negation of RequireOstraSipAuthentication, so 0
         // becomes 1, and that 1 is written back.
         EXPECT_EQ(s.RequireSipAuthentication, 1);
         EXPECT_EQ(store.getInt(S, "RequireSipAuthentication"), 1);
       }},
      {"strategy 5 is 1",
       {{"GeneralRoutingStrategy", 5}},
       [](const SSettings& s, const SettingsStore& store) {
         // 5 and -3 both read as 1 in the record while 0 is kept. The store holds the original
         // value.
         EXPECT_EQ(s.GeneralRoutingStrategy, 1);
         EXPECT_EQ(store.getInt(S, "GeneralRoutingStrategy"), 5);
       }},
      {"strategy -3 is 1",
       {{"GeneralRoutingStrategy", -3}},
       [](const SSettings& s, const SettingsStore&) { EXPECT_EQ(s.GeneralRoutingStrategy, 1); }},
      {"strategy 0 stays",
       {{"GeneralRoutingStrategy", 0}},
       [](const SSettings& s, const SettingsStore&) { EXPECT_EQ(s.GeneralRoutingStrategy, 0); }},
      {"profile routing needs advanced routing",
       {{"EnableVoIPProfileBasedRouting", 1}, {"EnableAdvancedRouting", 0}},
       [](const SSettings& s, const SettingsStore& store) {
         // Without advanced routing, the record turns profile routing off, but the stored flag
         // stays.
         EXPECT_EQ(s.EnableVoIPProfileBasedRouting, 0);
         EXPECT_EQ(store.getInt(S, "EnableVoIPProfileBasedRouting"), 1);
       }},
      {"profile routing with advanced routing",
       {{"EnableVoIPProfileBasedRouting", 1}, {"EnableAdvancedRouting", 1}},
       [](const SSettings& s, const SettingsStore&) {
         EXPECT_EQ(s.EnableVoIPProfileBasedRouting, 1);
       }},
      {"binary values of 7 bytes are missing, 8 bytes are used",
       {{"StartTime", Bytes{1, 2, 3, 4, 5, 6, 7}},
        {"AcdThresholdValue", Bytes{0, 0, 0, 0, 0, 0, 0}},
        {"StopTime", Bytes{0x8e, 0x1a, 0x5f, 0x67, 0, 0, 0, 0}},
        {"AsrThresholdValue", Bytes{0, 0, 0, 0, 0, 0, 0x39, 0x40}}},
       [now](const SSettings& s, const SettingsStore& store) {
         // The seven-byte values fall back: StartTime to now and AcdThresholdValue to 2.0. The
         // eight-byte values are used as stored.
         EXPECT_EQ(s.StartTime, now);
         EXPECT_EQ(s.AcdThresholdValue, 2.0);
         EXPECT_EQ(s.StopTime, 0x675f1a8e);
         EXPECT_EQ(s.AsrThresholdValue, 25.0);
         EXPECT_FALSE(store.getBinary(S, "StartTime"));  // left as it was, not rewritten
       }},
      {"wrong kinds, -1 and empty strings count as missing",
       {{"RadiusAuthenticationPort", std::string("1900")},
        {"DefaultSecret", 5},
        {"SipUdpPort", -1},
        {"CvnRejectLabel", std::string("")},
        {"StaticRouting", std::string("1")}},
       [](const SSettings& s, const SettingsStore& store) {
         // A string where an integer is expected, or -1, counts as missing and is replaced by the
         // default in both record and store. StaticRouting stored as a string reads as 0 and is
         // left as it was.
         EXPECT_EQ(s.RadiusAuthenticationPort, 1812);
         EXPECT_EQ(store.getInt(S, "RadiusAuthenticationPort"), 1812);
         EXPECT_EQ(s.DefaultSecret, "mivok");
         EXPECT_EQ(s.SipUdpPort, 5060);
         EXPECT_EQ(store.getInt(S, "SipUdpPort"), 5060);
         EXPECT_EQ(store.getString(S, "CvnRejectLabel"), "CvnRej");
         EXPECT_EQ(s.StaticRouting, 0);
         EXPECT_EQ(store.getString(S, "StaticRouting"), "1");  // never written
       }},
      {"low 32-bit times read unsigned",
       {{"LastDelCallTime", -1}, {"LastStatsBackUp", 1700000000}},
       [](const SSettings& s, const SettingsStore&) {
         // The -1 stored for a low 32-bit time reads as 4294967295, the same 32 bits taken
         // unsigned.
         EXPECT_EQ(s.LastDelCallTime, 4294967295LL);
         EXPECT_EQ(s.LastStatsBackUp, 1700000000);
       }},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsStore store;
    for (const auto& [key, value] : c.stored) {
      store.setValue(S, key, value);
    }
    SSettings settings;
    // Each case loads from its own new store, so one case never sees another's write-backs.
    LoadSettings(settings, store, clock_, "/app");
    c.check(settings, store);
  }
}

TEST_F(SettingsTest, SaveWritesTheSavedKeysOnly) {
  SSettings settings = load();
  settings.StaticRouting = 1;
  settings.OwnIPAddress = "10.0.0.1";
  settings.DailyCallTime = 321;
  settings.StartTime = 0x675f1a8e;
  settings.ThresholdReduceTo = 42.5;
  settings.LastStatsBackUp = 4294967295LL;
  settings.SMTPPassword = "smtp-secret";
  SaveSettings(settings, store_);

  for (const std::string_view key : SavedSettingKeys()) {
    EXPECT_TRUE(store_.contains(S, key)) << key;
  }
  // StaticRouting is not a saved key, so the value set on the record is not written.
  EXPECT_FALSE(store_.contains(S, "StaticRouting"));
  EXPECT_EQ(store_.getString(S, "OwnIPAddress"), "0.0.0.0");
  EXPECT_EQ(store_.getInt(S, "DailyCallTime"), 321);
  // 4294967295 is stored as the 32-bit -1 and read back unsigned on the next load.
  EXPECT_EQ(store_.getInt(S, "LastStatsBackUp"), -1);
  EXPECT_EQ(store_.getString(S, "SMTPPassword"), "smtp-secret");
  // The text form writes a binary time as "hex:" followed by its eight bytes, lowest first.
  EXPECT_NE(store_.text().find("StartTime = hex:8e1a5f6700000000\n"), std::string::npos);

  // A fresh load reads back the saved values, including the unsigned time and the double.
  SSettings reread = load();
  EXPECT_EQ(reread.StartTime, 0x675f1a8e);
  EXPECT_EQ(reread.ThresholdReduceTo, 42.5);
  EXPECT_EQ(reread.LastStatsBackUp, 4294967295LL);
  EXPECT_EQ(reread.SMTPPassword, "smtp-secret");
}

TEST_F(SettingsTest, TogglesFlipCopyAndSave) {
  SSettings settings = load();
  std::vector<SettingsToggle> copied;
  auto copy = [&copied](SettingsToggle toggle, const SSettings&) { copied.push_back(toggle); };

  // RunToggle returns the new state. LogDetail raises DetailLog from 6 to 7, and LogError then
  // clears the error bit: 7 - 4 = 3.
  EXPECT_TRUE(RunToggle(settings, store_, SettingsToggle::LogDetail, copy));
  EXPECT_EQ(settings.DetailLog, 7);
  EXPECT_EQ(store_.getInt(S, "DetailLog"), 7);
  EXPECT_FALSE(RunToggle(settings, store_, SettingsToggle::LogError, copy));
  EXPECT_EQ(store_.getInt(S, "DetailLog"), 3);

  EXPECT_TRUE(RunToggle(settings, store_, SettingsToggle::EnableiMNPConnection, copy));
  EXPECT_EQ(store_.getInt(S, "EnableiMNPConnection"), 1);
  EXPECT_FALSE(IsToggleEnabled(settings, SettingsToggle::UsePrefixAsiMNPCode));
  // Toggles carry a lock naming the setting they depend on; UsePrefixAsiMNPCode is still not
  // enabled after EnableiMNPConnection was switched on.
  EXPECT_EQ(ToggleInfo(SettingsToggle::UsePrefixAsiMNPCode).lock, ToggleLock::GlobalImnp);
  EXPECT_EQ(ToggleInfo(SettingsToggle::EnableCustomerPrefixRouting).lock,
            ToggleLock::CustomerRouting);

  // Call statistics: copied at once, saved only at close.
  EXPECT_FALSE(RunToggle(settings, store_, SettingsToggle::EnableCallStatistics, copy));
  EXPECT_EQ(store_.getInt(S, "EnableCallStatistics"), 1);
  EXPECT_EQ(copied, (std::vector{SettingsToggle::LogDetail, SettingsToggle::LogError,
                                 SettingsToggle::EnableiMNPConnection,
                                 SettingsToggle::EnableCallStatistics}));

  // Static routing: the routing entries are disabled and iMNP shows no check mark.
  settings.StaticRouting = 1;
  // With StaticRouting set, iMNP shows unchecked and the routing toggles are disabled while
  // logging toggles stay enabled. Running a disabled toggle returns false and leaves the field at
  // 0.
  EXPECT_FALSE(IsToggleChecked(settings, SettingsToggle::EnableiMNPConnection));
  for (const auto toggle :
       {SettingsToggle::EnableiMNPConnection, SettingsToggle::UsePrefixAsiMNPCode,
        SettingsToggle::UseDefaultRouting, SettingsToggle::EnableCustomerPrefixRouting,
        SettingsToggle::PrecedeiMNPCode}) {
    EXPECT_FALSE(IsToggleEnabled(settings, toggle));
  }
  EXPECT_TRUE(IsToggleEnabled(settings, SettingsToggle::LogDebug));
  EXPECT_FALSE(RunToggle(settings, store_, SettingsToggle::UseDefaultRouting, copy));
  EXPECT_EQ(settings.UseDefaultRouting, 0);
}

TEST_F(SettingsTest, ConfigurationDialogWritesOnlyWhenSomethingChanged) {
  SSettings settings = load();
  const std::string before = store_.text();
  // Values taken straight from the record change nothing: the result is nullopt and the store text
  // stays byte for byte the same.
  EXPECT_EQ(ApplyConfigDialog(settings, store_, ConfigDialogValues(settings)), std::nullopt);
  EXPECT_EQ(store_.text(), before);

  SConfigDialogValues values = ConfigDialogValues(settings);
  values.RedeZidadorDBHost = "  db.example  ";
  values.OstraDBUser = " reader ";
  values.SipUdpPort = 5070;
  // Any change returns the restart notice.
  EXPECT_EQ(ApplyConfigDialog(settings, store_, values),
            "In order for the changes to take effect, please restart the Callvane");
  // The host is trimmed before it is stored, while the user name keeps its blanks.
  EXPECT_EQ(settings.RedeZidadorDBHost, "db.example");
  EXPECT_EQ(store_.getString(S, "RedeZidadorDBHost"), "db.example");
  EXPECT_EQ(store_.getString(S, "OstraDBUser"), " reader ");
  EXPECT_EQ(store_.getInt(S, "SipUdpPort"), 5070);
  // RoutingDatabaseParams takes its host from the updated record.
  EXPECT_EQ(RoutingDatabaseParams(settings).Host, "db.example");
}

TEST_F(SettingsTest, DirectlyReadKeys) {
  // These two keys return their defaults without writing them to the store.
  EXPECT_EQ(ReadDatabaseConnectionCheckInterval(store_), 14400);
  EXPECT_FALSE(store_.contains(S, "DatabaseConnectionCheckInterval"));
  EXPECT_EQ(ReadVoiceMailVoipProfileName(store_), "VMRecord");
  EXPECT_FALSE(store_.contains(S, "VoiceMailVoipProfileName"));

  struct Case {
    std::string_view key;
    std::optional<std::int32_t> stored;
    std::function<std::int32_t(SettingsStore&)> read;
    std::int32_t expected;
    std::int32_t stored_after;
  };
  // A negative interval or an out-of-range flag such as UseChannelInfoProxy 5 reads as the default
  // and is stored as it; 0 is a valid interval. A missing CvnSessionId starts at 1 and is written.
  const Case cases[] = {
      {"CallStatsBackupInterval", std::nullopt, ReadCallStatsBackupInterval, 7, 7},
      {"CallStatsBackupInterval", -2, ReadCallStatsBackupInterval, 7, 7},
      {"CallStatsBackupInterval", 0, ReadCallStatsBackupInterval, 0, 0},
      {"UseChannelInfoProxy", 1, ReadUseChannelInfoProxy, 1, 1},
      {"UseChannelInfoProxy", 5, ReadUseChannelInfoProxy, 0, 0},
      {"UseChannelInfoProxy", std::nullopt, ReadUseChannelInfoProxy, 0, 0},
      {"CvnSessionId", std::nullopt, ReadCvnSessionId, 1, 1},
      {"CvnSessionId", 77, ReadCvnSessionId, 77, 77},
  };
  for (const Case& c : cases) {
    SettingsStore store;
    if (c.stored) {
      store.setInt(S, c.key, *c.stored);
    }
    EXPECT_EQ(c.read(store), c.expected) << c.key;
    EXPECT_EQ(store.getInt(S, c.key), c.stored_after) << c.key;
  }

  // A missing response code is written under its own section with the given default, and a saved
  // code then wins.
  EXPECT_EQ(LoadSipResponseCode(store_, "Redirect", 302), 302);
  EXPECT_EQ(store_.getInt(kSipResponseCodesSection, "Redirect"), 302);
  SaveSipResponseCode(store_, "Redirect", 301);
  EXPECT_EQ(LoadSipResponseCode(store_, "Redirect", 302), 301);
  // With no sort stored, the result is -1.
  EXPECT_EQ(ReadCallListViewSort(store_), -1);
}

TEST(SettingsDocsTest, SampleFileDocumentsEveryKey) {
  std::ifstream in(std::string(CALLVANE_SOURCE_DIR) + "/docs/settings.md");
  std::stringstream text;
  text << in.rdbuf();
  for (const SSettingKey& key : SettingKeys()) {
    // The document must hold each key at the start of a line, followed by " = ".
    EXPECT_NE(text.str().find("\n" + std::string(key.name) + " = "), std::string::npos) << key.name;
  }
}

}  // namespace
}  // namespace cv::app
