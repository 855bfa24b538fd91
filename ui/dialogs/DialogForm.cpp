/*
 * Turns a dialog's JSON form into typed values: text, flags, secrets that honour the mask,
 * selected ids and range-checked numbers. It also builds the refusal answer and does the settings
 * write that dialogs call after changing a switch.
 */
#include "ui/dialogs/DialogForm.h"

#include <cerrno>
#include <charconv>
#include <cmath>

namespace cv::ui {

namespace {

// Only spaces and tabs count as blanks; an all-blank text becomes empty.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string FormText(const nlohmann::json& form, const char* name) {
  if (!form.is_object()) {
    return {};
  }
  const auto it = form.find(name);
  if (it == form.end()) {
    return {};
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  // A number or flag becomes its JSON text, so 5 gives "5" and true gives "true"; null, arrays and
  // objects give an empty text.
  if (it->is_number() || it->is_boolean()) {
    return it->dump();
  }
  return {};
}

bool FormFlag(const nlohmann::json& form, const char* name) {
  if (!form.is_object()) {
    return false;
  }
  const auto it = form.find(name);
  if (it == form.end()) {
    return false;
  }
  if (it->is_boolean()) {
    return it->get<bool>();
  }
  if (it->is_number_integer()) {
    return it->get<std::int64_t>() != 0;
  }
  // Any other value falls back to its text, so only "1" and "true" count; "yes" or 1.0 gives
  // false.
  const std::string text = FormText(form, name);
  return text == "1" || text == "true";
}

std::string FormSecret(const nlohmann::json& form, const char* name, const std::string& stored) {
  std::string text = FormText(form, name);
  return text == kSecretMask ? stored : text;
}

std::vector<std::uint32_t> FormIds(const nlohmann::json& form) {
  std::vector<std::uint32_t> ids;
  if (form.is_object() && form.contains("ids") && form["ids"].is_array()) {
    for (const nlohmann::json& id : form["ids"]) {
      // Negative, fractional, text or over-large entries are skipped, not refused.
      if (id.is_number_unsigned() && id.get<std::uint64_t>() <= UINT32_MAX) {
        ids.push_back(static_cast<std::uint32_t>(id.get<std::uint64_t>()));
      }
    }
  }
  return ids;
}

std::optional<std::int64_t> ParseWhole(std::string_view text, std::int64_t low, std::int64_t high) {
  text = Trim(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume the whole trimmed text, so "12abc" and "+5" fail, as does any value
  // outside [low, high].
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ParseReal(std::string_view text, double low, double high) {
  text = Trim(text);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // isfinite rejects "inf" and "nan", which from_chars would otherwise accept.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

nlohmann::json Refused(std::string text, std::string field) {
  return {{"refused", std::move(text)}, {"field", std::move(field)}};
}

void SettingsChanged(DialogServices& services) {
  // With no settings_changed callback, the record is only saved to the store.
  if (services.settings_changed) {
    services.settings_changed();
  } else {
    app::SaveSettings(services.settings, services.store);
  }
}

}  // namespace cv::ui
