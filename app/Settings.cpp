/*
 * Loads and saves the application's settings through one table, kSettingKeys. Each entry names a
 * key of kSettingsSection, its kind, its load rule, the SSettings member it fills and its default.
 * LoadSettings walks the table in order inside one store batch: WriteBack entries store their
 * default when the key is missing, NoWriteBack entries only read, and Special entries go through
 * LoadSpecial, some of which read members that earlier entries filled. SaveSettings writes only
 * the names in kSavedKeys, each through SaveSetting and the same table. The toggle functions flip
 * menu flags and DetailLog bits, and the Read functions serve single keys outside the table.
 */
#include "app/Settings.h"

#include <algorithm>
#include <array>

namespace cv::app {

namespace {

using S = SSettings;

// Integer and string entries write their default back when the key is missing, unless another rule
// is given.
constexpr SSettingKey Int(std::string_view name, std::int32_t S::*member, std::int32_t value,
                          LoadRule rule = LoadRule::WriteBack) {
  return {name, SettingKind::Integer, rule, member, value};
}
constexpr SSettingKey Str(std::string_view name, std::string S::*member, std::string_view value,
                          LoadRule rule = LoadRule::WriteBack) {
  return {name, SettingKind::String, rule, member, value};
}
// A Time entry has no fixed default: a missing key takes the load time's second and is not
// written.
constexpr SSettingKey Time(std::string_view name, std::int64_t S::*member) {
  return {name, SettingKind::Time, LoadRule::NoWriteBack, member, NowDefault{}};
}
constexpr SSettingKey Dbl(std::string_view name, double S::*member, double value) {
  return {name, SettingKind::Double, LoadRule::NoWriteBack, member, value};
}
// A Time32 entry keeps a time as a 32-bit integer key; a missing key gives 0.
constexpr SSettingKey Time32(std::string_view name, std::int64_t S::*member) {
  return {name, SettingKind::Time32, LoadRule::NoWriteBack, member, std::int32_t{0}};
}

constexpr auto kNo = LoadRule::NoWriteBack;
constexpr auto kSpecial = LoadRule::Special;

// Order matters. RequireSipAuthentication must follow RequireOstraSipAuthentication, and
// EnableVoIPProfileBasedRouting must follow EnableAdvancedRouting, because LoadSpecial reads those
// members while loading the later key. FindSettingKey returns the first entry of a name.
const std::array kSettingKeys = {
    Int("StaticRouting", &S::StaticRouting, 0, kNo),
    Int("RadiusAuthenticationPort", &S::RadiusAuthenticationPort, 1812),
    Int("RadiusAccountingPort", &S::RadiusAccountingPort, 1813),
    Int("SipUdpPort", &S::SipUdpPort, 5060),
    Int("ChannelInfoPort", &S::ChannelInfoPort, 57350),
    Str("DefaultSecret", &S::DefaultSecret, "mivok"),
    Int("IpAddressWhitelist", &S::IpAddressWhitelist, 0),
    Int("RequireOstraSipAuthentication", &S::RequireOstraSipAuthentication, 1),
    Int("RequireSipAuthentication", &S::RequireSipAuthentication, 0, kSpecial),
    Str("RedeZidadorDBName", &S::RedeZidadorDBName, "redezidadordb"),
    Str("RedeZidadorDBHost", &S::RedeZidadorDBHost, "127.0.0.1", kSpecial),
    Str("RedeZidadorDBUser", &S::RedeZidadorDBUser, "vemtauser"),
    Str("RedeZidadorDBPassword", &S::RedeZidadorDBPassword, "qerno"),
    Int("RedeZidadorDBPort", &S::RedeZidadorDBPort, 3306),
    Str("OstraDBName", &S::OstraDBName, "zirerovevdb", kSpecial),
    Str("OstraDBHost", &S::OstraDBHost, "127.0.0.1", kSpecial),
    Str("OstraDBUser", &S::OstraDBUser, "vemtauser", kSpecial),
    Str("OstraDBPassword", &S::OstraDBPassword, "qerno", kSpecial),
    Int("OstraDBPort", &S::OstraDBPort, 3306, kSpecial),
    Int("DetailLog", &S::DetailLog, 6),
    Str("AdditionalQueryOrder", &S::AdditionalQueryOrder, ""),
    Str("OwnIPAddress", &S::OwnIPAddress, "0.0.0.0"),
    Str("ChannelInfoAddress", &S::ChannelInfoAddress, "0.0.0.0"),
    Int("AddFreePeltaChan", &S::AddFreePeltaChan, 0),
    Int("NoChannelInfoTimeout", &S::NoChannelInfoTimeout, 2),
    Int("ActivateDayTimeSpecificPriority", &S::ActivateDayTimeSpecificPriority, 0),
    Int("PeltaProtocolVersion", &S::PeltaProtocolVersion, 3),
    Time("StartTime", &S::StartTime),
    Time("StopTime", &S::StopTime),
    Int("AcdFirstLow", &S::AcdFirstLow, 0),
    Int("AcdFirstHigh", &S::AcdFirstHigh, 6),
    Int("AcdSecondLow", &S::AcdSecondLow, 7),
    Int("AcdSecondHigh", &S::AcdSecondHigh, 12),
    Int("AcdLast", &S::AcdLast, 12),
    Int("ActivateAcdThreshold", &S::ActivateAcdThreshold, 0),
    Int("ActivateAsrThreshold", &S::ActivateAsrThreshold, 0),
    Dbl("AcdThresholdValue", &S::AcdThresholdValue, 2.0),
    Dbl("AsrThresholdValue", &S::AsrThresholdValue, 20.0),
    Time32("LastDelCallTime", &S::LastDelCallTime),
    Int("DailyCallTime", &S::DailyCallTime, 0, kNo),
    Int("RssiMin", &S::RssiMin, 2),
    Int("RssiWorse", &S::RssiWorse, 7),
    Int("RssiAverage", &S::RssiAverage, 11),
    Int("RssiBest", &S::RssiBest, 31),
    Int("EnableiMNPConnection", &S::EnableiMNPConnection, 0),
    Int("EnableCustomerPrefixRouting", &S::EnableCustomerPrefixRouting, 0),
    Int("IgnoreDigitsLength", &S::IgnoreDigitsLength, 0),
    Str("CvnRejectLabel", &S::CvnRejectLabel, "CvnRej"),
    Int("NumDigitsPrefix", &S::NumDigitsPrefix, 5),
    Int("NumDigitsCustomerPrefix", &S::NumDigitsCustomerPrefix, 3),
    Int("UsePrefixAsiMNPCode", &S::UsePrefixAsiMNPCode, 0),
    Int("LastiMNPEnable", &S::LastiMNPEnable, 0),
    Int("SendMail", &S::SendMail, 0, kNo),
    Str("MailTo", &S::MailTo, "", kNo),
    Str("SMTPServer", &S::SMTPServer, "", kNo),
    Str("SMTPOriginator", &S::SMTPOriginator, "", kNo),
    Str("SMTPPassword", &S::SMTPPassword, "", kNo),
    Str("SMTPUser", &S::SMTPUser, "", kNo),
    Int("Base64", &S::Base64, 0, kNo),
    Int("MailLogon", &S::MailLogon, 0, kNo),
    Int("UseDefaultRouting", &S::UseDefaultRouting, 0),
    Int("ThresholdFromOneHour", &S::ThresholdFromOneHour, 1),
    Int("TimeSpecificThreshold", &S::TimeSpecificThreshold, 0),
    Time("ThresholdStartTime", &S::ThresholdStartTime),
    Time("ThresholdStopTime", &S::ThresholdStopTime),
    Int("MinOutgoingCallsForPriorityRouting", &S::MinOutgoingCallsForPriorityRouting, 6),
    Int("EnableThresholdCheck", &S::EnableThresholdCheck, 0),
    Int("EnableAdvancedRouting", &S::EnableAdvancedRouting, 0),
    Int("GeneralRoutingStrategy", &S::GeneralRoutingStrategy, 1, kSpecial),
    Int("EnableVoIPProfileBasedRouting", &S::EnableVoIPProfileBasedRouting, 0, kSpecial),
    Str("VoIPProfileName", &S::VoIPProfileName, ""),
    Int("PrecedeiMNPCode", &S::PrecedeiMNPCode, 0),
    Int("EnableCallStatistics", &S::EnableCallStatistics, 1),
    Int("DuplicateRequestTimeout", &S::DuplicateRequestTimeout, 10),
    Time32("LastStatsBackUp", &S::LastStatsBackUp),
    Int("ActivateAcdThresholdReduce", &S::ActivateAcdThresholdReduce, 0),
    Int("ActivateAsrThresholdReduce", &S::ActivateAsrThresholdReduce, 0),
    Dbl("AsrThresholdReduceValue", &S::AsrThresholdReduceValue, 40.0),
    Dbl("AcdThresholdReduceValue", &S::AcdThresholdReduceValue, 4.0),
    Dbl("ThresholdReduceTo", &S::ThresholdReduceTo, 50.0),
    Int("AddGwIdToRadiusResponse", &S::AddGwIdToRadiusResponse, 0),
    Int("EmulatorSupport", &S::EmulatorSupport, 0, kNo),
    Str("WebAdminAddress", &S::WebAdminAddress, "127.0.0.1"),
    Int("WebAdminPort", &S::WebAdminPort, 8080),
    Str("WebAdminHostNames", &S::WebAdminHostNames, "", kNo),
    Int("OstraVendorId", &S::OstraVendorId, kDefaultOstraVendorIdSetting),
    Str("SipRadiusPasswordKey", &S::SipRadiusPasswordKey, "Ostra-Key-01"),
    Int("RequireMessageAuthenticator", &S::RequireMessageAuthenticator, 0),
    Int("MaxUnknownGateways", &S::MaxUnknownGateways, 1000),
    Int("MaxVoipProfiles", &S::MaxVoipProfiles, 1000),
    Int("ActiveCallMaxAgeHours", &S::ActiveCallMaxAgeHours, 24),
    Int("SipNonceLifetime", &S::SipNonceLifetime, 300),
    Int("SipTcpMaxConnections", &S::SipTcpMaxConnections, 1024),
    Int("SipTcpIdleTimeout", &S::SipTcpIdleTimeout, 120),
    Int("SipTcpMaxMessageSize", &S::SipTcpMaxMessageSize, 65536),
    Str("WebAdminCertificate", &S::WebAdminCertificate, "", kNo),
    Str("WebAdminKey", &S::WebAdminKey, "", kNo),
    Int("AllowPlainSmtpLogin", &S::AllowPlainSmtpLogin, 0, kNo),
};

// The keys SaveSettings writes, in this order. A name must also be in kSettingKeys, or SaveSetting
// skips it. The database keys are absent here and are written by ApplyConfigDialog. The size is
// spelled out, so a name added without raising it does not compile.
constexpr std::array<std::string_view, 56> kSavedKeys = {
    "RadiusAuthenticationPort",
    "RadiusAccountingPort",
    "ChannelInfoPort",
    "SipUdpPort",
    "DefaultSecret",
    "IpAddressWhitelist",
    "RequireSipAuthentication",
    "RequireOstraSipAuthentication",
    "DetailLog",
    "AdditionalQueryOrder",
    "DailyCallTime",
    "ActivateDayTimeSpecificPriority",
    "StartTime",
    "StopTime",
    "AcdFirstLow",
    "AcdFirstHigh",
    "AcdSecondLow",
    "AcdSecondHigh",
    "AcdLast",
    "ActivateAcdThreshold",
    "ActivateAsrThreshold",
    "AcdThresholdValue",
    "AsrThresholdValue",
    "EnableiMNPConnection",
    "EnableVoIPProfileBasedRouting",
    "VoIPProfileName",
    "NumDigitsPrefix",
    "NumDigitsCustomerPrefix",
    "EnableCustomerPrefixRouting",
    "UsePrefixAsiMNPCode",
    "LastiMNPEnable",
    "SendMail",
    "MailTo",
    "SMTPServer",
    "SMTPOriginator",
    "SMTPPassword",
    "SMTPUser",
    "Base64",
    "MailLogon",
    "UseDefaultRouting",
    "ThresholdFromOneHour",
    "TimeSpecificThreshold",
    "ThresholdStartTime",
    "ThresholdStopTime",
    "MinOutgoingCallsForPriorityRouting",
    "EnableThresholdCheck",
    "EnableAdvancedRouting",
    "GeneralRoutingStrategy",
    "PrecedeiMNPCode",
    "EnableCallStatistics",
    "LastStatsBackUp",
    "ActivateAcdThresholdReduce",
    "ActivateAsrThresholdReduce",
    "AsrThresholdReduceValue",
    "AcdThresholdReduceValue",
    "ThresholdReduceTo",
};

// Matched by exact, case-sensitive name. The older name ImpDBPw is listed, and
// WebAdminPasswordHash has no entry in kSettingKeys.
constexpr std::array<std::string_view, 7> kSecretKeys = {
    "DefaultSecret", "RedeZidadorDBPassword", "OstraDBPassword",      "ImpDBPw",
    "SMTPPassword",  "SipRadiusPasswordKey",  "WebAdminPasswordHash",
};

// The older names of the gateway-system database keys, read when the new key is missing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOlderOstraKeys = {{
    {"OstraDBName", "ImpDBName"},
    {"OstraDBHost", "ImpDBHost"},
    {"OstraDBUser", "ImpDBUser"},
    {"OstraDBPassword", "ImpDBPw"},
    {"OstraDBPort", "ImpDBPort"},
}};

