/*
 * Parses settings text into a preamble of opaque lines and an ordered list of sections. Each
 * section holds its lines and a case-insensitive map from key to line index, and format turns the
 * model back into text. Values are parsed once and written in a canonical form, so "Key=5" comes
 * back as "Key = 5", while opaque lines keep their text. set and remove shift the stored indexes
 * so each map entry still points at its own line, and a pointer from find is valid only until the
 * next change.
 */
#include "platform/SettingsDocument.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace cv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

std::optional<SettingsValue> ParseInteger(std::string_view text) {
  // from_chars takes no plus sign, so it is stripped here, and "+-5" is refused rather than read
  // as minus five.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  // The range runs from the int32 minimum up to the uint32 maximum; larger values wrap through
  // uint32, so 4294967295 reads as -1 and 3000000000 as -1294967296.
  if (number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return SettingsValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(number)));
}

std::optional<SettingsValue> ParseString(std::string_view text) {
  // text starts with the opening quote and has no trailing blanks.
  std::string value;
  std::size_t i = 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      break;
    }
    if (c != '\\') {
      value.push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape and fails the value.
    if (++i == text.size()) {
      return std::nullopt;
    }
    switch (text[i]) {
      case '\\':
        value.push_back('\\');
        break;
      case '"':
        value.push_back('"');
        break;
      case 'n':
        value.push_back('\n');
        break;
      default:
        return std::nullopt;
    }
  }
  // After the break, i sits on the closing quote, which must be the last character: for "ab" in
  // quotes, the size is 4 and i is 3.
  if (i + 1 != text.size()) {
    return std::nullopt;  // no closing quote, or text after it
  }
  return SettingsValue(std::move(value));
}

