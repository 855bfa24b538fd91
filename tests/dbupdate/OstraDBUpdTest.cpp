// The OstraDBUpd program, run from a copy in a temporary folder next to its database.ini
// and scripts, against the test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "dbupdate/DatabaseIni.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::dbupdate {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Holds one database.ini text, the ReadDatabaseIni result expected for it and the settings it
// should leave. Keys the text does not set keep the values a default DatabaseSettings already
// holds.
struct IniCase {
  const char* text;
  bool present;
  const char* host;
  const char* name;
  const char* user;
  const char* password;
  int port;
};

TEST(DatabaseIniTest, ReadsKeysValuesAndComments) {
  // A ';' cuts the value, so pw;x gives pw. Spaces around '=' and a trailing comment are accepted.
  // Leading blanks, a tab, CRLF and words after the first are dropped, giving bob. A pipe name
  // alone still counts as present. A commented line, a key in other case and an unknown key do not
  // count, and an empty value before ';' or an empty file gives false.
  const IniCase cases[] = {
      {"DatabaseHost=db.local\nDatabaseName=routing\nDatabaseUser=admin\n"
       "DatabasePassword=pw;x\nDatabasePort=3310\n",
       true, "db.local", "routing", "admin", "pw", 3310},
      {"DatabasePort = 3307 ;comment\n", true, "", "zirerovevdb", "vemtauser", "qerno", 3307},
      {"  DatabaseUser =\t bob  trailing words\r\n", true, "", "zirerovevdb", "bob", "qerno", 3306},
      {"DatabasePipeName = pipe\n", true, "", "zirerovevdb", "vemtauser", "qerno", 3306},
      {"; DatabaseUser = commented\ndatabaseuser = wrongcase\nOther = 1\n", false, "",
       "zirerovevdb", "vemtauser", "qerno", 3306},
      {"DatabasePassword = ;\n", false, "", "zirerovevdb", "vemtauser", "qerno", 3306},
      {"", false, "", "zirerovevdb", "vemtauser", "qerno", 3306},
  };
  // One folder serves every case. Each write replaces database.ini and returns the path that is
  // then read, and a fresh DatabaseSettings per case shows what that text alone changes.
  test::TempDir dir;
  for (const IniCase& c : cases) {
    DatabaseSettings settings;
    EXPECT_EQ(ReadDatabaseIni(dir.write("database.ini", c.text), settings), c.present) << c.text;
    EXPECT_EQ(settings.host, c.host) << c.text;
    EXPECT_EQ(settings.name, c.name) << c.text;
    EXPECT_EQ(settings.user, c.user) << c.text;
    EXPECT_EQ(settings.password, c.password) << c.text;
    EXPECT_EQ(settings.port, c.port) << c.text;
  }
  DatabaseSettings settings;
  // A file that does not exist reads as absent, the same result as a file with no usable key.
  EXPECT_FALSE(ReadDatabaseIni(dir / "missing.ini", settings));
}

// The exit status is -1 unless the program exited normally; the three texts are its stdout, its
// stderr and the DBUpd.log it left in the folder.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
  std::string log;
};

class OstraDBUpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    db_ = std::make_unique<test::TestDatabase>(*server_, "cvt_upd");
    // The program is copied into the temporary folder and every run changes into that folder, so
    // the program finds the database.ini and scripts written there and writes DBUpd.log there too.
    std::filesystem::copy_file(OSTRADBUPD_PATH, dir_ / "OstraDBUpd");
    WriteIni(server_->password);
  }

  // No DatabaseName key is written, so the database name has to come from the script's USE line.
  // The port carries a trailing ';' comment to exercise comment handling.
  void WriteIni(const std::string& password) {
    dir_.write("database.ini",
               "; written by the test\n"
               "DatabaseHost = " +
                   server_->host +
                   "\n"
                   "DatabaseUser = " +
                   server_->user +
                   "\n"
                   "DatabasePassword = " +
                   password +
                   "\n"
                   "DatabasePort = " +
                   std::to_string(server_->port) + " ;the test server\n");
  }

  ProgramRun Run(const std::string& arguments) {
    // MySQL++ 3.2 leaks the client handle of a failed connect; that library leak must not
    // fail the sanitizer build's runs.
    const auto suppressions = dir_.write("lsan.supp", "leak:mysqlpp::DBDriver::connect\n");
    // The two streams go to separate files so each can be checked on its own. stdin comes from
    // /dev/null so a prompt cannot wait on the terminal.
    const std::string command = "cd '" + dir_.path().string() + "' && LSAN_OPTIONS=suppressions='" +
                                suppressions.string() + "' ./OstraDBUpd " + arguments +
                                " >out.txt 2>err.txt </dev/null";
    const int status = std::system(command.c_str());
    ProgramRun run;
    // WEXITSTATUS is only meaningful after WIFEXITED; a run ended by a signal is recorded as -1.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = test::ReadFile(dir_ / "out.txt");
    run.err = test::ReadFile(dir_ / "err.txt");
    run.log = test::ReadFile(dir_ / "DBUpd.log");
    return run;
  }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> db_;
  test::TempDir dir_;
};

