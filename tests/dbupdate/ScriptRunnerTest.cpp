// The script runner against a real MariaDB: table upgrades, tolerated errors, skipped
// statements, comments and stored routines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/DbResult.h"
#include "dbupdate/ConnectionExecutor.h"
#include "dbupdate/ScriptReader.h"
#include "dbupdate/ScriptRunner.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::dbupdate {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Deleter for the unique_ptr in Run, so the script file is closed whenever Run returns.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Passes statements to the server and keeps a copy of each.
class RecordingConnection : public StatementExecutor {
 public:
  // Wraps the borrowed handle in a ConnectionExecutor; the caller keeps the connection alive for
  // as long as this object is used.
  explicit RecordingConnection(mysqlpp::Connection* handle) : server_(handle) {}
  void execute(const std::string& statement) override {
    // The copy is taken before the server sees the statement, so the list also holds a statement
    // the server rejects.
    statements.push_back(statement);
    server_.execute(statement);
  }
  // Public so that Run can move the list out once the runner has finished.
  std::vector<std::string> statements;

 private:
  ConnectionExecutor server_;
};

// Keeps every log line so a test can match the runner's error text or print the log when an
// expectation fails; progress is ignored.
class LogReporter : public UpdateReporter {
 public:
  void log(const std::string& line) override { lines.push_back(line); }
  void progress(int) override {}
  std::vector<std::string> lines;
};

// result starts at -1, which is no runner result; Run always overwrites it.
struct Outcome {
  int result = -1;
  std::vector<std::string> statements;
  std::vector<std::string> log;
};

class ScriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    // Returning after GTEST_SKIP leaves db_ null, and the skipped test body never runs.
    db_ = std::make_unique<test::TestDatabase>(*server_, "cvt_runner");
  }

  // Runs script (from a file, as the updater does) on the test database.
  Outcome Run(const std::string& script) {
    // The script goes through a real file opened in binary mode, so the reader gets the bytes
    // exactly as written.
    const auto path = dir_.write("update.sql", script);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    // The connection is declared before the executor and runner, so it outlives both.
    auto connection = db_->connect();
    RecordingConnection executor(connection->handle());
    LogReporter reporter;
    ScriptReader reader(file.get(), path.string());
    ScriptRunner runner(reader, executor, reporter);
    // Passed by reference so the runner can advance it during the run.
    int progress = 1;
    Outcome outcome;
    outcome.result = runner.ParseScriptAndUpdateDatabase(progress);
    // Moved out before executor and reporter go out of scope at return.
    outcome.statements = std::move(executor.statements);
    outcome.log = std::move(reporter.lines);
    return outcome;
  }

  std::string ShowCreate(const std::string& table) {
    auto connection = db_->connect();
    db::CMyQuery query(connection->handle());
    // Column 1 of SHOW CREATE TABLE's first row is the table's DDL text.
    db::DbResult result(query.query(), "SHOW CREATE TABLE " + table);
    return db::DbResult::field(result.first(), 1);
  }
  std::string Scalar(const std::string& statement) { return db_->scalar(statement); }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> db_;
  test::TempDir dir_;
};

