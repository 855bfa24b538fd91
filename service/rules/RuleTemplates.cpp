#include "service/rules/RuleTemplates.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "service/rules/SelectorNames.h"

namespace cv::rules {

namespace {

// A placeholder block: the shortest brace pair holding at least one character on one line.
struct Block {
  std::size_t begin;
  std::size_t end;  // one past the closing brace
};

std::optional<Block> FindBlock(std::string_view text) {
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
      const char ch = text[i];
      if (ch == '}' && i > open + 1) {
        return Block{open, i + 1};
      }
      if (ch == '\n' || ch == '\r') {
        break;
      }
    }
  }
  return std::nullopt;
}

bool IsBlankOrBrace(char ch) { return ch == ' ' || ch == '\t' || ch == '{' || ch == '}'; }

// The name inside a block, blanks and braces removed from both ends.
std::string_view PlaceholderName(std::string_view block) {
  while (!block.empty() && IsBlankOrBrace(block.front())) {
    block.remove_prefix(1);
  }
  while (!block.empty() && IsBlankOrBrace(block.back())) {
    block.remove_suffix(1);
  }
  return block;
}

std::optional<std::string_view> Subject(std::string_view name, const SRuleSubjects& subjects) {
  if (name == "dad") {
    return subjects.dad;
  }
  if (name == "oad") {
    return subjects.oad;
  }
  if (name == "ohost") {
    return subjects.ohost;
  }
  return std::nullopt;
}

// Capture group k (k >= 1) of "dad.k", "oad.k" or "ohost.k"; empty when there is no such
// group; nothing when the name is no such form.
std::optional<std::string_view> Group(std::string_view table, std::string_view column,
                                      const SRuleMatch& match) {
  const CaptureGroups* groups = nullptr;
  if (table == "dad") {
    groups = &match.dad;
  } else if (table == "oad") {
    groups = &match.oad;
  } else if (table == "ohost") {
    groups = &match.ohost;
  } else {
    return std::nullopt;
  }
  std::size_t k = 0;
  const char* end = column.data() + column.size();
  const auto parsed = std::from_chars(column.data(), end, k);
  if (column.empty() || parsed.ec != std::errc{} || parsed.ptr != end || k < 1) {
    return std::nullopt;
  }
  return k < groups->size() ? (*groups)[k] : std::string_view{};
}

// The value a selector placeholder inserts, or nothing for other names.
std::optional<std::string_view> SelectorValue(std::string_view name, const SRuleSubjects& subjects,
                                              const SRuleMatch& match) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    return Subject(name, subjects);
  }
  return Group(name.substr(0, dot), name.substr(dot + 1), match);
}

// A value that cannot end or change an SQL expression even without quotes.
bool IsPlainValue(std::string_view value) {
  for (const char ch : value) {
    const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                       (ch >= 'A' && ch <= 'Z') || ch == '+' || ch == '*' || ch == '#' ||
                       ch == '.' || ch == '-';
    if (!plain) {
      return false;
    }
  }
  return true;
}

// A value that may stand bare in SQL text: plain, and opening no comment ("#", "-- ") that
// would hide the rest of the statement, such as the customer condition.
bool IsBareSafe(std::string_view value) {
  return IsPlainValue(value) && value.find('#') == std::string_view::npos &&
         value.find("--") == std::string_view::npos;
}

const re2::RE2& NamePattern() {
  static const re2::RE2 pattern = [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return re2::RE2(R"(\w[a-z]*\.*[a-z]+\w)", options);
  }();
  return pattern;
}

