// The script runner's parsing and flow, with a recording executor in place of a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbupdate/ScriptReader.h"
#include "dbupdate/ScriptRunner.h"

namespace cv::dbupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Deleter that lets unique_ptr close the memory stream with fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The script as an open file over its text.
class ScriptFile {
 public:
  explicit ScriptFile(std::string text) : text_(std::move(text)) {
    // fmemopen reads straight from the buffer of text_. text_ is declared before file_, so it is
    // built first and destroyed only after the stream is closed.
    file_.reset(fmemopen(text_.data(), text_.size(), "rb"));
  }
  std::FILE* get() const { return file_.get(); }

 private:
  std::string text_;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// Collects each line readLine yields until it returns false; the file and the reader live only for
// this call.
std::vector<std::string> ReadLines(const std::string& script) {
  ScriptFile file(script);
  ScriptReader reader(file.get(), "test.sql");
  std::vector<std::string> lines;
  std::string line;
  while (reader.readLine(line)) {
    lines.push_back(line);
  }
  return lines;
}

struct ReaderCase {
  const char* script;
  std::vector<std::string> lines;
};

TEST(ScriptReaderTest, ReturnsUsableLines) {
  const std::string long_value(3000, 'v');
  const ReaderCase cases[] = {
      {"  # comment\n\n \t \nSELECT 1; # tail\n", {"SELECT 1;"}},
      {"a /* x */ b\n", {"a  b"}},
      {"/* only a comment */\nX;\n", {"X;"}},
      {"a /* to the end\n", {"a"}},
      {"a */ b /* c */ d\n", {"a */ b  d"}},
      {"CREATE TABLE IF NOT EXISTS t (\n", {"CREATE TABLE  t ("}},
      {"create table if not exists t (\n", {"create table  t ("}},
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT IF NOT EXISTS;\n",
       {"ALTER TABLE t ADD COLUMN  c INT IF NOT EXISTS;"}},
      {"-- note\n", {"-- note"}},
      {"SELECT 1;\r\nSELECT 2;\r\n", {"SELECT 1;", "SELECT 2;"}},
      {"no line feed at the end", {"no line feed at the end"}},
      {"", {}},
      // Quoted text is data, also when a literal goes on over the next lines.
      {"INSERT INTO t VALUES ('a#b', \"c /* d */\"); # tail\n",
       {"INSERT INTO t VALUES ('a#b', \"c /* d */\");"}},
      {"INSERT INTO t VALUES ('it''s # 1', 'a\\' # 2') /* x */;\n",
       {"INSERT INTO t VALUES ('it''s # 1', 'a\\' # 2') ;"}},
      {"INSERT INTO t VALUES ('IF NOT EXISTS');\n", {"INSERT INTO t VALUES ('IF NOT EXISTS');"}},
      {"CREATE TABLE if not exists t (c CHAR(9) DEFAULT 'IF NOT EXISTS',\n",
       {"CREATE TABLE  t (c CHAR(9) DEFAULT 'IF NOT EXISTS',"}},
      {"INSERT INTO t VALUES ('one\n\n# two /* three\n'); # tail\n",
       {"INSERT INTO t VALUES ('one", "", "# two /* three", "');"}},
      {"-- it's a note\nX; # tail\n", {"-- it's a note", "X;"}},
  };
  // IF NOT EXISTS goes after CREATE TABLE in either case, and in the ALTER line only the first one
  // goes; inside quotes it stays. A literal spanning lines keeps its inner blank and # lines, and
  // an apostrophe in a -- line opens no quote, so the next line's tail is still cut.
  for (const ReaderCase& c : cases) {
    EXPECT_THAT(ReadLines(c.script), ElementsAreArray(c.lines)) << c.script;
  }
  // A long line stays one line: a statement is never cut apart.
  EXPECT_THAT(ReadLines("INSERT INTO t VALUES ('" + long_value + "');\nX\n"),
              ElementsAre("INSERT INTO t VALUES ('" + long_value + "');", "X"));
}

TEST(ScriptReaderTest, OverlongLineIsAFileError) {
  // Ten characters over kMaxLineLength with no line feed make readLine throw ScriptFileError,
  // which names the file and carries a positive cause.
  std::string script(ScriptReader::kMaxLineLength + 10, 'x');
  ScriptFile file(script);
  ScriptReader reader(file.get(), "big.sql");
  std::string line;
  try {
    reader.readLine(line);
    // Reached only if readLine returns instead of throwing.
    FAIL() << "no error";
  } catch (const ScriptFileError& error) {
    EXPECT_STREQ(error.what(), "big.sql");
    EXPECT_GT(error.cause(), 0);
  }
}