constexpr std::string_view kLocalHost = "127.0.0.1";
constexpr std::int32_t kMissingInt = -1;  // the sentinel of integers with write-back

// The three log toggles share the DetailLog key, and each flips one bit of it. The last field
// tells RunToggle whether to save all settings at once; the call-statistics toggle does not.
const SToggleInfo kToggles[] = {
    {SettingsToggle::LogError, "Error", "DetailLog", ToggleLock::LogLevel, true},
    {SettingsToggle::LogDebug, "Debug", "DetailLog", ToggleLock::LogLevel, true},
    {SettingsToggle::LogDetail, "Detail", "DetailLog", ToggleLock::LogLevel, true},
    {SettingsToggle::EnableiMNPConnection, "Enable iMNP Connection", "EnableiMNPConnection",
     ToggleLock::GlobalImnp, true},
    {SettingsToggle::UsePrefixAsiMNPCode, "Enable called party number prefix as iMNP code",
     "UsePrefixAsiMNPCode", ToggleLock::GlobalImnp, true},
    {SettingsToggle::UseDefaultRouting, "Enable default routing if there is no iMNP connection",
     "UseDefaultRouting", ToggleLock::GlobalImnp, true},
    {SettingsToggle::EnableCustomerPrefixRouting, "Enable Customer Prefix Routing",
     "EnableCustomerPrefixRouting", ToggleLock::CustomerRouting, true},
    {SettingsToggle::PrecedeiMNPCode, "Precede called party number with iMNP Code",
     "PrecedeiMNPCode", ToggleLock::GlobalImnp, true},
    {SettingsToggle::EnableCallStatistics, "Enable call statistics", "EnableCallStatistics",
     ToggleLock::None, false},
};

