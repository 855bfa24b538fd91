#pragma once

// Reading the values of a dialog's form (texts as the page sends them) and the answers that
// refuse one: a refusal names the message box text and the field that gets the focus.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

// What a page shows instead of a stored secret. A secret field that still holds it when the
// form comes back was left untouched: the stored value stays.
inline constexpr std::string_view kSecretMask = "********";

// The field's text ("" when missing; numbers are given as their text).
std::string FormText(const nlohmann::json& form, const char* name);
// The field's flag (true, 1, "1" or "true").
bool FormFlag(const nlohmann::json& form, const char* name);
// A secret field: the stored value while the field shows the mask, else the typed text.
std::string FormSecret(const nlohmann::json& form, const char* name, const std::string& stored);

// The ids of the selected rows ({"ids": [3, 7]}); other entries are left out.
std::vector<std::uint32_t> FormIds(const nlohmann::json& form);

// A whole decimal number (blanks around allowed) within [low, high], else nothing.
std::optional<std::int64_t> ParseWhole(std::string_view text, std::int64_t low, std::int64_t high);
// A decimal number (blanks around allowed) within [low, high], else nothing.
std::optional<double> ParseReal(std::string_view text, double low, double high);

// The answer that keeps the dialog open: {"refused": text, "field": field}.
nlohmann::json Refused(std::string text, std::string field);

// The record changed: write it (and copy it to the running threads where the program can).
void SettingsChanged(DialogServices& services);

}  // namespace cv::ui
