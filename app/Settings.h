#pragma once

#include "platform/Clock.h"
#include "platform/SettingsStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace cv::app {

// Sections of the settings store.
inline constexpr std::string_view kSettingsSection = "Settings";
inline constexpr std::string_view kAppPathSection = "AppPath";
inline constexpr std::string_view kColumnSortSection = "ColumnSort";
inline constexpr std::string_view kSipResponseCodesSection = "Settings\\SipResponseCodes";

// The settings record of the main window: one member per key of section "Settings", named
// as the key. The initial values are the defaults. Times are seconds since 1970; flags
// are 0 or 1 unless stated. Threads get copies of the values they use when created.
// Factory vendor id of the gateway system's RADIUS attributes, written back as the
// default of "OstraVendorId"; farms whose gateways use another number change the setting.
inline constexpr std::int32_t kDefaultOstraVendorIdSetting = 34567;

struct SSettings {
  std::int32_t StaticRouting = 0;
  std::int32_t RadiusAuthenticationPort = 1812;
  std::int32_t RadiusAccountingPort = 1813;
  std::int32_t SipUdpPort = 5060;
  std::int32_t ChannelInfoPort = 57350;
  std::string DefaultSecret = "mivok";
  std::int32_t IpAddressWhitelist = 0;
  std::int32_t RequireOstraSipAuthentication = 1;
  std::int32_t RequireSipAuthentication = 0;
  std::string RedeZidadorDBName = "redezidadordb";
  std::string RedeZidadorDBHost = "127.0.0.1";
  std::string RedeZidadorDBUser = "vemtauser";
  std::string RedeZidadorDBPassword = "qerno";
  std::int32_t RedeZidadorDBPort = 3306;
  std::string OstraDBName = "zirerovevdb";
  std::string OstraDBHost = "127.0.0.1";
  std::string OstraDBUser = "vemtauser";
  std::string OstraDBPassword = "qerno";
  std::int32_t OstraDBPort = 3306;
  std::int32_t DetailLog = 6;  // 4 = errors, 2 = debug, 1 = detail
  std::string AdditionalQueryOrder;
  std::string OwnIPAddress = "0.0.0.0";
  std::string ChannelInfoAddress = "0.0.0.0";
  std::int32_t AddFreePeltaChan = 0;
  std::int32_t NoChannelInfoTimeout = 2;
  std::int32_t ActivateDayTimeSpecificPriority = 0;
  std::int32_t PeltaProtocolVersion = 3;
  std::int64_t StartTime = 0;
  std::int64_t StopTime = 0;
  std::int32_t AcdFirstLow = 0;
  std::int32_t AcdFirstHigh = 6;
  std::int32_t AcdSecondLow = 7;
  std::int32_t AcdSecondHigh = 12;
  std::int32_t AcdLast = 12;
  std::int32_t ActivateAcdThreshold = 0;
  std::int32_t ActivateAsrThreshold = 0;
  double AcdThresholdValue = 2.0;
  double AsrThresholdValue = 20.0;
  std::int64_t LastDelCallTime = 0;  // stored as its low 32 bits
  std::int32_t DailyCallTime = 0;
  std::int32_t RssiMin = 2;
  std::int32_t RssiWorse = 7;
  std::int32_t RssiAverage = 11;
  std::int32_t RssiBest = 31;
  std::int32_t EnableiMNPConnection = 0;
  std::int32_t EnableCustomerPrefixRouting = 0;
  std::int32_t IgnoreDigitsLength = 0;
  std::string CvnRejectLabel = "CvnRej";
  std::int32_t NumDigitsPrefix = 5;
  std::int32_t NumDigitsCustomerPrefix = 3;
  std::int32_t UsePrefixAsiMNPCode = 0;
  std::int32_t LastiMNPEnable = 0;
  std::int32_t SendMail = 0;
  std::string MailTo;
  std::string SMTPServer;
  std::string SMTPOriginator;
  std::string SMTPPassword;
  std::string SMTPUser;
  std::int32_t Base64 = 0;
  std::int32_t MailLogon = 0;
  std::int32_t UseDefaultRouting = 0;
  std::int32_t ThresholdFromOneHour = 1;
  std::int32_t TimeSpecificThreshold = 0;
  std::int64_t ThresholdStartTime = 0;
  std::int64_t ThresholdStopTime = 0;
  std::int32_t MinOutgoingCallsForPriorityRouting = 6;
  std::int32_t EnableThresholdCheck = 0;
  std::int32_t EnableAdvancedRouting = 0;
  std::int32_t GeneralRoutingStrategy = 1;  // 0 or 1
  std::int32_t EnableVoIPProfileBasedRouting = 0;
  std::string VoIPProfileName;
  std::int32_t PrecedeiMNPCode = 0;
  std::int32_t EnableCallStatistics = 1;
  std::int32_t DuplicateRequestTimeout = 10;  // seconds
  std::int64_t LastStatsBackUp = 0;           // stored as its low 32 bits
  std::int32_t ActivateAcdThresholdReduce = 0;
  std::int32_t ActivateAsrThresholdReduce = 0;
  double AsrThresholdReduceValue = 40.0;
  double AcdThresholdReduceValue = 4.0;
  double ThresholdReduceTo = 50.0;
  std::int32_t AddGwIdToRadiusResponse = 0;
  std::int32_t EmulatorSupport = 0;

