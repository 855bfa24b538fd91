/*
 * Server side of the alarm mail settings dialog, which registers four handlers with the
 * DialogHost. Read reports the mail fields of the settings record, and reports the password only
 * as whether one is set. Save checks the form, applies it to a copy of the current mail settings,
 * and only when a field differs writes the record and the store and then calls
 * mail_settings_changed. Test sends a mail with the form's values without storing them and returns
 * an id. The page then polls with that id through the "alarm/test" read. Outcomes live in tests_
 * under its mutex because the send callback runs on a mail worker thread.
 */
#include "ui/dialogs/CDlgAlarmSettings.h"

#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

namespace cv::ui {

namespace {

using nlohmann::json;

// Upper bound on remembered test outcomes: the 17th entry makes Test erase from the front until 16
// remain.
constexpr std::size_t kKeptTestOutcomes = 16;

// The form's values: strings and flags, the password only when a new one was typed.
struct SAlarmForm {
  std::string mail_to;
  std::string smtp_server;
  std::string smtp_originator;
  bool login = false;
  std::string username;
  std::optional<std::string> password;
  bool base64 = false;
  bool send_mail = false;
};

// Every field except the password must be present with its JSON type. The password may be absent,
// which keeps the stored one. A password that is present but not a string rejects the form at
// once.
std::optional<SAlarmForm> ReadForm(const json& input) {
  if (!input.is_object()) {
    return std::nullopt;
  }
  SAlarmForm form;
  bool valid = true;
  // The lambdas record a failure instead of returning, so all fields are read and one verdict is
  // given at the end.
  const auto text = [&](const char* key, std::string& out) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) {
      valid = false;
      return;
    }
    out = it->get<std::string>();
  };
  const auto flag = [&](const char* key, bool& out) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_boolean()) {
      valid = false;
      return;
    }
    out = it->get<bool>();
  };
  text("mail_to", form.mail_to);
  text("smtp_server", form.smtp_server);
  text("smtp_originator", form.smtp_originator);
  flag("login", form.login);
  text("username", form.username);
  flag("base64", form.base64);
  flag("send_mail", form.send_mail);
  if (const auto it = input.find("password"); it != input.end()) {
    if (!it->is_string()) {
      return std::nullopt;
    }
    form.password = it->get<std::string>();
  }
  if (!valid) {
    return std::nullopt;
  }
  return form;
}

// Works on a copy: flags become 1 or 0, and SMTPPassword stays as passed in unless the form
// carried one.
app::SMailSettings Apply(const SAlarmForm& form, app::SMailSettings settings) {
  settings.MailTo = form.mail_to;
  settings.SMTPServer = form.smtp_server;
  settings.SMTPOriginator = form.smtp_originator;
  settings.MailLogon = form.login ? 1 : 0;
  settings.SMTPUser = form.username;
  if (form.password) {
    settings.SMTPPassword = *form.password;
  }
  settings.Base64 = form.base64 ? 1 : 0;
  settings.SendMail = form.send_mail ? 1 : 0;
  return settings;
}

// Both Save and Test answer a malformed form with this.
json BadInput() { return json{{"error", "The alarm settings are not complete."}}; }

}  // namespace

CDlgAlarmSettings::CDlgAlarmSettings(DialogServices& services) : services_(services) {}

void CDlgAlarmSettings::attach(DialogHost& host) {
  host.read("alarm/settings", [this](const json&) { return Read(); });
  host.change("alarm/save", [this](const json& input) { return Save(input); });
  host.change("alarm/test", [this](const json& input) { return Test(input); });
  // "alarm/test" is registered twice: as a change it starts a test, and as a read it polls the
  // outcome.
  host.read("alarm/test", [this](const json& input) { return TestOutcome(input); });
}

// can_send tells the page whether the host supplied send_test_mail.
json CDlgAlarmSettings::Read() const {
  const app::SSettings& s = services_.settings;
  return json{{"mail_to", s.MailTo},
              {"smtp_server", s.SMTPServer},
              {"smtp_originator", s.SMTPOriginator},
              {"login", s.MailLogon != 0},
              {"username", s.SMTPUser},
              {"password_set", !s.SMTPPassword.empty()},
              {"base64", s.Base64 != 0},
              {"send_mail", s.SendMail != 0},
              {"can_send", static_cast<bool>(services_.send_test_mail)}};
}

