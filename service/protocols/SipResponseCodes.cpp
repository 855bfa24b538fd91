/*
 * Maps reject reason numbers to configurable SIP status codes. kEntries fixes each reason's
 * settings name and default code in build order, and codes_ holds the current code at the same
 * index. IndexOf finds a reason by linear search, and code falls back to the Unknown entry for
 * reasons without one. load reads every value within one store batch before it takes the mutex,
 * and setCode changes memory under the mutex and saves afterwards, so the lock is never held
 * across a store call.
 */
#include "service/protocols/SipResponseCodes.h"

#include "app/Settings.h"

#include <optional>

namespace cv::protocols {
namespace {

struct EntryDefinition {
  int reason;
  std::string_view name;
  std::int32_t default_code;
};

// Build order; the dialog lists the entries this way.
constexpr std::array<EntryDefinition, SipResponseCodes::kEntryCount> kEntries = {{
    {16, "Unknown", 500},
    {14, "Redirect", 302},
    {15, "OK", 200},
    {13, "Unauthorized", 401},
    {2, "WrongUserPassword", 403},
    {3, "UnknownCarrier", 404},
    {4, "NoFreeChannel", 503},
    {5, "NotImplemented", 501},
    {6, "UnknownImnpCode", 404},
    {7, "LostImnpConnection", 500},
    {8, "DatabaseError", 500},
    {9, "UnknownCustomerPrefix", 404},
    {10, "UnknownRequest", 405},
    {11, "RejectSourceIp", 403},
    {12, "LoopDetected", 482},
    {17, "BadRequest", 400},
    {18, "NotFound", 404},
    {19, "TemporarilyUnavailable", 480},
}};

constexpr std::optional<std::size_t> IndexOf(int reason) {
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    if (kEntries[i].reason == reason) {
      return i;
    }
  }
  return std::nullopt;
}

// Resolved at compile time: the index of the Unknown entry, 0 in this table.
constexpr std::size_t kFallbackIndex = *IndexOf(SipResponseCodes::kFallbackReason);

}  // namespace

SipResponseCodes::SipResponseCodes() {
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    codes_[i] = kEntries[i].default_code;
  }
}

void SipResponseCodes::load(SettingsStore& store) {
  // Every value is read before the lock is taken, and the table is then replaced in one
  // assignment, so code never sees a half-loaded table.
  std::array<std::int32_t, kEntryCount> loaded;
  {
    // One file write for all the defaults of a fresh store.
    SettingsStore::Batch batch(store);
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
      loaded[i] = app::LoadSipResponseCode(store, kEntries[i].name, kEntries[i].default_code);
    }
  }
  std::lock_guard lock(mutex_);
  codes_ = loaded;
}

std::int32_t SipResponseCodes::code(int reason) const {
  // kEntries is constant, so the index is found before the lock is taken; only codes_ needs it.
  const std::size_t index = IndexOf(reason).value_or(kFallbackIndex);
  std::lock_guard lock(mutex_);
  return codes_[index];
}

bool SipResponseCodes::setCode(int reason, std::int32_t code, SettingsStore& store) {
  const std::optional<std::size_t> index = IndexOf(reason);
  if (!index) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    codes_[*index] = code;
  }
  // The save runs outside the lock. A failed save still leaves the new code in force.
  return app::SaveSipResponseCode(store, kEntries[*index].name, code);
}

std::vector<SipResponseCode> SipResponseCodes::entries() const {
  std::vector<SipResponseCode> result;
  result.reserve(kEntries.size());
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    // The names are views into the constant table, so the copies stay valid for the program's
    // life.
    result.push_back({kEntries[i].reason, kEntries[i].name, codes_[i], kEntries[i].default_code});
  }
  return result;
}

}  // namespace cv::protocols