// The existing table differs from the script in Name's width, the missing Code column, a
// one-column primary key and a foreign key without a cascade. The server alone would ignore CREATE
// TABLE IF NOT EXISTS here, so these checks show the runner turning it into ALTER statements.
TEST_F(ScriptRunnerTest, ExistingTableIsUpgradedToTheScriptsDefinition) {
  db_->exec("CREATE TABLE parent (Id INT NOT NULL PRIMARY KEY) ENGINE=InnoDB");
  db_->exec(
      "CREATE TABLE child (Id INT NOT NULL, Name VARCHAR(10), ParentId INT NULL, "
      "PRIMARY KEY (Id), KEY ix_name(Name), "
      "CONSTRAINT fk_parent FOREIGN KEY (ParentId) REFERENCES parent(Id)) ENGINE=InnoDB");
  db_->exec("INSERT INTO parent VALUES (1)");
  db_->exec("INSERT INTO child VALUES (5, 'kept', 1)");
  const std::string script =
      "CREATE TABLE IF NOT EXISTS child (\n"
      "Id INT NOT NULL,\n"
      "Name VARCHAR(40) NOT NULL DEFAULT '',\n"
      "Code INT NOT NULL DEFAULT 7,\n"
      "ParentId INT NULL REFERENCES parent(Id),\n"
      "PRIMARY KEY (Id, Code),\n"
      "KEY ix_name(Name, Code),\n"
      "CONSTRAINT fk_parent FOREIGN KEY (ParentId) REFERENCES parent(Id) ON DELETE CASCADE\n"
      ") ENGINE=InnoDB;\n"
      "INSERT INTO child (Id, Name, ParentId) VALUES (6, 'new', 1);\n";

  const Outcome first = Run(script);
  EXPECT_EQ(first.result, 0) << ::testing::PrintToString(first.log);
  const std::string upgraded = ShowCreate("child");
  EXPECT_THAT(upgraded, HasSubstr("`Name` varchar(40) NOT NULL DEFAULT ''"));
  EXPECT_THAT(upgraded, HasSubstr("`Code` int(11) NOT NULL DEFAULT 7"));
  EXPECT_THAT(upgraded, HasSubstr("PRIMARY KEY (`Id`,`Code`)"));
  EXPECT_THAT(upgraded, HasSubstr("KEY `ix_name` (`Name`,`Code`)"));
  EXPECT_THAT(upgraded, HasSubstr("ON DELETE CASCADE"));
  // The inline REFERENCES on ParentId is not part of the expected MODIFY statement.
  EXPECT_THAT(first.statements, Contains("ALTER TABLE child MODIFY ParentId INT NULL"));
  EXPECT_THAT(first.statements,
              Contains("ALTER TABLE child ADD COLUMN Code INT NOT NULL DEFAULT 7"));
  EXPECT_THAT(first.statements,
              Contains("ALTER TABLE child DROP PRIMARY KEY, ADD PRIMARY KEY (Id, Code)"));
  EXPECT_THAT(first.statements,
              Contains("ALTER TABLE child DROP KEY ix_name, ADD KEY ix_name(Name, Code)"));
  EXPECT_THAT(first.statements, Contains("ALTER TABLE child DROP FOREIGN KEY fk_parent"));
  // Row 5 survives the upgrade and row 6 comes from the script's INSERT. Both take Code 7, so the
  // new key (Id, Code) stays unique.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Name ORDER BY Id) FROM child"), "kept,new");

  // A second run of the same script leaves the table as it is.
  db_->exec("DELETE FROM child WHERE Id = 6");
  // Row 6 was deleted first, so the script's INSERT does not hit the duplicate key (6, 7).
  const Outcome second = Run(script);
  EXPECT_EQ(second.result, 0) << ::testing::PrintToString(second.log);
  // Identical DDL shows that the second run changed nothing in the table definition.
  EXPECT_EQ(ShowCreate("child"), upgraded);
  EXPECT_THAT(second.statements, Not(Contains(HasSubstr("ADD COLUMN"))));
}

TEST_F(ScriptRunnerTest, ToleratedAndFatalErrors) {
  db_->exec("CREATE TABLE t (Id INT NOT NULL, Name VARCHAR(10))");
  // The column exists: tolerated. The insert after it runs.
  Outcome tolerated =
      Run("ALTER TABLE t ADD COLUMN Name VARCHAR(10);\n"
          "alter table t add Name VARCHAR(10);\n"
          "INSERT INTO t VALUES (1, 'a');\n");
  // Both spellings of ADD COLUMN fail with a duplicate column, are tolerated, and the run
  // continues to the INSERT.
  EXPECT_EQ(tolerated.result, 0) << ::testing::PrintToString(tolerated.log);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t"), "1");

  // A failing statement ends the run with 3; nothing after it runs.
  Outcome fatal =
      Run("INSERT INTO missing VALUES (1);\n"
          "INSERT INTO t VALUES (2, 'b');\n");
  EXPECT_EQ(fatal.result, 3);
  ASSERT_EQ(fatal.log.size(), 1u);
  EXPECT_THAT(fatal.log[0],
              HasSubstr("CDBUpdateThread::ParseScriptAndUpdateDatabase Error: Table '"));
  EXPECT_THAT(fatal.log[0], HasSubstr("missing' doesn't exist"));
  // Still 1: the INSERT after the failing statement never ran.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t"), "1");

  // A column that cannot be added fails the update but not the other columns.
  Outcome column =
      Run("CREATE TABLE t (\n"
          "Broken INT NOT NULL DEFAULT 'text',\n"
          "Extra INT NOT NULL DEFAULT 3\n"
          ");\n");
  // t already exists, so each column is added on its own. Broken fails with an invalid default and
  // sets result 3, yet Extra is still added.
  EXPECT_EQ(column.result, 3);
  EXPECT_THAT(
      column.log,
      Contains(HasSubstr("CDBUpdateThread::ParseScriptAndUpdateDatabase Error: Invalid default")));
  EXPECT_THAT(ShowCreate("t"), HasSubstr("`Extra` int(11) NOT NULL DEFAULT 3"));
}

