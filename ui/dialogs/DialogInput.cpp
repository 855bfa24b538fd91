/*
 * Reads named values from a request's JSON input, with rules stricter than the form helpers:
 * numbers must be integers within a given range, and ids must all be valid. RangeError builds the
 * message for a number out of range.
 */
#include "ui/dialogs/DialogInput.h"

#include <charconv>

namespace cv::ui {

using nlohmann::json;

std::string InputText(const json& input, const char* name) {
  const auto found = input.find(name);
  // A missing or null value gives empty text; any other non-string gives its JSON text.
  if (found == input.end() || found->is_null()) {
    return {};
  }
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::optional<std::int64_t> InputNumber(const json& input, const char* name, std::int64_t min,
                                        std::int64_t max) {
  const auto found = input.find(name);
  if (found == input.end()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  if (found->is_number_integer()) {
    value = found->get<std::int64_t>();
  } else if (found->is_string()) {
    std::string text = found->get<std::string>();
    // Only spaces are trimmed here, not tabs; an all-space string gives nothing.
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
      return std::nullopt;
    }
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

bool InputFlag(const json& input, const char* name) {
  const auto found = input.find(name);
  if (found == input.end()) {
    return false;
  }
  if (found->is_boolean()) {
    return found->get<bool>();
  }
  // A non-boolean is true only when it reads as the number 1, so "1" and 1 count but "true" does
  // not.
  return InputNumber(input, name, 1, 1).has_value();
}

std::optional<std::vector<std::uint32_t>> InputIds(const json& input, const char* name) {
  const auto found = input.find(name);
  if (found == input.end() || !found->is_array()) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> ids;
  for (const json& id : *found) {
    // One bad entry rejects the whole list, unlike FormIds, which skips it.
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
        id.get<std::int64_t>() > UINT32_MAX) {
      return std::nullopt;
    }
    ids.push_back(static_cast<std::uint32_t>(id.get<std::int64_t>()));
  }
  return ids;
}

json RangeError(const char* label, std::int64_t min, std::int64_t max) {
  // For example, ("Port", 1, 65535) gives "Port must be a whole number from 1 to 65535."
  return {{"error", std::string(label) + " must be a whole number from " + std::to_string(min) +
                        " to " + std::to_string(max) + "."}};
}

}  // namespace cv::ui