// The same values as kLogErrorBit, kLogDebugBit and kLogDetailBit. A non-zero result also tells
// callers that the toggle is a log toggle.
std::int32_t LogBit(SettingsToggle toggle) {
  switch (toggle) {
    case SettingsToggle::LogError:
      return 4;
    case SettingsToggle::LogDebug:
      return 2;
    case SettingsToggle::LogDetail:
      return 1;
    default:
      return 0;
  }
}

// Null for the log toggles, which callers handle through LogBit first.
std::int32_t SSettings::*ToggleFlag(SettingsToggle toggle) {
  switch (toggle) {
    case SettingsToggle::EnableiMNPConnection:
      return &SSettings::EnableiMNPConnection;
    case SettingsToggle::UsePrefixAsiMNPCode:
      return &SSettings::UsePrefixAsiMNPCode;
    case SettingsToggle::UseDefaultRouting:
      return &SSettings::UseDefaultRouting;
    case SettingsToggle::EnableCustomerPrefixRouting:
      return &SSettings::EnableCustomerPrefixRouting;
    case SettingsToggle::PrecedeiMNPCode:
      return &SSettings::PrecedeiMNPCode;
    case SettingsToggle::EnableCallStatistics:
      return &SSettings::EnableCallStatistics;
    default:
      return nullptr;
  }
}

