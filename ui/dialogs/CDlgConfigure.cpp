/*
 * Reads and writes the configure form through two field tables that map form names to members of
 * the dialog values: eight text fields, two of them secret, and five ports. The read shows a
 * non-empty secret only as kSecretMask. The change starts from the stored values and passes each
 * stored secret to FormSecret. It then checks every port and hands the values to
 * ApplyConfigDialog.
 */
#include "ui/dialogs/CDlgConfigure.h"

#include <array>

#include <nlohmann/json.hpp>

#include "ui/dialogs/DialogForm.h"

namespace cv::ui {

using nlohmann::json;

namespace {

using Values = app::SConfigDialogValues;

struct STextField {
  const char* name;
  std::string Values::*member;
  bool secret;
};
constexpr std::array<STextField, 8> kTexts = {{
    {"RedeZidadorDBName", &Values::RedeZidadorDBName, false},
    {"RedeZidadorDBUser", &Values::RedeZidadorDBUser, false},
    {"RedeZidadorDBPassword", &Values::RedeZidadorDBPassword, true},
    {"RedeZidadorDBHost", &Values::RedeZidadorDBHost, false},
    {"OstraDBName", &Values::OstraDBName, false},
    {"OstraDBUser", &Values::OstraDBUser, false},
    {"OstraDBPassword", &Values::OstraDBPassword, true},
    {"OstraDBHost", &Values::OstraDBHost, false},
}};

// In the order the dialog checks them.
constexpr std::array<std::pair<const char*, std::int32_t Values::*>, 5> kPorts = {{
    {"RedeZidadorDBPort", &Values::RedeZidadorDBPort},
    {"RadiusAuthenticationPort", &Values::RadiusAuthenticationPort},
    {"RadiusAccountingPort", &Values::RadiusAccountingPort},
    {"SipUdpPort", &Values::SipUdpPort},
    {"OstraDBPort", &Values::OstraDBPort},
}};

}  // namespace

void CDlgConfigure::attach(DialogHost& host) {
  DialogServices& s = services_;
  host.read("configure", [&s](const json&) {
    const Values values = app::ConfigDialogValues(s.settings);
    json answer = json::object();
    for (const STextField& field : kTexts) {
      const std::string& text = values.*field.member;
      // An empty secret is sent as empty rather than masked, so unset and set passwords look
      // different on the page.
      answer[field.name] = field.secret && !text.empty() ? std::string(kSecretMask) : text;
    }
    for (const auto& [name, member] : kPorts) {
      answer[name] = values.*member;
    }
    return answer;
  });

  host.change("configure", [&s](const json& form) {
    Values values = app::ConfigDialogValues(s.settings);
    for (const STextField& field : kTexts) {
      std::string& value = values.*field.member;
      value = field.secret ? FormSecret(form, field.name, value) : FormText(form, field.name);
    }
    for (const auto& [name, member] : kPorts) {
      // The first port outside 1..65535, in kPorts order, is refused with its field name. Nothing
      // has been applied yet, so the text fields read so far are dropped too.
      const auto port = ParseWhole(FormText(form, name), 1, 65535);
      if (!port) {
        return Refused("Please enter a port number between 1 and 65535.", name);
      }
      values.*member = static_cast<std::int32_t>(*port);
    }
    const auto message = app::ApplyConfigDialog(s.settings, s.store, values);
    // A message from ApplyConfigDialog reaches the page as {"message"}; without one the answer is
    // an empty object.
    return message ? json{{"message", *message}} : json::object();
  });
}

}  // namespace cv::ui
