#pragma once

#include "platform/SettingsDocument.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv {

// The per-user settings store: sections of integer, string and 8-byte binary values in one
// text file (format: SettingsDocument). Every change is written at once (unless a Batch is
// open) by writing a temporary file in the same folder, syncing it and renaming it over the
// old one, with mode 0600 because the file holds passwords. One mutex makes the store safe
// to use from several threads. A failed write is not an error for the caller: the value
// stays in force in memory and the set call returns false.
class SettingsStore {
 public:
  // An empty store that lives in memory only (tests, tools).
  SettingsStore();
  // Reads the file; a missing file is an empty store. A file that exists but cannot be read
  // is never overwritten: the store then lives in memory and loadError() says why.
  explicit SettingsStore(std::filesystem::path file);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The settings file: the --config option if given, else $CALLVANE_CONFIG, else
  // $XDG_CONFIG_HOME/KARVO/Callvane.ini, else ~/.config/KARVO/Callvane.ini. The folder of
  // the file is created (mode 0700) when missing.
  static std::filesystem::path ResolvePath(std::optional<std::string_view> config_option);
  // The value of "--config PATH" or "--config=PATH" among the program arguments.
  static std::optional<std::string_view> ConfigOption(std::span<char* const> arguments);

  const std::filesystem::path& file() const { return file_; }
  const std::string& loadError() const { return load_error_; }

  // A value of another kind (or a binary value of another length than 8) reads as missing.
  std::optional<std::int32_t> getInt(std::string_view section, std::string_view key) const;
  std::optional<std::string> getString(std::string_view section, std::string_view key) const;
  std::optional<SettingsBinary> getBinary(std::string_view section, std::string_view key) const;
  std::int32_t getInt(std::string_view section, std::string_view key, std::int32_t fallback) const {
    return getInt(section, key).value_or(fallback);
  }
  bool contains(std::string_view section, std::string_view key) const;

  // Return false when the value could not be written to the file (or the name is not
  // valid, in which case nothing changes).
  bool setInt(std::string_view section, std::string_view key, std::int32_t value);
  bool setString(std::string_view section, std::string_view key, std::string_view value);
  bool setBinary(std::string_view section, std::string_view key, const SettingsBinary& value);
  // Raw value of any kind (tests of damaged stores, tools).
  bool setValue(std::string_view section, std::string_view key, SettingsValue value);
  bool remove(std::string_view section, std::string_view key);

  // Defers the file writes of all threads while it lives and writes once at its end, for
  // code that sets many values in a row (loading the settings on a fresh store).
  class Batch {
   public:
    explicit Batch(SettingsStore& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    SettingsStore& store_;
  };

  // Writes the file now if changes are pending; false when that failed.
  bool flush();

  // The text the file would hold (tests and diagnostics).
  std::string text() const;

  // Encodings of the two kinds of 8-byte values (memory order, little-endian machines).
  static SettingsBinary FromTime(std::int64_t seconds_since_1970);
  static SettingsBinary FromDouble(double value);
  static std::int64_t ToTime(const SettingsBinary& value);
  static double ToDouble(const SettingsBinary& value);

 private:
  bool changed();    // with mutex_ held
  bool writeFile();  // with mutex_ held

  mutable std::mutex mutex_;
  std::filesystem::path file_;  // empty: memory only
  std::string load_error_;
  bool writable_ = true;
  bool dirty_ = false;
  int batch_depth_ = 0;
  SettingsDocument document_;
};

}  // namespace cv