// Strips only blanks and tabs at both ends: "  db1\t" gives "db1", and an all-blank text gives an
// empty string.
std::string TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Reads one key into the record by its kind, without writing anything.
void LoadPlain(const SSettingKey& key, SSettings& settings, const SettingsStore& store,
               std::int64_t now) {
  switch (key.kind) {
    case SettingKind::Integer:
      settings.*std::get<std::int32_t S::*>(key.member) =
          store.getInt(kSettingsSection, key.name, std::get<std::int32_t>(key.default_value));
      break;
    case SettingKind::String:
      settings.*std::get<std::string S::*>(key.member) =
          store.getString(kSettingsSection, key.name)
              .value_or(std::string(std::get<std::string_view>(key.default_value)));
      break;
    case SettingKind::Time: {
      const auto stored = store.getBinary(kSettingsSection, key.name);
      // now is the one second read in LoadSettings, so every missing time key gets the same value.
      settings.*std::get<std::int64_t S::*>(key.member) =
          stored ? SettingsStore::ToTime(*stored) : now;
      break;
    }
    case SettingKind::Double: {
      const auto stored = store.getBinary(kSettingsSection, key.name);
      settings.*std::get<double S::*>(key.member) =
          stored ? SettingsStore::ToDouble(*stored) : std::get<double>(key.default_value);
      break;
    }
    case SettingKind::Time32: {
      const auto stored = store.getInt(kSettingsSection, key.name);
      settings.*std::get<std::int64_t S::*>(key.member) =
          stored ? static_cast<std::int64_t>(static_cast<std::uint32_t>(*stored)) : 0;
      break;
    }
  }
}

