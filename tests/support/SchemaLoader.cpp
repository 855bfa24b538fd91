/*
 * Turns a SQL schema script into separate statements for a test database. Lines whose trimmed text
 * begins with "#" are dropped, the rest are joined and cut at every ";", and pieces that begin
 * with the word USE are left out. LoadSchema runs what remains in order through
 * TestDatabase::exec, which selects the test's own database first.
 */
#include "support/SchemaLoader.h"

#include <cctype>
#include <sstream>

#include "support/TempDir.h"

namespace cv::test {

namespace {

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// Case-insensitive match that upper-cases the text's characters, so `word` must be given in upper
// case; the word must end the text or be followed by whitespace, so "use x" matches "USE" but
// "USERS" does not.
bool StartsWithWord(const std::string& text, const char* word) {
  std::size_t index = 0;
  for (; word[index] != '\0'; ++index) {
    if (index >= text.size() ||
        std::toupper(static_cast<unsigned char>(text[index])) != word[index]) {
      return false;
    }
  }
  return index == text.size() || std::isspace(static_cast<unsigned char>(text[index]));
}

}  // namespace

std::filesystem::path RoutingSchemaScript() {
  return std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql" / "redezidadordb.sql";
}

std::vector<std::string> SchemaStatements(const std::filesystem::path& script) {
  std::istringstream lines(ReadFile(script));
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    const std::string trimmed = Trimmed(line);
    // Only whole-line comments go; a "#" after code on the same line stays in the statement.
    if (trimmed.starts_with('#')) {
      continue;
    }
    text += line;
    text += '\n';
  }
  std::vector<std::string> statements;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(';', begin);
    // Text after the last ";" still becomes a statement, so a final statement without a semicolon
    // is kept.
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string statement = Trimmed(text.substr(begin, end - begin));
    if (!statement.empty() && !StartsWithWord(statement, "USE")) {
      statements.push_back(std::move(statement));
    }
    // After the last piece this is one past the size, which ends the loop.
    begin = end + 1;
  }
  return statements;
}

void LoadSchema(const TestDatabase& database, const std::filesystem::path& script) {
  for (const std::string& statement : SchemaStatements(script)) {
    database.exec(statement);
  }
}

}  // namespace cv::test