std::optional<SettingsValue> ParseBinary(std::string_view digits) {
  // Two digits per byte, in either case: "0aFF" gives the bytes 10 and 255, and "hex:" alone gives
  // zero bytes, which the store reads as missing.
  if (digits.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = HexDigit(digits[i]);
    const int low = HexDigit(digits[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return SettingsValue(std::move(bytes));
}

std::optional<SettingsValue> ParseValue(std::string_view text) {
  if (text.starts_with('"')) {
    return ParseString(text);
  }
  if (text.starts_with("hex:")) {
    return ParseBinary(text.substr(4));
  }
  return ParseInteger(text);
}

// Writes the forms ParseValue reads back; integers come out signed, so an input of 4294967295 is
// written as -1.
void FormatValue(const SettingsValue& value, std::string& out) {
  if (const auto* number = std::get_if<std::int32_t>(&value)) {
    out += std::to_string(*number);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    out.push_back('"');
    for (const char c : *text) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          out.push_back(c);
      }
    }
    out.push_back('"');
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "hex:";
    for (const auto byte : std::get<std::vector<std::uint8_t>>(value)) {
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
}

// A line break would split the written line, and blanks at either end would be trimmed away by the
// next Parse.
bool HasLineBreakOrBlankEnds(std::string_view name) {
  return name.empty() || name.find_first_of("\r\n") != std::string_view::npos ||
         IsBlank(name.front()) || IsBlank(name.back());
}

}  // namespace

bool SettingsDocument::CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

bool SettingsDocument::IsValidSectionName(std::string_view name) {
  return !HasLineBreakOrBlankEnds(name) && name.find_first_of("[]") == std::string_view::npos;
}

bool SettingsDocument::IsValidKeyName(std::string_view name) {
  // An equals sign would end the key early on reading, and a leading bracket, hash or semicolon
  // would read as a header or comment.
  return !HasLineBreakOrBlankEnds(name) && name.find('=') == std::string_view::npos &&
         name.front() != '[' && name.front() != '#' && name.front() != ';';
}

void SettingsDocument::appendOpaque(std::vector<Line>& lines, std::string_view text) {
  // Dropping trailing carriage returns turns CRLF lines into plain LF lines when they are written
  // back.
  while (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  lines.push_back(Line{{}, std::string(text), {}});
}

SettingsDocument SettingsDocument::Parse(std::string_view text) {
  SettingsDocument document;
  Section* current = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    const std::string_view line = Trim(raw);
    // Chosen before the header check, so opaque lines land in the section they appear in, or in
    // the preamble before any header.
    std::vector<Line>& lines = current != nullptr ? current->lines : document.preamble_;
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      appendOpaque(lines, raw);
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      // A header with an empty or blank name, such as "[ ]", is kept as text and does not start a
      // section.
      if (name.empty()) {
        appendOpaque(lines, raw);
      } else {
        // A repeated name returns the earlier section, so its later lines are appended there and
        // the second header is not written back.
        current = &document.sectionFor(name);
      }
      continue;
    }
    const auto equals = line.find('=');
    const std::string_view key =
        equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
    std::optional<SettingsValue> value;
    // Lines before any section, lines without an equals sign, a repeated key in any case, and a
    // value that fails to parse all stay opaque.
    if (current != nullptr && !key.empty() && !current->keys.contains(key)) {
      value = ParseValue(Trim(line.substr(equals + 1)));
    }
    if (!value) {
      appendOpaque(lines, raw);
      continue;
    }
    current->keys.emplace(std::string(key), current->lines.size());
    current->lines.push_back(Line{std::string(key), {}, std::move(*value)});
  }
  return document;
}

std::string SettingsDocument::format() const {
  std::string out;
  auto write_lines = [&out](const std::vector<Line>& lines) {
    for (const auto& line : lines) {
      if (line.key.empty()) {
        out += line.text;
      } else {
        out += line.key;
        out += " = ";
        FormatValue(line.value, out);
      }
      out.push_back('\n');
    }
  };
  write_lines(preamble_);
  for (const auto& section : sections_) {
    out.push_back('[');
    out += section.name;
    out += "]\n";
    write_lines(section.lines);
  }
  return out;
}

SettingsDocument::Section& SettingsDocument::sectionFor(std::string_view name) {
  const auto found = section_index_.find(name);
  if (found != section_index_.end()) {
    return sections_[found->second];
  }
  section_index_.emplace(std::string(name), sections_.size());
  return sections_.emplace_back(Section{std::string(name), {}, {}});
}

const SettingsValue* SettingsDocument::find(std::string_view section, std::string_view key) const {
  const auto found_section = section_index_.find(section);
  if (found_section == section_index_.end()) {
    return nullptr;
  }
  const Section& s = sections_[found_section->second];
  const auto found_key = s.keys.find(key);
  return found_key == s.keys.end() ? nullptr : &s.lines[found_key->second].value;
}

bool SettingsDocument::set(std::string_view section, std::string_view key, SettingsValue value) {
  if (!IsValidSectionName(section) || !IsValidKeyName(key)) {
    return false;
  }
  // The blank line goes in only for a new section in a document that already has content; an empty
  // document starts with the header itself.
  if (!section_index_.contains(section) && !(sections_.empty() && preamble_.empty())) {
    // A blank line in front of a new section keeps the file readable.
    std::vector<Line>& before = sections_.empty() ? preamble_ : sections_.back().lines;
    if (before.empty() || !before.back().key.empty() || !Trim(before.back().text).empty()) {
      appendOpaque(before, "");
    }
  }
  Section& s = sectionFor(section);
  const auto found = s.keys.find(key);
  if (found != s.keys.end()) {
    s.lines[found->second].value = std::move(value);
    return true;
  }
  // New keys go after the section's last value, before its trailing blank lines.
  std::size_t position = s.lines.size();
  // With the lines A = 1, blank, blank, the key B is inserted at index 1, ahead of both blanks; a
  // trailing comment is not skipped, so new keys go after it.
  while (position > 0 && s.lines[position - 1].key.empty() &&
         Trim(s.lines[position - 1].text).empty()) {
    --position;
  }
  s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(position),
                 Line{std::string(key), {}, std::move(value)});
  // Lines from position on moved down by one; the new key enters the map only afterwards, so it is
  // not shifted.
  for (auto& [name, index] : s.keys) {
    if (index >= position) {
      ++index;
    }
  }
  s.keys.emplace(std::string(key), position);
  return true;
}

bool SettingsDocument::remove(std::string_view section, std::string_view key) {
  const auto found_section = section_index_.find(section);
  if (found_section == section_index_.end()) {
    return false;
  }
  Section& s = sections_[found_section->second];
  const auto found_key = s.keys.find(key);
  if (found_key == s.keys.end()) {
    return false;
  }
  const std::size_t position = found_key->second;
  s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(position));
  s.keys.erase(found_key);
  // Lines after the erased one moved up by one; the section itself stays, even when empty, and its
  // header is still written.
  for (auto& [name, index] : s.keys) {
    if (index > position) {
      --index;
    }
  }
  return true;
}

}  // namespace cv
