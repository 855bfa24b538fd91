#pragma once

#include "platform/SettingsStore.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace cv::protocols {

// One entry of the SIP response code table as the configuration dialog shows it.
struct SipResponseCode {
  int reason = 0;         // reject reason number
  std::string_view name;  // also the value name in the settings store
  std::int32_t code = 0;  // current status code
  std::int32_t default_code = 0;
};

// The status code that answers each reject reason over SIP. The main frame owns the table,
// the routing thread looks codes up and the configuration dialog changes them, so the
// codes are guarded by a mutex that is never held while calling out (the settings store has
// its own lock).
class SipResponseCodes {
 public:
  // The entry that answers every reason without one of its own (`Unknown`).
  static constexpr int kFallbackReason = 16;
  static constexpr std::size_t kEntryCount = 18;

  // Built with the default codes.
  SipResponseCodes();
  SipResponseCodes(const SipResponseCodes&) = delete;
  SipResponseCodes& operator=(const SipResponseCodes&) = delete;

  // Reads every entry from section "Settings\SipResponseCodes" (value name = entry name).
  // A missing value or -1 takes the default code, which is written back.
  void load(SettingsStore& store);

  // The code of the reason's entry, else that of the fallback entry.
  std::int32_t code(int reason) const;

  // Changes the code of the reason's entry and stores it at once. False when the reason has
  // no entry (nothing changes) or the store could not write its file (the new code is in
  // force all the same).
  bool setCode(int reason, std::int32_t code, SettingsStore& store);

  // A copy of all entries in the order they are built.
  std::vector<SipResponseCode> entries() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::int32_t, kEntryCount> codes_;  // in build order
};

}  // namespace cv::protocols