TEST_F(OstraDBUpdTest, CreatesTheDatabaseOfTheUseLineAndRunsTheRest) {
  const std::string& name = db_->name();
  // The database is dropped first so the program has to create the one named by the USE line.
  db_->exec("DROP DATABASE " + name);
  // The alphabetically first script is taken; the other would fail.
  dir_.write("b_broken.sql", "USE " + name + ";\nINSERT INTO nowhere VALUES (1);\n");
  // Only lines after USE run, so earlier_table must not appear. The INSERT at the end adds one row
  // to t on each run.
  dir_.write("a_schema.sql",
             "# schema\n"
             "CREATE TABLE earlier_table (Id INT);\n"
             "USE " +
                 name +
                 ";\n"
                 "CREATE TABLE IF NOT EXISTS t (\n"
                 "Id INT NOT NULL AUTO_INCREMENT,\n"
                 "PRIMARY KEY (Id)\n"
                 ") ENGINE=InnoDB;\n"
                 "INSERT INTO t () VALUES ();\n");

  // With no argument the program looks for a script on its own and takes a_schema.sql. Progress is
  // printed from 1% up to 99% before the success line.
  const ProgramRun run = Run("");
  EXPECT_EQ(run.code, 0) << run.out << run.err << run.log;
  EXPECT_THAT(run.out, HasSubstr("a_schema.sql\n"));
  EXPECT_THAT(run.out, HasSubstr("Update 1% done\n"));
  EXPECT_THAT(run.out, HasSubstr("Update 99% done\nDatabase successfully updated\n"));
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM t"), "1");
  // Lines before and including USE are not run.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                        name + "' AND TABLE_NAME = 'earlier_table'"),
            "0");

  const std::string own_path = dir_.path().string() + "/";
  // The own path is the folder with a trailing '/'. The settings line masks the password with
  // asterisks.
  EXPECT_THAT(run.log, HasSubstr("Init DB updater: Own path = " + own_path + "\n"));
  EXPECT_THAT(run.log,
              HasSubstr("DBHost:" + server_->host + ", DBUser:" + server_->user +
                        ", DBPw:********, DBPort:" + std::to_string(server_->port) + "\n"));
  // An empty password is a substring of every log, so the check only makes sense when there is
  // one.
  if (!server_->password.empty()) {
    EXPECT_THAT(run.log, Not(HasSubstr(server_->password)));
  }
  EXPECT_THAT(run.log, HasSubstr("---------------------Start database update------------------\n"));
  EXPECT_THAT(run.log, HasSubstr("*******************update table t******************\n"));
  EXPECT_THAT(run.log, HasSubstr("******************Database update finished successfully"));

  // Silent and again: the table exists and is upgraded in place; nothing is printed.
  const ProgramRun silent = Run("/SILENT");
  EXPECT_EQ(silent.code, 0) << silent.log;
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
  // The INSERT at the end of the script runs again on the second pass, so t now holds 2 rows.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM t"), "2");
  // The log of the first run is gone.
  EXPECT_EQ(silent.log.find("Init DB updater"), silent.log.rfind("Init DB updater"));
}

// Describes one failing run: the script text written as given.sql (or none), the arguments after
// --silent, the expected exit code and a text the log must contain.
struct CodeCase {
  const char* label;
  const char* script;  // written as given.sql; nullptr: none
  const char* arguments;
  int code;
  const char* log_text;
};

