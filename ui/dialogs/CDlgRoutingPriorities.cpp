/*
 * Reads and writes the routing priority part of the settings record for the page. Values() turns
 * the settings into a flat JSON form using tables that pair field names with member pointers. The
 * change handler walks the same tables to parse the form into a copy and refuses at the first
 * field that is out of range; the copy is stored and SettingsChanged called only when every field
 * passes. Times of day travel as "hh:mm" text and are stored as a timestamp on today's local date.
 * The three quality criteria are packed into AdditionalQueryOrder through ReadQueryOrder and
 * ComposeQueryOrder.
 */
#include "ui/dialogs/CDlgRoutingPriorities.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/tables/RoutingRuleCount.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogForm.h"
#include "ui/dialogs/QueryOrder.h"

namespace cv::ui {

using nlohmann::json;

// Only hour and minute are shown, so the seconds of an "hh:mm:ss" entry do not appear. The % 100
// holds each field to two digits, so the text always fits the 8-byte buffer.
std::string TimeOfDayText(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour % 100, local.tm_min % 100);
  return text;
}

// Accepts exactly 5 or 8 characters, such as "07:30" or "07:30:15". Each two-digit part goes
// through ParseWhole with bounds 0 to 59, and the hour is also held to 23. For example, "07:30"
// gives the timestamp of 07:30:00 local time on the date of today.
std::optional<std::int64_t> ParseTimeOfDay(std::string_view text, std::int64_t today) {
  const auto part = [&text](std::size_t at) {
    return text.size() >= at + 2 ? ParseWhole(text.substr(at, 2), 0, 59) : std::nullopt;
  };
  if (text.size() != 5 && text.size() != 8) {
    return std::nullopt;
  }
  const auto hour = part(0);
  const auto minute = part(3);
  const auto second = text.size() == 8 ? part(6) : std::optional<std::int64_t>(0);
  if (!hour || *hour > 23 || text[2] != ':' || !minute || !second ||
      (text.size() == 8 && text[5] != ':')) {
    return std::nullopt;
  }
  const std::time_t t = static_cast<std::time_t>(today);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = static_cast<int>(*hour);
  local.tm_min = static_cast<int>(*minute);
  local.tm_sec = static_cast<int>(*second);
  // With tm_isdst at -1, mktime decides whether daylight saving applies on that date, so the
  // stored time matches the typed wall-clock time.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

namespace {

using app::SSettings;

constexpr const char* kValueRange = "Please enter a value between 0 and 100";
constexpr const char* kNumber = "Please enter a number of 0 or more.";
constexpr const char* kMinutes = "Please enter a whole number of minutes between 0 and 1440.";
constexpr const char* kTime = "Please enter a time of day as hh:mm.";
constexpr const char* kNoProfiles =
    "Please come back and select a valid VoIP Profile after VoIP statistic info is "
    "received\n         OR\nUse GSM statistics";
constexpr const char* kNoProfileChosen =
    "Invalid input in VoIP Profile Name. Please select a profile name.";

// kFlags and kFlagMembers are parallel arrays: the name at index i is the form key for the member
// at the same index, so both must change together.
constexpr std::array<const char*, 9> kFlags = {
    "EnableAdvancedRouting",      "ActivateDayTimeSpecificPriority",
    "EnableThresholdCheck",       "ActivateAsrThreshold",
    "ActivateAcdThreshold",       "ActivateAsrThresholdReduce",
    "ActivateAcdThresholdReduce", "ThresholdFromOneHour",
    "TimeSpecificThreshold"};
constexpr std::array<std::int32_t SSettings::*, 9> kFlagMembers = {
    &SSettings::EnableAdvancedRouting,      &SSettings::ActivateDayTimeSpecificPriority,
    &SSettings::EnableThresholdCheck,       &SSettings::ActivateAsrThreshold,
    &SSettings::ActivateAcdThreshold,       &SSettings::ActivateAsrThresholdReduce,
    &SSettings::ActivateAcdThresholdReduce, &SSettings::ThresholdFromOneHour,
    &SSettings::TimeSpecificThreshold};

struct SRealField {
  const char* name;
  double SSettings::*member;
  double high;
  const char* message;
};
// high is the upper bound passed to ParseReal together with the field's refusal message: 100 for
// the ASR values and the reduce target, 1e6 for the ACD values.
constexpr std::array<SRealField, 5> kReals = {{
    {"AsrThresholdValue", &SSettings::AsrThresholdValue, 100, kValueRange},
    {"AcdThresholdValue", &SSettings::AcdThresholdValue, 1e6, kNumber},
    {"AsrThresholdReduceValue", &SSettings::AsrThresholdReduceValue, 100, kValueRange},
    {"AcdThresholdReduceValue", &SSettings::AcdThresholdReduceValue, 1e6, kNumber},
    {"ThresholdReduceTo", &SSettings::ThresholdReduceTo, 100, kValueRange},
}};

// Each is a whole number of minutes from 0 to 1440, the length of a day.
constexpr std::array<std::pair<const char*, std::int32_t SSettings::*>, 5> kMinuteFields = {{
    {"AcdFirstLow", &SSettings::AcdFirstLow},
    {"AcdFirstHigh", &SSettings::AcdFirstHigh},
    {"AcdSecondLow", &SSettings::AcdSecondLow},
    {"AcdSecondHigh", &SSettings::AcdSecondHigh},
    {"AcdLast", &SSettings::AcdLast},
}};

constexpr std::array<std::pair<const char*, std::int64_t SSettings::*>, 4> kTimes = {{
    {"StartTime", &SSettings::StartTime},
    {"StopTime", &SSettings::StopTime},
    {"ThresholdStartTime", &SSettings::ThresholdStartTime},
    {"ThresholdStopTime", &SSettings::ThresholdStopTime},
}};

// Without a voip_profile_names callback the list is empty, and the change handler treats that as
// no profiles received yet.
std::vector<std::string> ProfileNames(const DialogServices& services) {
  return services.voip_profile_names ? services.voip_profile_names() : std::vector<std::string>();
}

json Values(const DialogServices& services) {
  const SSettings& s = services.settings;
  json answer = json::object();
  for (std::size_t i = 0; i < kFlags.size(); ++i) {
    // Flags stored as integers are sent as booleans; any non-zero value reads as true.
    answer[kFlags[i]] = s.*kFlagMembers[i] != 0;
  }
  for (const SRealField& field : kReals) {
    answer[field.name] = s.*field.member;
  }
  for (const auto& [name, member] : kMinuteFields) {
    answer[name] = s.*member;
  }
  for (const auto& [name, member] : kTimes) {
    answer[name] = TimeOfDayText(s.*member);
  }
  answer["GeneralRoutingStrategy"] = s.GeneralRoutingStrategy;
  answer["EnableVoIPProfileBasedRouting"] = s.EnableVoIPProfileBasedRouting != 0;
  answer["VoIPProfileName"] = s.VoIPProfileName;
  answer["VoIPProfiles"] = ProfileNames(services);
  const SQueryCriteria criteria = ReadQueryOrder(s.AdditionalQueryOrder);
  answer["criteria"] = {{"asr", {{"on", criteria.asr.on}, {"rank", criteria.asr.rank}}},
                        {"acd",
                         {{"on", criteria.acd.on},
                          {"rank", criteria.acd.rank},
                          {"ascending", criteria.acd_ascending}}},
                        {"rssi", {{"on", criteria.rssi.on}, {"rank", criteria.rssi.rank}}}};
  return answer;
}

// A criterion of the form: {"on": bool, "rank": n}; ranks beyond the list count as its last.
SQueryCriterion Criterion(const json& form, const char* name, int last_rank) {
  // A missing criteria object or entry leaves the default criterion. Example: with last_rank 1, a
  // typed rank of 2 becomes 1, and text that can't be parsed becomes 0.
  SQueryCriterion criterion;
  if (!form.is_object() || !form.contains("criteria") || !form["criteria"].is_object() ||
      !form["criteria"].contains(name)) {
    return criterion;
  }
  const json& item = form["criteria"][name];
  criterion.on = FormFlag(item, "on");
  criterion.rank = static_cast<int>(std::min<std::int64_t>(
      ParseWhole(FormText(item, "rank"), 0, kMaxRank).value_or(0), last_rank));
  return criterion;
}

}  // namespace

void CDlgRoutingPriorities::attach(DialogHost& host) {
  DialogServices& s = services_;
  // The lambdas capture a reference to services_, so they read and write the live settings.
  host.read("routing-priorities", [&s](const json&) { return Values(s); });

  host.read("routing-priorities/rules", [&s](const json&) {
    return RunDialogOperation(app::RoutingDatabaseParams(s.settings),
                              "CDlgRoutingPriorities::InitializeRoutingExButton", s.logger,
                              [](db::DbConnection& connection) {
                                // This read only reports how many routing rules exist.
                                return json{{"count", db::CountRoutingRules(connection)}};
                              });
  });

  host.change("routing-priorities", [&s](const json& form) -> json {
    // The form is applied to a copy, so a refused field leaves the stored settings untouched.
    SSettings next = s.settings;
    for (std::size_t i = 0; i < kFlags.size(); ++i) {
      next.*kFlagMembers[i] = FormFlag(form, kFlags[i]) ? 1 : 0;
    }
    // Any text other than "0", including a missing field, selects strategy 1.
    next.GeneralRoutingStrategy = FormText(form, "GeneralRoutingStrategy") == "0" ? 0 : 1;
    for (const SRealField& field : kReals) {
      const auto value = ParseReal(FormText(form, field.name), 0, field.high);
      if (!value) {
        return Refused(field.message, field.name);
      }
      next.*field.member = *value;
    }
    for (const auto& [name, member] : kMinuteFields) {
      const auto value = ParseWhole(FormText(form, name), 0, 1440);
      if (!value) {
        return Refused(kMinutes, name);
      }
      next.*member = static_cast<std::int32_t>(*value);
    }
    // Taken once, so all four times share the same date.
    const std::int64_t today = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto& [name, member] : kTimes) {
      const auto value = ParseTimeOfDay(FormText(form, name), today);
      if (!value) {
        return Refused(kTime, name);
      }
      next.*member = *value;
    }

    // The VoIP profile basis has no signal level: RSSI is off and ranks stop at 2.
    bool voip = next.EnableAdvancedRouting != 0 && FormFlag(form, "EnableVoIPProfileBasedRouting");
    SQueryCriteria criteria;
    // Example: with the VoIP basis, a typed ACD rank of 2 is cut to 1; without it, the rank is cut
    // to 2.
    criteria.asr = Criterion(form, "asr", voip ? 1 : 2);
    criteria.acd = Criterion(form, "acd", voip ? 1 : 2);
    criteria.rssi = voip ? SQueryCriterion() : Criterion(form, "rssi", 2);
    // The ACD sort direction is read apart from its criterion; a missing entry leaves it false.
    criteria.acd_ascending = form.is_object() && form.contains("criteria") &&
                             form["criteria"].contains("acd") &&
                             FormFlag(form["criteria"]["acd"], "ascending");
    next.AdditionalQueryOrder = ComposeQueryOrder(criteria);

    json answer = json::object();
    // The stored flag follows voip, so it is cleared whenever advanced routing is off, whatever
    // the form sent.
    next.EnableVoIPProfileBasedRouting = voip ? 1 : 0;
    if (voip) {
      const std::vector<std::string> names = ProfileNames(s);
      const std::string chosen = FormText(form, "VoIPProfileName");
      if (names.empty()) {
        // Nothing to choose yet: the rest is kept and the dialog closes with the hint.
        next.VoIPProfileName.clear();
        answer = {{"message", kNoProfiles}};
      } else if (chosen.empty() || std::find(names.begin(), names.end(), chosen) == names.end()) {
        return Refused(kNoProfileChosen, "VoIPProfileName");
      } else {
        next.VoIPProfileName = chosen;
      }
    }
    // Reached only after every check has passed; SettingsChanged is then called with the updated
    // services.
    s.settings = std::move(next);
    SettingsChanged(s);
    return answer;
  });
}

}  // namespace cv::ui
