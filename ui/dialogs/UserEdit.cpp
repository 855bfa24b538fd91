/*
 * Checks the typed password and repeat on OK; the first failing check gives the refusal.
 */
#include "ui/dialogs/UserEdit.h"

#include "ui/dialogs/DialogForm.h"

namespace cv::ui {

std::optional<nlohmann::json> CheckUserEdit(UserEditMode mode, std::string_view password,
                                            std::string_view repeat) {
  if (mode == UserEditMode::User) {
    // Only User mode needs both fields filled; in Secret mode two blank fields pass.
    if (password.empty()) {
      return Refused("Please enter password", "password");
    }
    if (repeat.empty()) {
      return Refused("Please repeat password", "repeat");
    }
  }
  if (password != repeat) {
    return Refused("The password does not match the password repeat.\nPlease retry.", "password");
  }
  return std::nullopt;
}

}  // namespace cv::ui
