// The project's schema scripts through the real OstraDBUpd: each runs on an empty database
// and again on its own result, both without error, and the second run leaves the schema as
// the first one made it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::dbupdate {
namespace {

// Parameterised by the file name of a schema script. Each instance gets its own test database, a
// copy of the program and a database.ini for the test server.
class SchemaScriptsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    server_ = test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    db_ = std::make_unique<test::TestDatabase>(*server_, "cvt_schema");
    std::filesystem::copy_file(OSTRADBUPD_PATH, dir_ / "OstraDBUpd");
    dir_.write("database.ini", "DatabaseHost = " + server_->host + "\nDatabaseUser = " +
                                   server_->user + "\nDatabasePassword = " + server_->password +
                                   "\nDatabasePort = " + std::to_string(server_->port) + "\n");
  }

  // The script with its USE line pointed at this test's own database.
  void CopyScript(const std::string& name) {
    // The script is read from the source tree's sql folder; an empty text fails the test, since
    // there would be nothing to run.
    const std::string text =
        test::ReadFile(std::filesystem::path(CALLVANE_SOURCE_DIR) / "sql" / name);
    ASSERT_FALSE(text.empty()) << name;
    // multiline lets ^ match at every line start, so the first USE line anywhere is found. Only
    // that line is replaced, and the text before and after it is kept as it is.
    const std::regex use_line(R"(^USE [A-Za-z0-9_$]+;)", std::regex::multiline);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, use_line)) << name << " has no USE line";
    dir_.write(name, match.prefix().str() + "USE " + db_->name() + ";" + match.suffix().str());
  }

  int Run(const std::string& script) {
    // Output is discarded; the reason for a failure is read from DBUpd.log through Log().
    const std::string command =
        "cd '" + dir_.path().string() + "' && ./OstraDBUpd /SILENT " + script + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // A run ended by a signal gives -1, which never equals the 0 the test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SHOW CREATE TABLE of every table, without the auto-increment counter (data, not schema).
  std::map<std::string, std::string> Schema() {
    auto connection = db_->connect();
    std::map<std::string, std::string> tables;
    {
      // The listing query is scoped so its result is released before the per-table queries use the
      // same connection.
      db::CMyQuery query(connection->handle());
      db::DbResult list(query.query(), "SHOW TABLES");
      for (auto row = list.first(); row != nullptr; row = list.next()) {
        // operator[] inserts each table name with an empty definition, which the next loop fills
        // in.
        tables[db::DbResult::field(row, 0)];
      }
    }
    // AUTO_INCREMENT=n grows with inserted rows, so it could differ between runs even when the
    // schema does not change.
    const std::regex counter(R"( AUTO_INCREMENT=\d+)");
    for (auto& [table, definition] : tables) {
      db::CMyQuery query(connection->handle());
      db::DbResult result(query.query(), "SHOW CREATE TABLE `" + table + "`");
      // Column 1 of SHOW CREATE TABLE is the statement; column 0 is the table name.
      definition = std::regex_replace(db::DbResult::field(result.first(), 1), counter, "");
    }
    return tables;
  }

  std::string Log() { return test::ReadFile(dir_ / "DBUpd.log"); }

  std::unique_ptr<test::DbServer> server_;
  std::unique_ptr<test::TestDatabase> db_;
  test::TempDir dir_;
};

TEST_P(SchemaScriptsTest, SecondRunSucceedsAndChangesNothing) {
  const std::string script = GetParam();
  // The ASSERTs in CopyScript only leave the helper, so ASSERT_NO_FATAL_FAILURE is what stops the
  // test here.
  ASSERT_NO_FATAL_FAILURE(CopyScript(script));

  ASSERT_EQ(Run(script), 0) << Log();
  const auto first = Schema();
  EXPECT_FALSE(first.empty());

  // The second run meets the tables the first one made, so it goes through the upgrade path. The
  // maps are keyed by table name, so SHOW TABLES order does not matter.
  ASSERT_EQ(Run(script), 0) << Log();
  const auto second = Schema();
  EXPECT_EQ(second, first);
}

INSTANTIATE_TEST_SUITE_P(Scripts, SchemaScriptsTest,
                         ::testing::Values("redezidadordb.sql", "zirerovevdb.sql"),
                         [](const auto& info) {
                           // Test names keep the part before the first '.', because gtest
                           // parameter names may hold only letters, digits and underscores.
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace cv::dbupdate
