#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv {

// An 8-byte binary value: a 64-bit time or an IEEE 754 double, in memory order.
using SettingsBinary = std::array<std::uint8_t, 8>;

// One stored value: a 32-bit integer, a string, or raw bytes (8 in every valid binary
// value; other lengths are kept but read as missing).
using SettingsValue = std::variant<std::int32_t, std::string, std::vector<std::uint8_t>>;

// The text form of the settings file, free of I/O:
//
//   [Settings]
//   RadiusAuthenticationPort = 1812
//   DefaultSecret = "mivok"
//   StartTime = hex:8e1a5f6700000000
//
// Integers are signed decimal (values up to 4294967295 are accepted and wrap to 32 bits,
// as an unsigned 32-bit value stored by another tool would); strings are in double quotes
// with \\, \" and \n escapes; binary values are "hex:" and two hex digits per byte. Section
// and key names are matched without regard to ASCII case and keep their spelling.
//
// Damaged input never fails: every line that is not a section header or a well-formed
// "Key = value" line inside a section (comments, blank lines, bad values, a key repeated in
// its section) is kept as an opaque line and written back unchanged, so an operator's
// typo is not lost and its key reads as missing. A repeated section header is merged into
// the first section of that name.
class SettingsDocument {
 public:
  static SettingsDocument Parse(std::string_view text);
  std::string format() const;

  const SettingsValue* find(std::string_view section, std::string_view key) const;

  // Sets a value, appending the key (and the section) when new. Returns false, changing
  // nothing, for a name the format cannot hold.
  bool set(std::string_view section, std::string_view key, SettingsValue value);
  bool remove(std::string_view section, std::string_view key);

  static bool IsValidSectionName(std::string_view name);
  static bool IsValidKeyName(std::string_view name);

 private:
  struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct Line {
    std::string key;   // empty: an opaque line
    std::string text;  // the opaque line as read
    SettingsValue value;
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
    std::map<std::string, std::size_t, CaseLess> keys;  // key -> index in lines
  };

  Section& sectionFor(std::string_view name);
  static void appendOpaque(std::vector<Line>& lines, std::string_view text);

  std::vector<Line> preamble_;  // opaque lines before the first section
  std::vector<Section> sections_;
  std::map<std::string, std::size_t, CaseLess> section_index_;
};

}  // namespace cv