  // Web administration listener (loopback unless the operator chooses otherwise).
  std::string WebAdminAddress = "127.0.0.1";
  std::int32_t WebAdminPort = 8080;
  // Further names (comma-separated) under which browsers may reach the web administration,
  // besides its own address; requests with any other Host are refused.
  std::string WebAdminHostNames;
  // Vendor id of the gateway system's RADIUS vendor-specific attributes; the default is
  // the gateways' factory value (see service/protocols/RadiusVendor.h).
  std::int32_t OstraVendorId = kDefaultOstraVendorIdSetting;
  // Key with which the gateway system's database stores SIP/RADIUS user passwords.
  std::string SipRadiusPasswordKey = "Ostra-Key-01";
  // 1: RADIUS requests without a valid Message-Authenticator are dropped.
  std::int32_t RequireMessageAuthenticator = 0;
  // Gateways without a gateways row kept by the channel-info server at one time.
  std::int32_t MaxUnknownGateways = 1000;
  // VoIP profiles kept by the channel-info server at one time.
  std::int32_t MaxVoipProfiles = 1000;
  // Active calls whose accounting stop never came are forgotten after this many hours;
  // 0 or less keeps them.
  std::int32_t ActiveCallMaxAgeHours = 24;
  // SIP Digest: a nonce older than this many seconds is answered with a new challenge.
  std::int32_t SipNonceLifetime = 300;
  // SIP over TCP: connections kept at most (a new one closes the longest idle), seconds
  // without a received byte before a connection is closed, largest message in bytes.
  std::int32_t SipTcpMaxConnections = 1024;
  std::int32_t SipTcpIdleTimeout = 120;
  std::int32_t SipTcpMaxMessageSize = 65536;
  // PEM files of the web administration's certificate (chain) and private key. Both set: it
  // serves HTTPS only; both empty: plain HTTP.
  std::string WebAdminCertificate;
  std::string WebAdminKey;
  // 1: the SMTP password may go over a connection without TLS (a server that offers no
  // STARTTLS); 0 fails such a mail instead.
  std::int32_t AllowPlainSmtpLogin = 0;
};

// ---- The key table -------------------------------------------------------------------

enum class SettingKind {
  Integer,  // 32-bit integer
  String,
  Time,    // 8-byte binary: 64-bit seconds since 1970
  Double,  // 8-byte binary: IEEE 754 double
  Time32,  // 64-bit time stored as an integer holding its low 32 bits
};

enum class LoadRule {
  WriteBack,    // missing (integer -1, empty string): default taken and written
  NoWriteBack,  // missing: default taken, nothing written
  Special,      // a rule of its own (see LoadSettings)
};

struct NowDefault {};  // binary times default to the time of loading

struct SSettingKey {
  std::string_view name;
  SettingKind kind;
  LoadRule rule;
  std::variant<std::int32_t SSettings::*, std::string SSettings::*, std::int64_t SSettings::*,
               double SSettings::*>
      member;
  std::variant<std::int32_t, std::string_view, double, NowDefault> default_value;
};

// Every key of the record, in reading order.
std::span<const SSettingKey> SettingKeys();
const SSettingKey* FindSettingKey(std::string_view name);
// The keys written by SaveSettings, in writing order.
std::span<const std::string_view> SavedSettingKeys();
// True for keys whose values are secrets: never logged, shown masked.
bool IsSecretSettingKey(std::string_view name);

// ---- Loading and saving --------------------------------------------------------------

// Fills the record from the store by the reading rules, writing defaults back where the
// rules say so, and writes "Path" of section "AppPath" with the application directory.
// Never fails: a missing or unusable value gives the default.
void LoadSettings(SSettings& settings, SettingsStore& store, const Clock& clock,
                  std::string_view application_directory);
// Writes the saved keys (SavedSettingKeys) from the record.
void SaveSettings(const SSettings& settings, SettingsStore& store);
// Writes one key of the record (for example "DailyCallTime" from the maintenance timers).
bool SaveSetting(const SSettings& settings, SettingsStore& store, std::string_view name);

// ---- Database connection parameters --------------------------------------------------

struct SDatabaseParams {
  std::string Name;
  std::string Host;
  std::string User;
  std::string Password;
  std::int32_t Port = 3306;
};
SDatabaseParams RoutingDatabaseParams(const SSettings& settings);
SDatabaseParams OstraDatabaseParams(const SSettings& settings);

// ---- Run-time toggles (Options, Log Settings and View menus) -------------------------