// Records every statement; statements for which fail() returns a text fail with it.
class RecordingExecutor : public StatementExecutor {
 public:
  // By default no statement fails; tests replace fail to choose which statements throw and with
  // what message.
  std::function<std::string(const std::string&)> fail = [](const std::string&) {
    return std::string();
  };
  std::vector<std::string> statements;

  void execute(const std::string& statement) override {
    // The statement is recorded before the throw, so a failed one still counts in statements.
    statements.push_back(statement);
    if (const std::string error = fail(statement); !error.empty()) {
      throw std::runtime_error(error);
    }
  }
};

class RecordingReporter : public UpdateReporter {
 public:
  std::vector<std::string> lines;
  std::vector<int> progress_values;
  void log(const std::string& line) override { lines.push_back(line); }
  void progress(int percent) override { progress_values.push_back(percent); }
};

// progress starts at 1 and is passed by reference, so after the run it holds the runner's last
// value. result stays -1 until the runner returns.
struct ScriptRun {
  int result = -1;
  int progress = 1;
  RecordingExecutor executor;
  RecordingReporter reporter;
};

// The file, reader and runner exist for one call only; the runner writes into the executor and
// reporter of run.
void RunScript(const std::string& script, ScriptRun& run) {
  ScriptFile file(script);
  ScriptReader reader(file.get(), "test.sql");
  ScriptRunner runner(reader, run.executor, run.reporter);
  run.result = runner.ParseScriptAndUpdateDatabase(run.progress);
}

TEST(ScriptRunnerFlowTest, SendsStatementsAsTheScriptWritesThem) {
  ScriptRun run;
  RunScript(
      "USE other;\n"
      "CREATE DATABASE other;\n"
      "DROP TABLE a;\n"
      "drop table b;\n"
      "Drop Table c;\n"
      "INSERT INTO t\n"
      "VALUES (1),\n"
      "(2);\n"
      "-- a note\n"
      "REPLACE INTO t VALUES (3);\n"
      "DELIMITER //\n"
      "CREATE PROCEDURE p()\n"
      "BEGIN\n"
      "SELECT 1;\n"
      "END //\n"
      "DELIMITER ;\n",
      run);
  EXPECT_EQ(run.result, 0);
  // USE, CREATE DATABASE, DROP TABLE and drop table lines are not sent, but mixed-case Drop Table
  // is. A statement's lines are joined with CRLF up to its ';', and a -- line joins the statement
  // after it. Inside DELIMITER // the inner ';' does not end the statement, the leading CRLF
  // stays, the // is cut off and the DELIMITER lines are only logged.
  EXPECT_THAT(run.executor.statements,
              ElementsAre("Drop Table c;", "INSERT INTO t\r\nVALUES (1),\r\n(2);",
                          "-- a note\r\nREPLACE INTO t VALUES (3);",
                          "\r\nCREATE PROCEDURE p()\r\nBEGIN\r\nSELECT 1;\r\nEND "));
  EXPECT_THAT(run.reporter.lines, ElementsAre("*******************delimiter //******************",
                                              "*******************delimiter ;******************"));
}

TEST(ScriptRunnerFlowTest, ProgressStopsAt97ForStatementsAnd80ForTables) {
  std::string statements;
  for (int i = 0; i < 200; ++i) {
    statements += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  }
  ScriptRun inserts;
  RunScript(statements, inserts);
  EXPECT_EQ(inserts.result, 0);
  // Each INSERT raises progress by one from 1. It reaches 97 after 96 statements and the other 104
  // post nothing, which gives 96 values from 2 to 97.
  EXPECT_EQ(inserts.progress, 97);
  ASSERT_EQ(inserts.reporter.progress_values.size(), 96u);
  EXPECT_EQ(inserts.reporter.progress_values.front(), 2);
  EXPECT_EQ(inserts.reporter.progress_values.back(), 97);

  std::string tables;
  for (int i = 0; i < 100; ++i) {
    tables += "CREATE TABLE t" + std::to_string(i) + " (\nId INT\n);\n";
  }
  ScriptRun creates;
  RunScript(tables, creates);
  EXPECT_EQ(creates.progress, 80);
  // Every table step posts its progress, also once it no longer rises.
  ASSERT_EQ(creates.reporter.progress_values.size(), 100u);
  // Table k (counting from 0) posts min(2 + k, 80), so index 78 gives 80 and the 21 later tables
  // post 80 again.
  EXPECT_EQ(creates.reporter.progress_values[78], 80);
  EXPECT_EQ(creates.reporter.progress_values.back(), 80);
}

