#pragma once

// Reading a dialog call's input: the page sends texts (query parameters) or JSON values.
// Numbers are checked against their range before any statement sees them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::ui {

// The field as text ("" when it is missing; numbers and flags are written out).
std::string InputText(const nlohmann::json& input, const char* name);

// A whole number in [min, max], given as a JSON number or as its decimal text; nullopt
// when it is missing, no whole number or out of range.
std::optional<std::int64_t> InputNumber(const nlohmann::json& input, const char* name,
                                        std::int64_t min, std::int64_t max);

// A flag: true, 1 or "1".
bool InputFlag(const nlohmann::json& input, const char* name);

// The ids of the selected rows ("ids": [3, 7]); nullopt when one is no id.
std::optional<std::vector<std::uint32_t>> InputIds(const nlohmann::json& input,
                                                   const char* name = "ids");

// {"error": "<label> must be a whole number from <min> to <max>."}
nlohmann::json RangeError(const char* label, std::int64_t min, std::int64_t max);

}  // namespace cv::ui
