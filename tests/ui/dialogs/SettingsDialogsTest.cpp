// "Configure Callvane", "SIP response codes" and "Routing Priorities": what they write to the
// record and the settings file, what they refuse, and that no answer carries a password.
#include <gtest/gtest.h>

#include <string>

#include "DialogTestHost.h"
#include "app/Settings.h"
#include "ui/dialogs/CDlgRoutingPriorities.h"

namespace cv::ui {
namespace {

using nlohmann::json;

// Builds forms the way the page submits them: the current read, with a few fields replaced.
class SettingsDialogsTest : public test_support::DialogTest {
 protected:
  // The configuration form as read, with the given fields replaced.
  json ConfigForm(const json& replace) {
    json form = Read("configure");
    for (const auto& [key, value] : replace.items()) {
      form[key] = value;
    }
    return form;
  }
  // The routing priorities form as read (numbers as the page sends them: texts).
  json PriorityForm(const json& replace) {
    json form = Read("routing-priorities");
    // Turns each top-level number into its text (75 becomes "75"), since the page sends texts.
    // Nested objects such as criteria are left as they are.
    for (auto& [key, value] : form.items()) {
      if (value.is_number()) {
        value = value.dump();
      }
    }
    for (const auto& [key, value] : replace.items()) {
      form[key] = value;
    }
    return form;
  }
};

// Passwords go out only as the mask. Any bad SipUdpPort refuses the whole form, naming the field,
// and a valid save reports that a restart is needed.
TEST_F(SettingsDialogsTest, ConfigurationMasksPasswordsAndChecksPorts) {
  settings_.RedeZidadorDBPassword = "routing-pw";
  settings_.OstraDBPassword = "ostra-pw";
  const json read = Read("configure");
  EXPECT_EQ(read["RedeZidadorDBPassword"], "********");
  EXPECT_EQ(read["OstraDBPassword"], "********");
  EXPECT_EQ(read.dump().find("-pw"), std::string::npos);

  // Unchanged form: nothing to restart for.
  EXPECT_EQ(Change("configure", ConfigForm({})), json::object());

  // Covers zero, a value above 65535, a negative number, letters, an empty field and digits
  // followed by a letter.
  for (const char* bad : {"0", "65536", "-5", "x", "", "80a"}) {
    SCOPED_TRACE(bad);
    const json answer =
        Change("configure", ConfigForm({{"SipUdpPort", bad}, {"RedeZidadorDBName", "other"}}));
    EXPECT_EQ(answer.value("refused", ""), "Please enter a port number between 1 and 65535.");
    EXPECT_EQ(answer.value("field", ""), "SipUdpPort");
  }
  // The database name changed in the same refused forms was not applied.
  EXPECT_NE(settings_.RedeZidadorDBName, "other");

  const json saved = Change("configure", ConfigForm({{"SipUdpPort", "5070"},
                                                     {"RedeZidadorDBHost", "  db.example  "},
                                                     {"OstraDBPassword", "new-ostra"}}));
  EXPECT_EQ(saved.value("message", ""),
            "In order for the changes to take effect, please restart the Callvane");
  EXPECT_EQ(store_->getInt("Settings", "SipUdpPort"), 5070);
  // The host is stored with its surrounding spaces removed.
  EXPECT_EQ(store_->getString("Settings", "RedeZidadorDBHost"), "db.example");
  // The untouched mask kept the routing password; the typed one replaced the other.
  EXPECT_EQ(store_->getString("Settings", "RedeZidadorDBPassword"), "routing-pw");
  EXPECT_EQ(store_->getString("Settings", "OstraDBPassword"), "new-ostra");
}

// Builds the form as name to code text from the read entries. Any unknown or empty code refuses
// the whole form and names the field.
TEST_F(SettingsDialogsTest, SipResponseCodesRefuseCodesWithoutAReasonPhrase) {
  json form;
  const json read = Read("sip-response-codes");
  for (const json& entry : read["entries"]) {
    form[entry["name"].get<std::string>()] = std::to_string(entry["code"].get<int>());
  }
  ASSERT_EQ(form["Redirect"], "302");
  struct Case {
    const char* field;
    const char* typed;
  };
  for (const Case& c : {Case{"NoFreeChannel", "599"}, Case{"Unknown", "abc"}, Case{"OK", "2000"},
                        Case{"Redirect", ""}}) {
    SCOPED_TRACE(c.typed);
    json bad = form;
    bad["NoFreeChannel"] = "486";  // a good change in the same form is not applied either
    bad[c.field] = c.typed;
    const json answer = Change("sip-response-codes", bad);
    // The refusal quotes the text as typed, including an empty one.
    EXPECT_EQ(answer.value("refused", ""), std::string("Unknown SIP response code ") + c.typed);
    EXPECT_EQ(answer.value("field", ""), c.field);
    // Reason 4, the NoFreeChannel entry, still answers 503 after each refusal.
    EXPECT_EQ(sip_codes_.code(4), 503);
  }
  form["NoFreeChannel"] = "486";
  form["Unknown"] = "603";
  EXPECT_EQ(Change("sip-response-codes", form), json::object());
  EXPECT_EQ(sip_codes_.code(4), 486);
  EXPECT_EQ(sip_codes_.code(0), 603);  // reasons without an entry answer with Unknown's code
  // The codes go to their own section of the settings file.
  EXPECT_EQ(store_->getInt("Settings\\SipResponseCodes", "NoFreeChannel"), 486);
}

// Reads "acd ASC, asr2 DESC" back as ACD rank 0 ascending, ASR rank 1 and RSSI off. Saving
// recomposes the order from ranks sent as text.
TEST_F(SettingsDialogsTest, RoutingPrioritiesComposeTheOrderAndApplyTheVoipRules) {
  settings_.AdditionalQueryOrder = "acd ASC, asr2 DESC";
  json read = Read("routing-priorities");
  EXPECT_EQ(read["criteria"]["acd"], (json{{"on", true}, {"rank", 0}, {"ascending", true}}));
  EXPECT_EQ(read["criteria"]["asr"], (json{{"on", true}, {"rank", 1}}));
  EXPECT_EQ(read["criteria"]["rssi"]["on"], false);

  const json criteria = {{"asr", {{"on", true}, {"rank", "0"}}},
                         {"acd", {{"on", true}, {"rank", "0"}, {"ascending", false}}},
                         {"rssi", {{"on", true}, {"rank", "1"}}}};
  EXPECT_EQ(Change("routing-priorities", PriorityForm({{"criteria", criteria},
                                                       {"EnableAdvancedRouting", true},
                                                       {"ThresholdReduceTo", "75"}})),
            json::object());
  // ASR shared rank 0 with ACD and moved to the first rank nobody used.
  EXPECT_EQ(settings_.AdditionalQueryOrder, "acd DESC, rssi DESC, asr2 DESC");
  EXPECT_EQ(store_->getString("Settings", "AdditionalQueryOrder"),
            "acd DESC, rssi DESC, asr2 DESC");
  // The text "75" is stored as the number 75.
  EXPECT_EQ(settings_.ThresholdReduceTo, 75.0);

  // VoIP basis without advanced routing is switched off.
  Change("routing-priorities",
         PriorityForm({{"EnableAdvancedRouting", false}, {"EnableVoIPProfileBasedRouting", true}}));
  // Without advanced routing, the VoIP basis is saved as 0 even though it was ticked.
  EXPECT_EQ(settings_.EnableVoIPProfileBasedRouting, 0);

  // VoIP basis before any profile was seen: saved with the hint, the dialog closes.
  const json none =
      Change("routing-priorities", PriorityForm({{"EnableAdvancedRouting", true},
                                                 {"EnableVoIPProfileBasedRouting", true},
                                                 {"criteria", criteria}}));
  // With no profile seen yet, the form is accepted with this hint rather than refused.
  EXPECT_EQ(
      none.value("message", ""),
      "Please come back and select a valid VoIP Profile after VoIP statistic info is received\n"
      "         OR\nUse GSM statistics");
  EXPECT_EQ(settings_.EnableVoIPProfileBasedRouting, 1);
  EXPECT_EQ(settings_.AdditionalQueryOrder, "acd DESC, asr2 DESC");  // no RSSI on this basis

  // Once profiles exist, they are offered on read, and an empty or unseen name refuses the form.
  profiles_ = {"VOIP1", "VOIP2"};
  EXPECT_EQ(Read("routing-priorities")["VoIPProfiles"], (json{"VOIP1", "VOIP2"}));
  for (const char* chosen : {"", "NOT-SEEN"}) {
    const json refused =
        Change("routing-priorities", PriorityForm({{"EnableAdvancedRouting", true},
                                                   {"EnableVoIPProfileBasedRouting", true},
                                                   {"VoIPProfileName", chosen},
                                                   {"ThresholdReduceTo", "10"}}));
    EXPECT_EQ(refused.value("refused", ""),
              "Invalid input in VoIP Profile Name. Please select a profile name.");
    EXPECT_EQ(refused.value("field", ""), "VoIPProfileName");
    // The ThresholdReduceTo of 10 sent with the refused form did not replace the earlier 75.
    EXPECT_EQ(settings_.ThresholdReduceTo, 75.0);  // nothing of a refused form is kept
  }
  Change("routing-priorities", PriorityForm({{"EnableAdvancedRouting", true},
                                             {"EnableVoIPProfileBasedRouting", true},
                                             {"VoIPProfileName", "VOIP2"}}));
  EXPECT_EQ(store_->getString("Settings", "VoIPProfileName"), "VOIP2");
}

// Each case is refused with a non-empty message naming the field. The exact text is not checked.
TEST_F(SettingsDialogsTest, RoutingPrioritiesRefuseNumbersOutOfRange) {
  struct Case {
    const char* field;
    const char* typed;
  };
  for (const Case& c :
       {Case{"ThresholdReduceTo", "101"}, Case{"AsrThresholdValue", "-1"},
        Case{"AcdThresholdValue", "abc"}, Case{"AcdFirstHigh", "2.5"}, Case{"AcdLast", "1441"},
        Case{"StartTime", "25:00"}, Case{"ThresholdStopTime", "7"}}) {
    SCOPED_TRACE(c.field);
    const json answer = Change("routing-priorities", PriorityForm({{c.field, c.typed}}));
    EXPECT_FALSE(answer.value("refused", "").empty());
    EXPECT_EQ(answer.value("field", ""), c.field);
  }
  const json saved =
      Change("routing-priorities", PriorityForm({{"StartTime", "22:30"}, {"StopTime", "06:00"}}));
  EXPECT_EQ(saved, json::object());
  EXPECT_EQ(TimeOfDayText(settings_.StartTime), "22:30");
  EXPECT_EQ(Read("routing-priorities")["StopTime"], "06:00");
}

// The rules read counts the rows in routingrules. When the database cannot be reached it answers
// with an error carrying the dialog's prefix.
TEST_F(SettingsDialogsTest, ExtendedRoutingButtonCountsTheRules) {
  EXPECT_EQ(Read("routing-priorities/rules")["count"], 0);
  database_->exec("INSERT INTO routingrules (name, Priority) VALUES ('r', 1)");
  EXPECT_EQ(Read("routing-priorities/rules")["count"], 1);
  settings_.RedeZidadorDBPort = 1;
  EXPECT_TRUE(Read("routing-priorities/rules")
                  .value("error", "")
                  .starts_with("[ERR] CDlgRoutingPriorities::InitializeRoutingExButton Error: "));
}

}  // namespace
}  // namespace cv::ui