std::int32_t LoadIntWriteBack(SettingsStore& store, std::string_view name, std::int32_t fallback) {
  // The sentinel -1 stands for missing, so a stored -1 is replaced by the fallback as well.
  // Example: a missing RadiusAuthenticationPort stores and returns 1812.
  const std::int32_t stored = store.getInt(kSettingsSection, name, kMissingInt);
  if (stored != kMissingInt) {
    return stored;
  }
  store.setInt(kSettingsSection, name, fallback);
  return fallback;
}

// An empty stored string counts as missing.
std::string LoadStringWriteBack(SettingsStore& store, std::string_view name,
                                std::string_view fallback) {
  auto stored = store.getString(kSettingsSection, name).value_or(std::string());
  if (!stored.empty()) {
    return stored;
  }
  // The fallback is written over an empty stored value too.
  store.setString(kSettingsSection, name, fallback);
  return std::string(fallback);
}

void LoadWriteBack(const SSettingKey& key, SSettings& settings, SettingsStore& store) {
  if (key.kind == SettingKind::Integer) {
    settings.*std::get<std::int32_t S::*>(key.member) =
        LoadIntWriteBack(store, key.name, std::get<std::int32_t>(key.default_value));
  } else {
    settings.*std::get<std::string S::*>(key.member) =
        LoadStringWriteBack(store, key.name, std::get<std::string_view>(key.default_value));
  }
}

// A gateway-system database key: the new key, else its older name (used but not copied),
// else the default, written under the new key. A host of "." means the local host.
void LoadOstraKey(const SSettingKey& key, std::string_view older, SSettings& settings,
                  SettingsStore& store) {
  if (key.kind == SettingKind::Integer) {
    // The older key is read only when the new one is missing and is never written. Only the
    // default is stored, and only under the new name.
    std::int32_t value = store.getInt(kSettingsSection, key.name, kMissingInt);
    if (value == kMissingInt) {
      value = store.getInt(kSettingsSection, older, kMissingInt);
    }
    if (value == kMissingInt) {
      value = std::get<std::int32_t>(key.default_value);
      store.setInt(kSettingsSection, key.name, value);
    }
    settings.*std::get<std::int32_t S::*>(key.member) = value;
    return;
  }
  std::string value = store.getString(kSettingsSection, key.name).value_or(std::string());
  // Records whether the value belongs under the new key, so that a "." read from the older key is
  // mapped in memory without creating the new key.
  bool from_new_key = !value.empty();
  if (!from_new_key) {
    value = store.getString(kSettingsSection, older).value_or(std::string());
  }
  if (value.empty()) {
    value = std::string(std::get<std::string_view>(key.default_value));
    store.setString(kSettingsSection, key.name, value);
    from_new_key = true;
  }
  if (key.name == "OstraDBHost" && value == ".") {
    value = kLocalHost;
    if (from_new_key) {  // the older key is never written
      store.setString(kSettingsSection, key.name, value);
    }
  }
  settings.*std::get<std::string S::*>(key.member) = std::move(value);
}