TEST_F(ScriptRunnerTest, DropTableRunsOnlyInMixedCase) {
  for (const char* table : {"upper_t", "lower_t", "mixed_t"}) {
    db_->exec(std::string("CREATE TABLE ") + table + " (Id INT)");
  }
  const Outcome outcome =
      Run("DROP TABLE upper_t;\n"
          "drop table lower_t;\n"
          "Drop Table mixed_t;\n");
  // Only the mixed-case DROP TABLE runs; the upper-case and lower-case ones are skipped without
  // failing the run.
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM "
                   "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
            "lower_t,upper_t");
}

TEST_F(ScriptRunnerTest, CommentsNeverReachTheServer) {
  db_->exec("CREATE TABLE c (v INT)");
  const Outcome outcome =
      Run("# INSERT INTO c VALUES (1);\n"
          "INSERT INTO c VALUES (2) /* , (3) */;\n"
          "INSERT INTO c VALUES (4); # , (5)\n"
          "-- the server skips this line, the statement below it runs\n"
          "INSERT INTO c VALUES (6);\n");
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(v ORDER BY v) FROM c"), "2,4,6");
  // The -- line is sent together with the statement below it, and the line break between them
  // arrives as CR LF.
  EXPECT_THAT(outcome.statements,
              Contains("-- the server skips this line, the statement below it runs\r\n"
                       "INSERT INTO c VALUES (6);"));
}

TEST_F(ScriptRunnerTest, QuotedTextIsData) {
  db_->exec("CREATE TABLE q (id INT, v VARCHAR(40))");
  const Outcome outcome =
      Run("INSERT INTO q VALUES (1, 'a # b'), (2, \"c /* d */ e\");\n"
          "INSERT INTO q VALUES (3, 'IF NOT EXISTS'); # a comment\n"
          "INSERT INTO q VALUES (4, 'it''s #4'), (5, 'back\\'slash #5');\n"
          "INSERT INTO q VALUES (6, 'two\n"
          "# lines');\n");
  EXPECT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.log);
  // Comment markers and IF NOT EXISTS inside quotes stay data, as do both quote escapes. The line
  // break inside the quoted text is stored as CR LF.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR '|') FROM q"),
            "a # b|c /* d */ e|IF NOT EXISTS|it's #4|back'slash #5|two\r\n# lines");
  // One statement per INSERT: the trailing # comment on the second line yields no statement.
  EXPECT_EQ(outcome.statements.size(), 4u);
}

// While $$ is the delimiter, the semicolons inside BEGIN...END do not split the statement, so the
// whole body reaches the server as one CREATE PROCEDURE.
TEST_F(ScriptRunnerTest, DelimiterRunsAProcedureBody) {
  db_->exec("CREATE TABLE c (v INT)");
  const Outcome outcome =
      Run("DROP PROCEDURE IF EXISTS add_row;\n"
          "DELIMITER $$\n"
          "CREATE PROCEDURE add_row(IN value INT)\n"
          "BEGIN\n"
          "INSERT INTO c VALUES (value);\n"
          "SELECT value;\n"
          "END $$\n"
          "DELIMITER ;\n"
          "CALL add_row(9);\n"
          "CALL add_row(10);\n");
  EXPECT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.log);
  // One row from each CALL: 9 and 10.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(v ORDER BY v) FROM c"), "9,10");
  // Run again: the procedure is dropped and created anew.
  EXPECT_EQ(Run("DROP PROCEDURE IF EXISTS add_row;\n"
                "DELIMITER $$\n"
                "CREATE PROCEDURE add_row(IN value INT)\n"
                "BEGIN\n"
                "INSERT INTO c VALUES (value + 100);\n"
                "END $$\n"
                "CALL add_row(1);\n")
                .result,
            0);
  // 101 is 1 + 100, from the new body. The old body would have inserted 1, leaving the maximum at
  // 10, so the procedure was replaced.
  EXPECT_EQ(Scalar("SELECT MAX(v) FROM c"), "101");
}

}  // namespace
}  // namespace cv::dbupdate
