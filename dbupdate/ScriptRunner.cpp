/*
 * Drives an update script through the database one statement at a time. Each usable line from
 * ScriptReader is classified by its leading words, later lines are joined to it until the
 * statement is complete, and the text goes to StatementExecutor, while log lines and percent
 * progress go to UpdateReporter. A CREATE TABLE that fails because the table already exists is
 * split into its column and key lines, and each line becomes an ALTER TABLE. All steps share line_
 * (the line just read), statement_ (the statement being built) and result_ (the last failure code,
 * returned at the end).
 */
#include "dbupdate/ScriptRunner.h"

#include <cerrno>
#include <string_view>

#include "db/Sql.h"

namespace cv::dbupdate {

namespace {
// Prefixes of the log lines, so each message names the step that wrote it.
constexpr const char* kParse = "CDBUpdateThread::ParseScriptAndUpdateDatabase";
constexpr const char* kColumns = "CDBUpdateThread::GetColumnsFromTableDefinition";

// Statements the update skips: the database is chosen and created by the updater, and
// tables are dropped only when the script writes DROP TABLE in mixed case.
constexpr std::string_view kIgnoredPhrases[] = {
    "USE ", "use ", "CREATE DATABASE ", "create database ", "drop table ", "DROP TABLE "};
// Statements executed as they stand, each one raising the progress.
constexpr std::string_view kBeginWords[] = {
    "SET ",    "set ",    "INSERT ",         "insert ",         "UPDATE ",      "update ",
    "COMMIT ", "commit ", "TRUNCATE TABLE ", "truncate table ", "BEGIN ",       "begin ",
    "FLUSH ",  "flush ",  "DROP ",           "drop ",           "ALTER TABLE ", "alter table "};
// Definition lines starting with one of these are treated as keys and go through upgradeKey
// instead of MODIFY.
constexpr std::string_view kKeyWords[] = {"KEY ",    "key ",    "INDEX ",      "index ",
                                          "UNIQUE ", "unique ", "CONSTRAINT ", "constraint "};

// Case-sensitive. When text is shorter than phrase, substr clamps and the comparison is simply
// unequal.
bool StartsWith(std::string_view text, std::string_view phrase) {
  return text.substr(0, phrase.size()) == phrase;
}

// Only whether some phrase matches is returned, so the order of the table does not matter.
template <std::size_t N>
bool StartsWithAny(std::string_view text, const std::string_view (&phrases)[N]) {
  for (std::string_view phrase : phrases) {
    if (StartsWith(text, phrase)) {
      return true;
    }
  }
  return false;
}

bool Contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// The same six characters ScriptReader trims, independent of the locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// "<phrase>%s" as sscanf reads it: the line begins with the phrase, then the next word.
bool ScanWordAfter(const std::string& line, std::string_view phrase, std::string& word) {
  // The phrase must open the line. For example, "CREATE TABLE  users (" gives "users". A phrase
  // followed only by blanks gives an empty word and false.
  if (!StartsWith(line, phrase)) {
    return false;
  }
  std::size_t begin = phrase.size();
  while (begin < line.size() && IsBlank(line[begin])) {
    ++begin;
  }
  std::size_t end = begin;
  while (end < line.size() && !IsBlank(line[end])) {
    ++end;
  }
  word.assign(line, begin, end - begin);
  return !word.empty();
}

// set is a set of characters, not a sequence: TrimSet("$$END$", "$$") gives "END". Once a non-set
// character exists, find_last_not_of cannot be npos.
std::string_view TrimSet(std::string_view text, std::string_view set) {
  const auto begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(set) - begin + 1);
}

// The trailing comma of a column line is removed along with blanks and line ends.
std::string_view TrimDefinition(std::string_view text) { return TrimSet(text, " \t\r\n,"); }

// The last blank-separated word of text, or empty when text holds no blank.
std::string_view LastWord(std::string_view text) {
  // For example, "UNIQUE KEY idx " is trimmed to "UNIQUE KEY idx" and gives "idx", while "KEY "
  // gives nothing.
  text = TrimSet(text, " \t");
  const auto blank = text.find_last_of(" \t");
  return blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
}

void Append(std::string& statement, const std::string& line, const std::string& file) {
  // The 2 counts the "\r\n" separator. A whole statement is held to the same limit as one line.
  if (statement.size() + line.size() + 2 > ScriptReader::kMaxLineLength) {
    throw ScriptFileError(file, EFBIG);
  }
  // GetColumnsFromTableDefinition splits on exactly this separator.
  statement += "\r\n";
  statement += line;
}
}  // namespace