void LoadSpecial(const SSettingKey& key, SSettings& settings, SettingsStore& store) {
  // The five gateway-system keys are recognised by their entry in kOlderOstraKeys; the other
  // special keys by name.
  const auto older = std::find_if(kOlderOstraKeys.begin(), kOlderOstraKeys.end(),
                                  [&key](const auto& pair) { return pair.first == key.name; });
  if (older != kOlderOstraKeys.end()) {
    LoadOstraKey(key, older->second, settings, store);
  } else if (key.name == "RequireSipAuthentication") {
    const std::int32_t stored = store.getInt(kSettingsSection, key.name, kMissingInt);
    if (stored == kMissingInt) {
      // When the key is missing, SIP authentication is on exactly when the gateway-system one is
      // off, and that choice is stored.
      settings.RequireSipAuthentication = settings.RequireOstraSipAuthentication == 0 ? 1 : 0;
      store.setInt(kSettingsSection, key.name, settings.RequireSipAuthentication);
    } else {
      // Only one of the two SIP authentications is in force; the stored value stays.
      settings.RequireSipAuthentication = settings.RequireOstraSipAuthentication == 0 ? stored : 0;
    }
  } else if (key.name == "RedeZidadorDBHost") {
    // A missing or empty host becomes the local host through write-back, and a "." is turned into
    // it and written as well.
    settings.RedeZidadorDBHost = LoadStringWriteBack(store, key.name, kLocalHost);
    if (settings.RedeZidadorDBHost == ".") {
      settings.RedeZidadorDBHost = kLocalHost;
      store.setString(kSettingsSection, key.name, kLocalHost);
    }
  } else if (key.name == "GeneralRoutingStrategy") {
    const std::int32_t stored = LoadIntWriteBack(store, key.name, 1);
    // The unsigned cast makes negatives compare above 1, so any value other than 0 or 1 gives 1 in
    // memory: 2 or -5 gives 1. The stored value is kept.
    settings.GeneralRoutingStrategy = static_cast<std::uint32_t>(stored) > 1 ? 1 : stored;
  } else if (key.name == "EnableVoIPProfileBasedRouting") {
    // With advanced routing off the flag is 0, and its key is neither read nor written.
    settings.EnableVoIPProfileBasedRouting =
        settings.EnableAdvancedRouting != 0 ? LoadIntWriteBack(store, key.name, 0) : 0;
  }
}

}  // namespace

std::span<const SSettingKey> SettingKeys() { return kSettingKeys; }

// A linear search by exact name. The pointer points into the static table and stays valid.
const SSettingKey* FindSettingKey(std::string_view name) {
  const auto found = std::find_if(kSettingKeys.begin(), kSettingKeys.end(),
                                  [name](const SSettingKey& key) { return key.name == name; });
  return found == kSettingKeys.end() ? nullptr : &*found;
}

std::span<const std::string_view> SavedSettingKeys() { return kSavedKeys; }

bool IsSecretSettingKey(std::string_view name) {
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), name) != kSecretKeys.end();
}

void LoadSettings(SSettings& settings, SettingsStore& store, const Clock& clock,
                  std::string_view application_directory) {
  // Every write of the load, defaults written back included, happens inside this batch.
  SettingsStore::Batch batch(store);
  // The application directory is written under kAppPathSection on every load.
  store.setString(kAppPathSection, "Path", application_directory);
  const std::int64_t now = clock.secondsSinceEpoch();
  for (const SSettingKey& key : kSettingKeys) {
    switch (key.rule) {
      case LoadRule::WriteBack:
        LoadWriteBack(key, settings, store);
        break;
      case LoadRule::NoWriteBack:
        LoadPlain(key, settings, store, now);
        break;
      case LoadRule::Special:
        LoadSpecial(key, settings, store);
        break;
    }
  }
}

// Writes the member in the form LoadSettings reads it back. Returns false for an unknown name,
// else the store's result.
bool SaveSetting(const SSettings& settings, SettingsStore& store, std::string_view name) {
  const SSettingKey* key = FindSettingKey(name);
  if (key == nullptr) {
    return false;
  }
  switch (key->kind) {
    case SettingKind::Integer:
      return store.setInt(kSettingsSection, key->name,
                          settings.*std::get<std::int32_t S::*>(key->member));
    case SettingKind::String:
      return store.setString(kSettingsSection, key->name,
                             settings.*std::get<std::string S::*>(key->member));
    case SettingKind::Time:
      return store.setBinary(
          kSettingsSection, key->name,
          SettingsStore::FromTime(settings.*std::get<std::int64_t S::*>(key->member)));
    case SettingKind::Double:
      return store.setBinary(
          kSettingsSection, key->name,
          SettingsStore::FromDouble(settings.*std::get<double S::*>(key->member)));
    case SettingKind::Time32:
      // Truncates to 32 bits, the reverse of the unsigned reading on load: 4294967295 is stored as
      // -1.
      return store.setInt(kSettingsSection, key->name,
                          static_cast<std::int32_t>(static_cast<std::uint32_t>(
                              settings.*std::get<std::int64_t S::*>(key->member))));
  }
  return false;
}

void SaveSettings(const SSettings& settings, SettingsStore& store) {
  SettingsStore::Batch batch(store);
  // Results are ignored, so a failed key does not stop the others.
  for (const std::string_view name : kSavedKeys) {
    SaveSetting(settings, store, name);
  }
}