// Appends `text` with every selector name replaced by its column. Returns the position in
// `out` just after the last replaced name (the start of the appended text when none).
std::size_t AppendWithColumns(std::string& out, std::string_view text) {
  std::size_t after_name = out.size();
  re2::StringPiece found;
  std::size_t pos = 0;
  while (pos < text.size() &&
         NamePattern().Match(text, pos, text.size(), re2::RE2::UNANCHORED, &found, 1)) {
    const std::size_t begin = static_cast<std::size_t>(found.data() - text.data());
    out.append(text.substr(pos, begin - pos));
    const std::string_view word(found.data(), found.size());
    if (const auto column = SelectorColumn(word)) {
      out.append(*column);
      after_name = out.size();
    } else {
      out.append(word);
    }
    pos = begin + word.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return after_name;
}

// Whether `sql` ends inside a quoted string literal ('...' or "..."), with MySQL's escapes
// (doubled quotes, backslashes) and comments taken into account.
bool EndsInsideLiteral(std::string_view sql) {
  char quote = 0;  // the quote of the open literal
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (quote != 0) {
      if (ch == '\\') {
        ++i;
      } else if (ch == quote) {
        if (i + 1 < sql.size() && sql[i + 1] == quote) {
          ++i;
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '#' ||
               (sql.substr(i, 2) == "--" &&
                (i + 2 >= sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' '))) {
      i = std::min(sql.find('\n', i), sql.size());
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 1;
    }
  }
  return quote != 0;
}

void DropTrailingQuotes(std::string& text) {
  while (!text.empty() && text.back() == '\'') {
    text.pop_back();
  }
}

}  // namespace

std::optional<std::string> SelectorToCondition(const CRoutingRule& rule,
                                               const SRuleSubjects& subjects,
                                               const SRuleMatch& match, const SqlEscape& escape,
                                               const app::Logger& log) {
  const bool auto_quotes = rule.AutoAddSelectorQuotes;
  std::string condition;
  std::string_view rest = rule.selector;
  // With automatic quotes: the condition ends with the closing quote of the literal that
  // holds the value, so text right after it without blanks still belongs to that value.
  bool value_pending = false;
  while (const auto block = FindBlock(rest)) {
    const std::string_view before = rest.substr(0, block->begin);
    const std::string_view name =
        PlaceholderName(rest.substr(block->begin, block->end - block->begin));
    rest.remove_prefix(block->end);

    if (auto_quotes && value_pending && IsPlainValue(before)) {
      // "{dad.1}-{dad.2}": one literal holds both values.
      condition.pop_back();
      condition.append(before);
    } else {
      const std::size_t after_name = AppendWithColumns(condition, before);
      if (auto_quotes) {
        const std::size_t equals = condition.find('=', after_name);
        if (equals != std::string::npos) {
          // "= '": the text the operator wrote between "=" and the block starts the value;
          // a quote of their own there is the one put in already.
          std::size_t start = condition.find_first_not_of(" \t", equals + 1);
          if (start == std::string::npos) {
            start = condition.size();
          }
          std::string value_start = condition.substr(start);
          const std::size_t unquoted = value_start.find_first_not_of('\'');
          value_start.erase(0, unquoted == std::string::npos ? value_start.size() : unquoted);
          condition.resize(equals + 1);
          condition.append(" '");
          condition.append(value_start);
        } else {
          DropTrailingQuotes(condition);
          condition.push_back('\'');
        }
      }
    }

    const std::optional<std::string_view> value = SelectorValue(name, subjects, match);
    if (value) {
      // Escaping protects a value only inside a string literal. Without automatic quotes
      // values are meant to stand bare; with them, operator text around the block may still
      // have left the value outside a literal.
      if (!IsBareSafe(*value) && (!auto_quotes || !EndsInsideLiteral(condition))) {
        log.logf("[ERR] %s Error: %s\n", "CRadiusSrvThread::DBGetRouteExValuesAndTranslate",
                 ("Script prio " + std::to_string(rule.priority) +
                  ": a placeholder value outside quotes is not plain")
                     .c_str());
        return std::nullopt;
      }
      condition.append(escape(*value));
    }
    if (auto_quotes) {
      condition.push_back('\'');
      value_pending = true;
      // The operator's own closing quote is the one just put in.
      if (!rest.empty() && rest.front() == '\'') {
        rest.remove_prefix(1);
      }
    }
  }
  condition.append(rest);
  return condition;
}

namespace {

// The name of a translation block with a selector name replaced by its column.
std::string_view TranslationName(std::string_view block) {
  const std::string_view name = PlaceholderName(block);
  if (const auto column = SelectorColumn(name)) {
    return *column;
  }
  return name;
}

std::string_view CaseFolded(std::string_view text, std::string& buffer) {
  buffer.assign(text);
  for (char& ch : buffer) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return buffer;
}

}  // namespace

std::vector<STableColumn> TableLookups(std::string_view text) {
  std::vector<STableColumn> lookups;
  while (const auto block = FindBlock(text)) {
    const std::string_view name =
        TranslationName(text.substr(block->begin, block->end - block->begin));
    text.remove_prefix(block->end);
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) {
      continue;
    }
    STableColumn lookup{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
    if (SimTableKey(lookup.table)) {
      lookups.push_back(std::move(lookup));
    }
  }
  return lookups;
}

std::string TranslateTemplate(std::string_view text, const STranslateValues& values) {
  static const SRuleMatch kNoMatch{};
  static const SimRowValues kNoRow{};
  const SRuleMatch& match = values.match != nullptr ? *values.match : kNoMatch;
  const SimRowValues& row = values.sim_row != nullptr ? *values.sim_row : kNoRow;
  std::string out;
  std::string folded;
  while (const auto block = FindBlock(text)) {
    out.append(text.substr(0, block->begin));
    const std::string_view name =
        TranslationName(text.substr(block->begin, block->end - block->begin));
    text.remove_prefix(block->end);
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) {
      if (const auto subject = Subject(name, values.subjects)) {
        out.append(*subject);
      } else if (name == "e164oad") {
        out.append(values.e164oad);
      } else if (name == "e164dad") {
        out.append(values.e164dad);
      }
      continue;
    }
    const std::string_view table = name.substr(0, dot);
    const std::string_view column = name.substr(dot + 1);
    if (const auto group = Group(table, column, match)) {
      out.append(*group);
      continue;
    }
    const auto found = row.find(STableColumn{std::string(table), std::string(column)});
    if (found == row.end()) {
      continue;
    }
    int port = 0;
    const std::string& value = found->second;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), port);
    if (CaseFolded(column, folded) == "ctrlno" && parsed.ec == std::errc{}) {
      char formatted[16];
      std::snprintf(formatted, sizeof formatted, "%02d", port);
      out.append(formatted);
    } else {
      out.append(value);
    }
  }
  out.append(text);
  return out;
}

}  // namespace cv::rules