TEST(ScriptRunnerFlowTest, ToleratedErrorsLeaveTheResult) {
  ScriptRun run;
  // The mutable init-capture flips on each ADD CONSTRAINT. The first attempt fails as a duplicate
  // and the attempt after the DROP succeeds.
  run.executor.fail = [constraint_added =
                           true](const std::string& statement) mutable -> std::string {
    if (statement.starts_with("ALTER TABLE t ADD CONSTRAINT")) {
      // Exists at first; dropped before it is added again.
      const bool exists = constraint_added;
      constraint_added = !constraint_added;
      return exists ? "Can't create table `x`.`t` (errno: 121 \"Duplicate key on write or update\")"
                    : "";
    }
    if (statement.starts_with("ALTER TABLE t ADD COLUMN x")) {
      return "Duplicate column name 'x'";
    }
    if (statement.starts_with("CREATE TABLE")) {
      return "Table 't' already exists";
    }
    if (statement.starts_with("ALTER TABLE t MODIFY New")) {
      return "Unknown column 'New' in 't'";
    }
    // This is an exact match, so the combined DROP/ADD statement that follows passes; likewise
    // "ALTER TABLE t DROP KEY" does not start with "ALTER TABLE t ADD KEY".
    if (statement == "ALTER TABLE t ADD PRIMARY KEY (Id)") {
      return "Multiple primary key defined";
    }
    if (statement.starts_with("ALTER TABLE t ADD KEY")) {
      return "Duplicate key name 'k'";
    }
    return {};
  };
  RunScript(
      "ALTER TABLE t ADD COLUMN x INT;\n"
      "CREATE TABLE  t (\n"
      "Id INT NOT NULL,\n"
      "New INT,\n"
      "Ref INT REFERENCES p(Id),\n"
      "PRIMARY KEY (Id),\n"
      "KEY ix_new (New),\n"
      "CONSTRAINT fk_ref FOREIGN KEY (Ref) REFERENCES p(Id)\n"
      ") ENGINE=InnoDB;\n",
      run);
  EXPECT_EQ(run.result, 0);
  // The duplicate column error is tolerated. CREATE TABLE fails as existing, so each definition
  // line becomes a MODIFY. New is unknown and is added instead, and the inline REFERENCES is
  // dropped from the MODIFY of Ref. The primary key, the key and the constraint each fail as
  // existing and are dropped and added again.
  EXPECT_THAT(
      run.executor.statements,
      ElementsAre("ALTER TABLE t ADD COLUMN x INT;", ::testing::StartsWith("CREATE TABLE"),
                  "ALTER TABLE t MODIFY Id INT NOT NULL", "ALTER TABLE t MODIFY New INT",
                  "ALTER TABLE t ADD COLUMN New INT", "ALTER TABLE t MODIFY Ref INT",
                  "ALTER TABLE t ADD PRIMARY KEY (Id)",
                  "ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (Id)",
                  "ALTER TABLE t ADD KEY ix_new (New)",
                  "ALTER TABLE t DROP KEY ix_new, ADD KEY ix_new (New)",
                  "ALTER TABLE t ADD CONSTRAINT fk_ref FOREIGN KEY (Ref) REFERENCES p(Id)",
                  "ALTER TABLE t DROP FOREIGN KEY fk_ref",
                  "ALTER TABLE t ADD CONSTRAINT fk_ref FOREIGN KEY (Ref) REFERENCES p(Id)"));
  EXPECT_EQ(run.progress, 2);
}

struct FailureCase {
  const char* script;
  int result;
  const char* log_line;        // expected among the log lines ("" for none)
  size_t statements_executed;  // how far the run went
};