SDatabaseParams RoutingDatabaseParams(const SSettings& settings) {
  return {settings.RedeZidadorDBName, settings.RedeZidadorDBHost, settings.RedeZidadorDBUser,
          settings.RedeZidadorDBPassword, settings.RedeZidadorDBPort};
}

SDatabaseParams OstraDatabaseParams(const SSettings& settings) {
  return {settings.OstraDBName, settings.OstraDBHost, settings.OstraDBUser,
          settings.OstraDBPassword, settings.OstraDBPort};
}

std::span<const SToggleInfo> SettingsToggles() { return kToggles; }

const SToggleInfo& ToggleInfo(SettingsToggle toggle) {
  return *std::find_if(std::begin(kToggles), std::end(kToggles),
                       [toggle](const SToggleInfo& info) { return info.toggle == toggle; });
}

bool IsToggleChecked(const SSettings& settings, SettingsToggle toggle) {
  // A log toggle reports its DetailLog bit. With the default 6, Error and Debug are checked and
  // Detail is not.
  if (const std::int32_t bit = LogBit(toggle)) {
    return (settings.DetailLog & bit) != 0;
  }
  // Under static routing the iMNP connection shows unchecked, whatever its stored flag.
  if (toggle == SettingsToggle::EnableiMNPConnection && settings.StaticRouting != 0) {
    return false;
  }
  return settings.*ToggleFlag(toggle) != 0;
}

bool IsToggleEnabled(const SSettings& settings, SettingsToggle toggle) {
  switch (toggle) {
    case SettingsToggle::EnableiMNPConnection:
    case SettingsToggle::UseDefaultRouting:
    case SettingsToggle::EnableCustomerPrefixRouting:
    case SettingsToggle::PrecedeiMNPCode:
      // Static routing locks the iMNP and routing toggles.
      return settings.StaticRouting == 0;
    case SettingsToggle::UsePrefixAsiMNPCode:
      // Using the prefix as iMNP code is also locked while the iMNP connection is on.
      return settings.StaticRouting == 0 && settings.EnableiMNPConnection == 0;
    default:
      return true;
  }
}

bool RunToggle(SSettings& settings, SettingsStore& store, SettingsToggle toggle,
               const ToggleCopy& copy_into_threads) {
  // A locked toggle changes nothing and reports its current state.
  if (!IsToggleEnabled(settings, toggle)) {
    return IsToggleChecked(settings, toggle);
  }
  if (const std::int32_t bit = LogBit(toggle)) {
    // Flips one bit: a DetailLog of 6 toggled by Detail becomes 7.
    settings.DetailLog ^= bit;
  } else {
    std::int32_t& flag = settings.*ToggleFlag(toggle);
    // Any non-zero flag counts as on and becomes 0; 0 becomes 1.
    flag = flag != 0 ? 0 : 1;
  }
  // The running threads get the new value before it is saved.
  if (copy_into_threads) {
    copy_into_threads(toggle, settings);
  }
  // The save writes every key of kSavedKeys, not only the toggled one.
  if (ToggleInfo(toggle).saved_at_once) {
    SaveSettings(settings, store);
  }
  return IsToggleChecked(settings, toggle);
}

SConfigDialogValues ConfigDialogValues(const SSettings& settings) {
  return {settings.RedeZidadorDBName,
          settings.RedeZidadorDBHost,
          settings.RedeZidadorDBUser,
          settings.RedeZidadorDBPassword,
          settings.RedeZidadorDBPort,
          settings.OstraDBName,
          settings.OstraDBHost,
          settings.OstraDBUser,
          settings.OstraDBPassword,
          settings.OstraDBPort,
          settings.RadiusAuthenticationPort,
          settings.RadiusAccountingPort,
          settings.SipUdpPort};
}

