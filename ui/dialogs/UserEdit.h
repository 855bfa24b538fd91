#pragma once

// The checks of the edit dialog "User" on OK. The same dialog edits an address and its
// RADIUS secret, where a blank secret is allowed (RADIUS is optional for an address).

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cv::ui {

enum class UserEditMode { User, Secret };

// The refusal (message box text and field) for the typed password and repeat, or nothing.
std::optional<nlohmann::json> CheckUserEdit(UserEditMode mode, std::string_view password,
                                            std::string_view repeat);

}  // namespace cv::ui