TEST(ScriptRunnerFlowTest, FailuresEndWithTheirCode) {
  // Codes seen here: 3 when the server refuses a statement, 6 for an unparsable table name, 7 for
  // an unparsable delimiter line and 5 for a key without a name. A table definition without '(' is
  // only logged and leaves 0.
  const FailureCase cases[] = {
      {"INSERT INTO bad VALUES (1);\nINSERT INTO t VALUES (2);\n", 3,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase Error: server says no", 1},
      {"XCREATE TABLE t (\nId INT\n);\nINSERT INTO t VALUES (2);\n", 6,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase Error: Cannot parse table name", 0},
      {"CREATE TABLE bad (\nId INT\n);\nINSERT INTO t VALUES (2);\n", 3,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase server says no", 1},
      {"xDELIMITER $$\nINSERT INTO t VALUES (2);\n", 7,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase Error: Cannot parse delimiter key", 0},
      {"DELIMITER $$\nbad body\nEND $$\nINSERT INTO t VALUES (2);\n", 3,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase server says no", 1},
      // A key without a name cannot be replaced; the table's upgrade goes on.
      {"CREATE TABLE t (\nINDEX (a),\nb INT\n);\n", 5,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase Error: Can't handle key definition: INDEX "
       "(a)",
       3},
      // A failed MODIFY ends the table's upgrade, not the run.
      {"CREATE TABLE t (\nbad INT,\nb INT\n);\nINSERT INTO t VALUES (2);\n", 3,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase server says no", 3},
      {"CREATE TABLE t ;\n", 0,
       "CDBUpdateThread::GetColumnsFromTableDefinition: t: Can't find first bracket in table "
       "definition",
       1},
  };
  // In the MODIFY case, the existing table and the refused MODIFY bad INT skip b, but the INSERT
  // still runs: CREATE, MODIFY and INSERT make 3 statements.
  for (const FailureCase& c : cases) {
    ScriptRun run;
    run.executor.fail = [](const std::string& statement) -> std::string {
      // This check comes first because some CREATE TABLE t statements also contain "bad" and must
      // fail as existing, not be refused.
      if (statement.starts_with("CREATE TABLE t ")) {
        return "Table 't' already exists";
      }
      if (statement.find("bad") != std::string::npos) {
        return "server says no";
      }
      if (statement.starts_with("ALTER TABLE t ADD INDEX")) {
        return "Duplicate key name 'a'";
      }
      return {};
    };
    RunScript(c.script, run);
    EXPECT_EQ(run.result, c.result) << c.script;
    if (*c.log_line != '\0') {
      EXPECT_THAT(run.reporter.lines, ::testing::Contains(std::string(c.log_line))) << c.script;
    }
    EXPECT_EQ(run.executor.statements.size(), c.statements_executed) << c.script;
  }
}

TEST(ScriptRunnerFlowTest, ErrorOfAnUnrecognisedStatementLeavesTheRunner) {
  ScriptRun run;
  // Every statement fails. For a statement the runner does not recognise, the error reaches the
  // caller as the exception itself rather than as a result code.
  run.executor.fail = [](const std::string&) { return std::string("syntax"); };
  EXPECT_THROW(RunScript("CREATE INDEX i ON t (a);\n", run), std::runtime_error);
}

TEST(ScriptRunnerFlowTest, OverlongStatementIsAScriptError) {
  ScriptRun run;
  std::string script = "INSERT INTO t VALUES\n";
  const std::string row(1 << 20, '1');
  // Rows of 1 MiB are added while the running size, line feeds included, is at most
  // kMaxLineLength, so the text ends up past the limit. No ';' ever ends the statement.
  for (size_t size = 0; size <= ScriptReader::kMaxLineLength; size += row.size() + 1) {
    script += row + "\n";
  }
  RunScript(script, run);
  // A joined statement past the limit ends the run with 5 and a single Filexception log line,
  // before anything is executed.
  EXPECT_EQ(run.result, 5);
  ASSERT_EQ(run.reporter.lines.size(), 1u);
  EXPECT_THAT(run.reporter.lines[0],
              HasSubstr("CDBUpdateThread::ParseScriptAndUpdateDatabase: Filexception: [test.sql], "
                        "cause:"));
  EXPECT_TRUE(run.executor.statements.empty());
}

struct DefinitionCase {
  std::string statement;
  std::vector<std::string> definitions;
};

TEST(ScriptRunnerFlowTest, DefinitionListHasOneEntryPerLine) {
  // The bracketed part is split at line breaks. Each entry loses its trailing ',' and blanks, a
  // ',' before ')' leaves no empty entry, inner brackets such as VARCHAR(20) stay, and a text
  // without '(' gives an empty list.
  const DefinitionCase cases[] = {
      {"CREATE TABLE  t (\r\nId INT NOT NULL,\r\nName VARCHAR(20) DEFAULT '',\r\nPRIMARY KEY "
       "(Id)\r\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
       {"Id INT NOT NULL", "Name VARCHAR(20) DEFAULT ''", "PRIMARY KEY (Id)"}},
      {"CREATE TABLE t (Id INT,\r\nName VARCHAR(20)) ENGINE=InnoDB;",
       {"Id INT", "Name VARCHAR(20)"}},
      {"CREATE TABLE t (\r\n  Id INT ,\r\n)", {"Id INT"}},
      {"CREATE TABLE t (Id INT)", {"Id INT"}},
      {"CREATE TABLE t", {}},
  };
  for (const DefinitionCase& c : cases) {
    RecordingExecutor executor;
    RecordingReporter reporter;
    // Only GetColumnsFromTableDefinition is called, so the runner is built over an empty script.
    ScriptFile file("");
    ScriptReader reader(file.get(), "x");
    ScriptRunner runner(reader, executor, reporter);
    EXPECT_THAT(runner.GetColumnsFromTableDefinition(c.statement, "t"),
                ElementsAreArray(c.definitions))
        << c.statement;
  }
}

}  // namespace
}  // namespace cv::dbupdate