enum class SettingsToggle {
  LogError,
  LogDebug,
  LogDetail,
  EnableiMNPConnection,
  UsePrefixAsiMNPCode,
  UseDefaultRouting,
  EnableCustomerPrefixRouting,
  PrecedeiMNPCode,
  EnableCallStatistics,
};

// The process-wide lock under which a toggled value is copied into the running threads.
enum class ToggleLock {
  LogLevel,         // the log thread's level mask
  GlobalImnp,       // the main window's global iMNP lock
  CustomerRouting,  // the customer-routing lock
  None,             // copied to the routing thread without a lock
};

struct SToggleInfo {
  SettingsToggle toggle;
  std::string_view menu_text;
  std::string_view setting;  // key of the record
  ToggleLock lock;
  bool saved_at_once;  // false: saved only at close
};

std::span<const SToggleInfo> SettingsToggles();
const SToggleInfo& ToggleInfo(SettingsToggle toggle);

// The check mark of the menu entry.
bool IsToggleChecked(const SSettings& settings, SettingsToggle toggle);
// Whether the menu entry can be chosen (static routing and iMNP state disable some).
bool IsToggleEnabled(const SSettings& settings, SettingsToggle toggle);

// Copies a toggled value into the running threads. The main window takes the lock named by
// ToggleInfo(toggle).lock inside it, and for EnableiMNPConnection also starts the iMNP
// client threads or tells them to disconnect.
using ToggleCopy = std::function<void(SettingsToggle toggle, const SSettings& settings)>;

// Chooses the menu entry: flips the setting in the record, lets copy_into_threads hand the
// new value to the running threads, and saves the settings (unless the entry is saved
// only at close). Returns the new check state.
bool RunToggle(SSettings& settings, SettingsStore& store, SettingsToggle toggle,
               const ToggleCopy& copy_into_threads);

// ---- Configuration dialog ("Configure Callvane...") -----------------------------------

inline constexpr std::string_view kRestartMessage =
    "In order for the changes to take effect, please restart the Callvane";

struct SConfigDialogValues {
  std::string RedeZidadorDBName;
  std::string RedeZidadorDBHost;
  std::string RedeZidadorDBUser;
  std::string RedeZidadorDBPassword;
  std::int32_t RedeZidadorDBPort = 3306;
  std::string OstraDBName;
  std::string OstraDBHost;
  std::string OstraDBUser;
  std::string OstraDBPassword;
  std::int32_t OstraDBPort = 3306;
  std::int32_t RadiusAuthenticationPort = 1812;
  std::int32_t RadiusAccountingPort = 1813;
  std::int32_t SipUdpPort = 5060;

  bool operator==(const SConfigDialogValues&) const = default;
};

SConfigDialogValues ConfigDialogValues(const SSettings& settings);

// On OK: when any value differs from the record, copies the values into the record, writes
// them to section "Settings" (routing-database texts with leading and trailing blanks
// trimmed) and returns kRestartMessage for the caller to show; otherwise nothing. Nothing
// reaches the running threads.
std::optional<std::string_view> ApplyConfigDialog(SSettings& settings, SettingsStore& store,
                                                  const SConfigDialogValues& values);

// ---- Keys read directly by other components ------------------------------------------

// "LogPath" (string, written back when missing; the log thread reads it itself).
inline constexpr std::string_view kDefaultLogPath = "./logfiles";
// "DatabaseConnectionCheckInterval": seconds, default 14400, never written.
std::int32_t ReadDatabaseConnectionCheckInterval(const SettingsStore& store);
// "CallStatsBackupInterval": days, 0 = off; negative or missing gives 7, which is written.
std::int32_t ReadCallStatsBackupInterval(SettingsStore& store);
// "UseChannelInfoProxy": default 0; written back as 1 when the stored value is 1, else 0.
std::int32_t ReadUseChannelInfoProxy(SettingsStore& store);
// "VoiceMailVoipProfileName": default "VMRecord", never written.
std::string ReadVoiceMailVoipProfileName(const SettingsStore& store);
// "CvnSessionId": default 0; a stored or missing 0 becomes 1 and is written.
std::int32_t ReadCvnSessionId(SettingsStore& store);
// "iMNPRequestId": default 0.
std::int32_t ReadiMNPRequestId(const SettingsStore& store);
// "LastDailyCallStatisticSave" and "LastCallStatisticSave": default 1.
std::int32_t ReadLastDailyCallStatisticSave(const SettingsStore& store);
std::int32_t ReadLastCallStatisticSave(const SettingsStore& store);
// "ColumnSort" / "CallListView": default -1.
std::int32_t ReadCallListViewSort(const SettingsStore& store);
bool SaveCallListViewSort(SettingsStore& store, std::int32_t value);

// One entry of section "Settings\SipResponseCodes": a stored -1 or a missing value gives
// the default code, which is written back.
std::int32_t LoadSipResponseCode(SettingsStore& store, std::string_view name,
                                 std::int32_t default_code);
bool SaveSipResponseCode(SettingsStore& store, std::string_view name, std::int32_t code);

}  // namespace cv::app