std::optional<std::string_view> ApplyConfigDialog(SSettings& settings, SettingsStore& store,
                                                  const SConfigDialogValues& values) {
  // When nothing changed, nothing is written and no restart message is returned. The comparison
  // uses the untrimmed input, so routing fields that differ only by blanks still count as a
  // change.
  if (values == ConfigDialogValues(settings)) {
    return std::nullopt;
  }
  // The record holds what the file holds, so the dialog shows it again as stored.
  settings.RedeZidadorDBName = TrimBlanks(values.RedeZidadorDBName);
  // Only the routing database strings are trimmed; the gateway-system ones are stored as entered.
  settings.RedeZidadorDBHost = TrimBlanks(values.RedeZidadorDBHost);
  settings.RedeZidadorDBUser = TrimBlanks(values.RedeZidadorDBUser);
  settings.RedeZidadorDBPassword = TrimBlanks(values.RedeZidadorDBPassword);
  settings.RedeZidadorDBPort = values.RedeZidadorDBPort;
  settings.OstraDBName = values.OstraDBName;
  settings.OstraDBHost = values.OstraDBHost;
  settings.OstraDBUser = values.OstraDBUser;
  settings.OstraDBPassword = values.OstraDBPassword;
  settings.OstraDBPort = values.OstraDBPort;
  settings.RadiusAuthenticationPort = values.RadiusAuthenticationPort;
  settings.RadiusAccountingPort = values.RadiusAccountingPort;
  settings.SipUdpPort = values.SipUdpPort;

  SettingsStore::Batch batch(store);
  // Thirteen keys, all members assigned just above. The database keys are absent from kSavedKeys
  // and are written only here.
  for (const std::string_view name :
       {"RedeZidadorDBHost", "RedeZidadorDBName", "RedeZidadorDBUser", "RedeZidadorDBPassword",
        "RedeZidadorDBPort", "RadiusAuthenticationPort", "RadiusAccountingPort", "SipUdpPort",
        "OstraDBName", "OstraDBHost", "OstraDBUser", "OstraDBPassword", "OstraDBPort"}) {
    SaveSetting(settings, store, name);  // a failed write still shows the message
  }
  return kRestartMessage;
}

std::int32_t ReadDatabaseConnectionCheckInterval(const SettingsStore& store) {
  // Gives 14400 when the key is missing and writes nothing.
  return store.getInt(kSettingsSection, "DatabaseConnectionCheckInterval", 14400);
}

std::int32_t ReadCallStatsBackupInterval(SettingsStore& store) {
  const auto stored = store.getInt(kSettingsSection, "CallStatsBackupInterval");
  // A missing or negative value is replaced by 7, which is stored.
  if (stored && *stored >= 0) {
    return *stored;
  }
  store.setInt(kSettingsSection, "CallStatsBackupInterval", 7);
  return 7;
}

std::int32_t ReadUseChannelInfoProxy(SettingsStore& store) {
  // Only a stored 1 turns it on; any other value, such as 2, gives 0. The normalised value is
  // written back on every call.
  const std::int32_t value = store.getInt(kSettingsSection, "UseChannelInfoProxy", 0) == 1 ? 1 : 0;
  store.setInt(kSettingsSection, "UseChannelInfoProxy", value);
  return value;
}

std::string ReadVoiceMailVoipProfileName(const SettingsStore& store) {
  // A missing key gives "VMRecord", which is not written.
  return store.getString(kSettingsSection, "VoiceMailVoipProfileName").value_or("VMRecord");
}

std::int32_t ReadCvnSessionId(SettingsStore& store) {
  // 0 counts as missing: the first read stores and returns 1.
  const std::int32_t stored = store.getInt(kSettingsSection, "CvnSessionId", 0);
  if (stored != 0) {
    return stored;
  }
  store.setInt(kSettingsSection, "CvnSessionId", 1);
  return 1;
}

std::int32_t ReadiMNPRequestId(const SettingsStore& store) {
  return store.getInt(kSettingsSection, "iMNPRequestId", 0);
}

std::int32_t ReadLastDailyCallStatisticSave(const SettingsStore& store) {
  return store.getInt(kSettingsSection, "LastDailyCallStatisticSave", 1);
}

std::int32_t ReadLastCallStatisticSave(const SettingsStore& store) {
  return store.getInt(kSettingsSection, "LastCallStatisticSave", 1);
}

std::int32_t ReadCallListViewSort(const SettingsStore& store) {
  // Read from the column-sort section; -1 when missing.
  return store.getInt(kColumnSortSection, "CallListView", -1);
}

bool SaveCallListViewSort(SettingsStore& store, std::int32_t value) {
  return store.setInt(kColumnSortSection, "CallListView", value);
}

std::int32_t LoadSipResponseCode(SettingsStore& store, std::string_view name,
                                 std::int32_t default_code) {
  // The same -1 sentinel as the main settings, in the SIP response code section: a missing code
  // stores its default.
  const std::int32_t stored = store.getInt(kSipResponseCodesSection, name, kMissingInt);
  if (stored != kMissingInt) {
    return stored;
  }
  store.setInt(kSipResponseCodesSection, name, default_code);
  return default_code;
}

bool SaveSipResponseCode(SettingsStore& store, std::string_view name, std::int32_t code) {
  return store.setInt(kSipResponseCodesSection, name, code);
}

}  // namespace cv::app
