#pragma once

#include <string>
#include <vector>

#include "dbupdate/ScriptReader.h"

namespace cv::dbupdate {

// Where the runner sends its statements.
class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;
  // Runs one statement. A failure throws a std::exception whose what() is the server's
  // error text; the runner recognises tolerated errors by phrases in that text.
  virtual void execute(const std::string& statement) = 0;
};

// Receives the runner's log lines and progress (percent).
class UpdateReporter {
 public:
  virtual ~UpdateReporter() = default;
  virtual void log(const std::string& line) = 0;
  virtual void progress(int percent) = 0;
};

// Runs an update script statement by statement and turns it into an upgrade: statements
// are recognised by their first words, a CREATE TABLE of an existing table becomes one
// ALTER TABLE per column or key line, and errors that only mean "already in place" are
// tolerated. Statements are executed as soon as they are complete.
class ScriptRunner {
 public:
  ScriptRunner(ScriptReader& reader, StatementExecutor& executor, UpdateReporter& reporter);

  // Runs the rest of the script (the reader stands after the USE line). progress is the
  // percent to start from and is left at the last value posted. Returns the result code:
  // 0, or the last failure (3, 5, 6 or 7). An error of a statement that the runner does not
  // recognise is not caught: it leaves as the executor's exception.
  int ParseScriptAndUpdateDatabase(int& progress);

  // The column and key lines between the parentheses of a CREATE TABLE statement whose
  // lines are joined with "\r\n". Logs and returns nothing without "(".
  std::vector<std::string> GetColumnsFromTableDefinition(const std::string& statement,
                                                         const std::string& table);

 private:
  bool collectStatement(std::string& statement);
  bool executeBeginWordStatement(int& progress);
  bool runTableStep(int& progress);
  bool runDelimiterStep();
  void upgradeTable(const std::string& table, const std::string& statement);
  bool upgradeKey(const std::string& table, const std::string& definition);
  void log(const std::string& line) { reporter_.log(line); }

  ScriptReader& reader_;
  StatementExecutor& executor_;
  UpdateReporter& reporter_;
  std::string line_;
  std::string statement_;
  int result_ = 0;
};

}  // namespace cv::dbupdate