TEST_F(OstraDBUpdTest, EveryFailureEndsWithItsCodeAndLogLine) {
  const std::string use = "USE " + db_->name() + ";\n";
  const std::string broken = use + "INSERT INTO nowhere VALUES (1);\n";
  const std::string bad_name = "USE `other-db`;\n";
  const std::string unrecognised = use + "CREATE INDEX nothing ON nowhere (x);\n";
  // Codes by kind: 1 when no script can be opened, 2 when the USE line is missing or its name is
  // refused, and 3 when a statement fails.
  const CodeCase cases[] = {
      {"no script", nullptr, "", 1, "Invalid File Handle for ("},
      {"script missing", nullptr, "missing.sql", 1, "Database upgrade file "},
      {"script is a folder", nullptr, ".", 1, "CDBUpdateThread::OpenDBScript: File: ["},
      {"no USE line", "INSERT INTO t VALUES (1);\n", "given.sql", 2,
       "failed and returned: 2 *****"},
      {"unsafe name", bad_name.c_str(), "given.sql", 2,
       "CDBUpdateThread::GetDatabaseNameFromScript Error: Invalid database name in update "
       "script: `other-db`"},
      {"broken statement", broken.c_str(), "given.sql", 3,
       "CDBUpdateThread::ParseScriptAndUpdateDatabase Error: Table '"},
      {"unrecognised statement", unrecognised.c_str(), "given.sql", 3,
       "CDBUpdateThread::DoDatabaseUpdate Error: "},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // given.sql is removed before each case so that the script of an earlier case cannot be picked
    // up.
    std::filesystem::remove(dir_ / "given.sql");
    if (c.script != nullptr) {
      dir_.write("given.sql", c.script);
    }
    // In silent mode nothing reaches stdout and no progress appears on stderr, whatever the
    // failure.
    const ProgramRun silent = Run(std::string("--silent ") + c.arguments);
    EXPECT_EQ(silent.code, c.code) << silent.log;
    EXPECT_THAT(silent.log, HasSubstr(c.log_text));
    EXPECT_EQ(silent.out, "");
    EXPECT_THAT(silent.err, Not(HasSubstr("Update ")));
  }
  // The dialog names the miss and the status.
  std::filesystem::remove(dir_ / "given.sql");
  // Without --silent and with no script, the same code 1 comes with both messages on stdout.
  const ProgramRun none = Run("");
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.out, HasSubstr("No database script found\n"));
  EXPECT_THAT(none.out, HasSubstr("Database update script not found\n"));
}

TEST_F(OstraDBUpdTest, WrongPasswordIsADatabaseErrorWithoutThePassword) {
  // The ini is rewritten with a wrong password. The connect fails in CreateDatabaseIfNeeded with
  // code 3, and neither the log nor the output may show the password.
  WriteIni("not-the-password");
  dir_.write("given.sql", "USE " + db_->name() + ";\n");
  const ProgramRun run = Run("given.sql");
  EXPECT_EQ(run.code, 3);
  EXPECT_THAT(run.log, HasSubstr("CDBUpdateThread::CreateDatabaseIfNeeded Error: Access denied"));
  EXPECT_THAT(run.log, Not(HasSubstr("not-the-password")));
  EXPECT_THAT(run.out, HasSubstr("Database exception occurred. Pls. see logfile\n"));
}

TEST_F(OstraDBUpdTest, MissingDatabaseIniStopsBeforeAnyConnection) {
  dir_.write("given.sql", "USE " + db_->name() + ";\nCREATE TABLE t (Id INT);\n");
  // A missing file and a file whose only key has an empty value both count as no database.ini, so
  // both end with code 8.
  for (const char* ini : {"", "; only a comment\nDatabaseUser=\n"}) {
    std::filesystem::remove(dir_ / "database.ini");
    if (*ini != '\0') {
      dir_.write("database.ini", ini);
    }
    const ProgramRun run = Run("/SILENT given.sql");
    EXPECT_EQ(run.code, 8);
    // The expected first line is 60 characters long with its line feed, so comparing against it
    // plus substr(60) only checks that the log begins with it.
    EXPECT_EQ(run.log,
              "Init DB updater: Please add database.ini to local directory\n" + run.log.substr(60));
    EXPECT_THAT(run.log, Not(HasSubstr("Start database update")));
    EXPECT_THAT(run.err, HasSubstr("Error during database update, database.ini not found.\n"));
  }
  // Stopping before any connection leaves the test database without a single table.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                        db_->name() + "'"),
            "0");
}

TEST_F(OstraDBUpdTest, HelpAndWrongArguments) {
  const ProgramRun help = Run("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: OstraDBUpd [/SILENT|--silent] [SCRIPT.sql]"));
  // An unknown option exits with 64 and prints the usage on stderr.
  const ProgramRun wrong = Run("--bogus");
  EXPECT_EQ(wrong.code, 64);
  EXPECT_THAT(wrong.err, HasSubstr("Usage:"));
}

}  // namespace
}  // namespace cv::dbupdate