ScriptRunner::ScriptRunner(ScriptReader& reader, StatementExecutor& executor,
                           UpdateReporter& reporter)
    : reader_(reader), executor_(executor), reporter_(reporter) {}

// Loops until the reader is exhausted or a step reports that the update must stop. Failures that
// do not stop the loop still leave their code in result_.
int ScriptRunner::ParseScriptAndUpdateDatabase(int& progress) {
  // A previous run's code must not leak into this one.
  result_ = 0;
  try {
    while (reader_.readLine(line_)) {
      // Checked before the begin words, because "DROP TABLE x" would otherwise match "DROP ".
      if (StartsWithAny(line_, kIgnoredPhrases)) {
        continue;
      }
      bool go_on = true;
      // Begin words must open the line and win over everything else. CREATE TABLE and DELIMITER
      // are found anywhere in the line, with CREATE TABLE checked first.
      if (StartsWithAny(line_, kBeginWords)) {
        go_on = executeBeginWordStatement(progress);
      } else if (Contains(line_, "CREATE TABLE ") || Contains(line_, "create table ")) {
        go_on = runTableStep(progress);
      } else if (Contains(line_, "DELIMITER ") || Contains(line_, "delimiter ")) {
        go_on = runDelimiterStep();
      } else {
        // Anything else runs as it stands; its error ends the whole update.
        collectStatement(statement_);
        executor_.execute(statement_);
      }
      // Only a failed step or a bad CREATE TABLE or DELIMITER line stops the loop. A tolerated
      // error keeps it going.
      if (!go_on) {
        break;
      }
    }
  } catch (const ScriptFileError& error) {
    // Only read errors are caught here. Executor failures outside TryExecute leave the function as
    // exceptions.
    log(db::Format("%s: Filexception: [%s], cause:%d", kParse, error.what(), error.cause()));
    result_ = 5;
  }
  return result_;
}

// Starts from line_ and appends the following lines until one of them holds a ';'. For example,
// "INSERT INTO t" followed by "VALUES (1);" gives "INSERT INTO t\r\nVALUES (1);".
bool ScriptRunner::collectStatement(std::string& statement) {
  statement = line_;
  bool complete = Contains(statement, ";");
  // At the end of the file this returns false with the partial text still in statement. The
  // callers ignore the result and execute that text.
  while (!complete && reader_.readLine(line_)) {
    Append(statement, line_, reader_.name());
    complete = Contains(line_, ";");
  }
  return complete;
}