json CDlgAlarmSettings::Save(const json& input) {
  const std::optional<SAlarmForm> form = ReadForm(input);
  if (!form) {
    return BadInput();
  }
  app::SSettings& s = services_.settings;
  const app::SMailSettings before = app::SMailSettings::From(s);
  const app::SMailSettings after = Apply(*form, before);
  // Field-by-field comparison, so an unchanged form writes nothing, notifies nobody and answers
  // changed false.
  const bool changed = before.MailTo != after.MailTo || before.SMTPServer != after.SMTPServer ||
                       before.SMTPOriginator != after.SMTPOriginator ||
                       before.MailLogon != after.MailLogon || before.SMTPUser != after.SMTPUser ||
                       before.SMTPPassword != after.SMTPPassword || before.Base64 != after.Base64 ||
                       before.SendMail != after.SendMail;
  if (!changed) {
    return json{{"changed", false}};
  }
  s.MailTo = after.MailTo;
  s.SMTPServer = after.SMTPServer;
  s.SMTPOriginator = after.SMTPOriginator;
  s.MailLogon = after.MailLogon;
  s.SMTPUser = after.SMTPUser;
  s.SMTPPassword = after.SMTPPassword;
  s.Base64 = after.Base64;
  s.SendMail = after.SendMail;
  {
    // The inner block ends the batch before mail_settings_changed is called.
    SettingsStore::Batch batch(services_.store);
    const std::string_view section = app::kSettingsSection;
    services_.store.setString(section, "MailTo", s.MailTo);
    services_.store.setString(section, "SMTPServer", s.SMTPServer);
    services_.store.setString(section, "SMTPOriginator", s.SMTPOriginator);
    services_.store.setInt(section, "MailLogon", s.MailLogon);
    services_.store.setString(section, "SMTPUser", s.SMTPUser);
    services_.store.setString(section, "SMTPPassword", s.SMTPPassword);
    services_.store.setInt(section, "Base64", s.Base64);
    services_.store.setInt(section, "SendMail", s.SendMail);
  }
  if (services_.mail_settings_changed) {
    services_.mail_settings_changed();
  }
  return json{{"changed", true}};
}

json CDlgAlarmSettings::Test(const json& input) {
  const std::optional<SAlarmForm> form = ReadForm(input);
  if (!form) {
    return BadInput();
  }
  if (!services_.send_test_mail) {
    return json{{"error", "This server sends no mail."}};
  }
  // The form is applied over the record's current values, and the record itself is left untouched.
  const app::SMailSettings settings = Apply(*form, app::SMailSettings::From(services_.settings));
  if (app::SplitRecipients(settings.MailTo).empty()) {
    return json{{"error", "Enter a recipient in \"To:\" first."}};
  }
  // The id comes from the dialog's own counter and is handed back to the page for polling.
  const std::uint64_t id = next_test_++;
  {
    std::lock_guard lock(tests_->mutex);
    // The entry is created before sending so the callback can find it. If later tests have pushed
    // it out of the table, the callback returns without writing.
    tests_->outcomes[id] = {};
    while (tests_->outcomes.size() > kKeptTestOutcomes) {
      tests_->outcomes.erase(tests_->outcomes.begin());
    }
  }
  services_.send_test_mail(
      app::MakeAlarmRecord("Test mail", "Callvane", "web administration", 0.0, 0,
                           static_cast<std::int64_t>(std::time(nullptr))),
      settings, [tests = tests_, id, to = settings.MailTo](const app::SMailOutcome& outcome) {
        std::lock_guard lock(tests->mutex);
        const auto it = tests->outcomes.find(id);
        if (it == tests->outcomes.end()) {
          return;
        }
        it->second.done = true;
        it->second.sent = outcome.sent;
        it->second.text = outcome.sent ? "Test mail sent to " + to + "."
                                       : "The test mail to " + to + " failed at " + outcome.step +
                                             ": " + outcome.reply;
      });
  return json{{"test", id}};
}

// The id arrives as a string parsed by stoull, so "7" gives 7 and "7x" also gives 7. A missing or
// unparsable id falls back to 0 and is then looked up like any other.
json CDlgAlarmSettings::TestOutcome(const json& input) const {
  std::uint64_t id = 0;
  if (const auto it = input.find("id"); it != input.end() && it->is_string()) {
    try {
      id = std::stoull(it->get<std::string>());
    } catch (const std::exception&) {
      id = 0;
    }
  }
  // The lock is taken because the send callback writes these fields from a mail worker thread.
  std::lock_guard lock(tests_->mutex);
  const auto it = tests_->outcomes.find(id);
  if (it == tests_->outcomes.end()) {
    return json{{"error", "No such test mail."}};
  }
  return json{{"done", it->second.done}, {"sent", it->second.sent}, {"text", it->second.text}};
}

}  // namespace cv::ui
