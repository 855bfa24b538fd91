#pragma once

// The administrator password of the web administration. There is no built-in password:
// `callvane --set-admin-password` reads it from standard input and stores only a salted
// PBKDF2-HMAC-SHA256 hash in the settings ("WebAdminPasswordHash" in section "Settings").

#include <iosfwd>
#include <string>
#include <string_view>

namespace cv {
class SettingsStore;
}

namespace cv::ui {

inline constexpr std::string_view kAdminPasswordKey = "WebAdminPasswordHash";
inline constexpr int kPasswordIterations = 200000;

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" with a fresh random salt.
std::string HashAdminPassword(std::string_view password, int iterations = kPasswordIterations);
// Constant-time comparison against a stored hash; false for anything malformed.
bool VerifyAdminPassword(std::string_view password, std::string_view stored);

bool AdminPasswordIsSet(const SettingsStore& store);

// Reads the first line of input (a trailing "\r" removed), refuses an empty one, and
// stores its hash. Returns the process exit code (0 stored, 1 refused or not written) and
// says what happened on out.
int SetAdminPasswordFromInput(std::istream& input, SettingsStore& store, std::ostream& out);

}  // namespace cv::ui