namespace {
// Runs a statement; on failure error holds the server's text.
bool TryExecute(StatementExecutor& executor, const std::string& statement, std::string& error) {
  try {
    executor.execute(statement);
    return true;
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
}
}  // namespace

// Runs the collected statement, raising the progress after each success.
bool ScriptRunner::executeBeginWordStatement(int& progress) {
  collectStatement(statement_);
  std::string error;
  if (TryExecute(executor_, statement_, error)) {
    // The progress stops at 97. At 96 the value 97 is posted; from 97 on, nothing more is posted.
    if (progress < 97) {
      ++progress;
      reporter_.progress(progress);
    }
    return true;
  }
  // Adding a column that is already there counts as done, without progress.
  if (Contains(error, "Duplicate column name")) {
    return true;
  }
  log(db::Format("%s Error: %s", kParse, error.c_str()));
  result_ = 3;
  return false;
}

// Creates the table or, if it already exists, upgrades it line by line.
bool ScriptRunner::runTableStep(int& progress) {
  std::string table;
  // The name is taken only when the line begins with the phrase. Otherwise the update stops with
  // 6.
  if (!ScanWordAfter(line_, "CREATE TABLE ", table) &&
      !ScanWordAfter(line_, "create table ", table)) {
    log(db::Format("%s Error: Cannot parse table name", kParse));
    result_ = 6;
    return false;
  }
  log(db::Format("*******************update table %s******************", table.c_str()));
  collectStatement(statement_);
  std::string error;
  if (!TryExecute(executor_, statement_, error)) {
    if (!Contains(error, "already exists")) {
      log(db::Format("%s %s", kParse, error.c_str()));
      result_ = 3;
      return false;
    }
    // upgradeTable reports only through result_, so this step returns true even when the upgrade
    // failed.
    upgradeTable(table, statement_);
  }
  // The progress stops at 80 but is posted after every table.
  if (progress < 80) {
    ++progress;
  }
  reporter_.progress(progress);
  return true;
}

// For "CREATE TABLE t (\r\nid INT,\r\nname TEXT\r\n) ENGINE=InnoDB;" the result is {"id INT",
// "name TEXT"}.
std::vector<std::string> ScriptRunner::GetColumnsFromTableDefinition(const std::string& statement,
                                                                     const std::string& table) {
  std::vector<std::string> definitions;
  const auto open = statement.find('(');
  if (open == std::string::npos) {
    log(db::Format("%s: %s: Can't find first bracket in table definition", kColumns,
                   table.c_str()));
    return definitions;
  }
  std::string_view body(statement);
  body.remove_prefix(open + 1);
  // Table options after the last ')' are cut off. Without any ')', the body runs to the end of the
  // statement.
  if (const auto close = body.rfind(')'); close != std::string_view::npos) {
    body = body.substr(0, close + 1);
  }
  // Skips the blanks and line ends directly after the '(', so the first piece is the first
  // definition.
  const auto first = body.find_first_not_of(" \r\n");
  body.remove_prefix(first == std::string_view::npos ? body.size() : first);

  auto add = [&definitions](std::string_view piece) {
    piece = TrimDefinition(piece);
    if (!piece.empty()) {
      definitions.emplace_back(piece);
    }
  };
  // Each "\r\n"-separated piece is one definition. Pieces that are empty after trimming (blank
  // lines, a lone comma) are dropped.
  std::size_t position = 0;
  for (auto crlf = body.find("\r\n"); crlf != std::string_view::npos;
       crlf = body.find("\r\n", position)) {
    add(body.substr(position, crlf - position));
    position = crlf + 2;
  }
  // The last line ends at the closing parenthesis of the definition list.
  const std::string_view rest = body.substr(position);
  // In the example, the last piece is ")" and becomes empty. A column written just before the ')'
  // is kept without it.
  if (const auto close = rest.rfind(')'); close != std::string_view::npos) {
    add(rest.substr(0, close));
  }
  return definitions;
}

// Turns each definition line into ALTER TABLE statements. The first failure that is not tolerated
// sets 3 and ends the loop, except a failed ADD COLUMN.
void ScriptRunner::upgradeTable(const std::string& table, const std::string& statement) {
  const char* name = table.c_str();
  std::string error;
  for (const std::string& definition : GetColumnsFromTableDefinition(statement, table)) {
    const char* text = definition.c_str();
    if (StartsWith(definition, "PRIMARY ") || StartsWith(definition, "primary ")) {
      if (TryExecute(executor_, db::Format("ALTER TABLE %s ADD %s", name, text), error)) {
        continue;
      }
      if (!Contains(error, "Multiple primary")) {
        log(db::Format("%s %s", kParse, error.c_str()));
        result_ = 3;
        return;
      }
      // Replacing an existing primary key is done in one ALTER, so the table never stands without
      // one between the steps.
      if (!TryExecute(executor_, db::Format("ALTER TABLE %s DROP PRIMARY KEY, ADD %s", name, text),
                      error)) {
        log(db::Format("%s Error %s", kParse, error.c_str()));
        result_ = 3;
        return;
      }
      continue;
    }
    if (StartsWithAny(definition, kKeyWords)) {
      if (!upgradeKey(table, definition)) {
        return;
      }
      continue;
    }
    // A column: its foreign key reference cannot be part of MODIFY.
    std::string column = definition;
    // For example, "b INT REFERENCES c(id)" is modified as "b INT".
    auto reference = column.find(" REFERENCES ");
    if (reference == std::string::npos) {
      reference = column.find(" references ");
    }
    if (reference != std::string::npos && reference > 0) {
      column.erase(reference);
    }
    // MODIFY is tried first. "Unknown column" means the column is new, so it is added instead.
    if (TryExecute(executor_, db::Format("ALTER TABLE %s MODIFY %s", name, column.c_str()),
                   error)) {
      continue;
    }
    if (!Contains(error, "Unknown column")) {
      log(db::Format("%s %s", kParse, error.c_str()));
      result_ = 3;
      return;
    }
    // This failure sets 3 but does not return: the remaining definition lines are still tried.
    if (!TryExecute(executor_, db::Format("ALTER TABLE %s ADD COLUMN %s", name, column.c_str()),
                    error)) {
      log(db::Format("%s Error: %s", kParse, error.c_str()));
      result_ = 3;
    }
  }
}

// Adds the key, or replaces it when the server reports it as a duplicate. False only when the
// update must stop. An unparsable name sets 5 but returns true.
bool ScriptRunner::upgradeKey(const std::string& table, const std::string& definition) {
  const char* name = table.c_str();
  const char* text = definition.c_str();
  std::string error;
  if (TryExecute(executor_, db::Format("ALTER TABLE %s ADD %s", name, text), error)) {
    return true;
  }
  if (!Contains(error, "Duplicate key") && !Contains(error, "duplicate key")) {
    log(db::Format("%s %s", kParse, error.c_str()));
    result_ = 3;
    return false;
  }
  // The key exists: replace it with the script's definition.
  const bool constraint =
      StartsWith(definition, "CONSTRAINT ") || StartsWith(definition, "constraint ");
  std::string_view head(definition);
  // For "CONSTRAINT fk_a FOREIGN KEY (a) REFERENCES b(id)" the head is "CONSTRAINT fk_a " and the
  // key is "fk_a". The search is upper case only, so a lower-case "foreign key" leaves the head
  // empty.
  if (constraint) {
    const auto foreign = definition.find("FOREIGN KEY ");
    head =
        foreign == std::string::npos || foreign == 0 ? std::string_view{} : head.substr(0, foreign);
  } else {
    // For "UNIQUE KEY idx (a)" the head is "UNIQUE KEY idx " and the key is "idx".
    const auto open = definition.find('(');
    if (open == std::string::npos) {
      // Without a column list there is no name to replace, and the line is passed over as done.
      return true;
    }
    head = head.substr(0, open);
  }
  const std::string key(LastWord(head));
  if (key.empty()) {
    log(db::Format("%s Error: Can't handle key definition: %s", kParse, text));
    result_ = 5;
    return true;
  }
  bool replaced;
  // The foreign key is dropped and re-added in two statements. && skips the ADD when the DROP
  // fails.
  if (constraint) {
    replaced =
        TryExecute(executor_, db::Format("ALTER TABLE %s DROP FOREIGN KEY %s", name, key.c_str()),
                   error) &&
        TryExecute(executor_, db::Format("ALTER TABLE %s ADD %s", name, text), error);
  } else {
    // A plain key is dropped and re-added in one ALTER.
    replaced = TryExecute(executor_,
                          db::Format("ALTER TABLE %s DROP KEY %s, ADD %s", name, key.c_str(), text),
                          error);
  }
  if (!replaced) {
    log(db::Format("%s Error %s", kParse, error.c_str()));
    result_ = 3;
    return false;
  }
  return true;
}

// Handles "DELIMITER x" blocks: the lines up to the one containing x form one statement, such as a
// procedure body with inner ';'.
bool ScriptRunner::runDelimiterStep() {
  std::string delimiter;
  if (!ScanWordAfter(line_, "DELIMITER ", delimiter) &&
      !ScanWordAfter(line_, "delimiter ", delimiter)) {
    log(db::Format("%s Error: Cannot parse delimiter key", kParse));
    result_ = 7;
    return false;
  }
  log(db::Format("*******************delimiter %s******************", delimiter.c_str()));
  // The closing "DELIMITER ;" line of a block ends up here and does nothing.
  if (delimiter == ";") {
    return true;
  }
  // One statement up to the line that holds the delimiter, without the delimiter.
  statement_.clear();
  // Every line, including the first, is preceded by "\r\n". The line holding the delimiter is kept
  // without it: "END$$" with delimiter "$$" adds "END".
  while (reader_.readLine(line_)) {
    if (Contains(line_, delimiter)) {
      const std::string_view last = TrimSet(line_, delimiter);
      if (!last.empty()) {
        Append(statement_, std::string(last), reader_.name());
      }
      break;
    }
    Append(statement_, line_, reader_.name());
  }
  std::string error;
  // At the end of the file without the delimiter, the lines collected so far are executed.
  if (!TryExecute(executor_, statement_, error)) {
    log(db::Format("%s %s", kParse, error.c_str()));
    result_ = 3;
    return false;
  }
  return true;
}

}  // namespace cv::dbupdate
