#pragma once

// The names that selectors and translations may use for columns of the gateway system's
// database ("sim.lain" -> "carriers.lain"), and the tables whose row of the chosen SIM a
// translation may read.

#include <optional>
#include <string_view>

namespace cv::rules {

// The column a selector name stands for, or nothing when it is no selector name.
std::optional<std::string_view> SelectorColumn(std::string_view name);

// The key column of a table of the chosen SIM's row ("ctrls" -> "ctrlid"), or nothing.
std::optional<std::string_view> SimTableKey(std::string_view table);

}  // namespace cv::rules
