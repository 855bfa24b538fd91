#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/DbConnection.h"
#include "dbupdate/DatabaseIni.h"
#include "dbupdate/UpdateLog.h"
#include "platform/Messages.h"
#include "platform/WorkerThread.h"

namespace cv::dbupdate {

class ScriptReader;

// The dialog's mailbox: receives DbUpdateProgress (percent) and DbUpdateResult (code).
using DialogPost = std::function<void(MsgId id, int value)>;

// The updater's worker: reads "database.ini" and writes "DBUpd.log" in the program's
// directory, creates the database named by the script's USE line and runs the script
// through the ScriptRunner against it. Driven by DbUpdateStart and DbUpdateEnd.
class CDBUpdateThread {
 public:
  CDBUpdateThread(std::filesystem::path program_directory, DialogPost dialog);
  ~CDBUpdateThread();

  CDBUpdateThread(const CDBUpdateThread&) = delete;
  CDBUpdateThread& operator=(const CDBUpdateThread&) = delete;

  // Starts the thread; its first job deletes the old log, reads "database.ini" and logs
  // the settings. Runs once.
  void start();

  // DbUpdateStart with the script to run (empty: the first "*.sql" of the program's
  // directory), or DbUpdateEnd. Other messages are ignored.
  void post(MsgId id, std::string script_path = {});

  // Posts DbUpdateEnd and waits for the thread; false when it did not end within limit.
  bool end(std::chrono::milliseconds limit);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  void initialise();
  void onStart(const std::string& script_path);
  int DoDatabaseUpdate();
  int OpenDBScript();
  int GetDatabaseNameFromScript(ScriptReader& reader);
  int CreateDatabaseIfNeeded();
  void log(const std::string& line) const;
  void postDialog(MsgId id, int value) const;

  std::filesystem::path program_directory_;
  DialogPost dialog_;
  DatabaseSettings settings_;
  bool ini_missing_ = false;
  std::string script_path_;
  std::unique_ptr<std::FILE, FileCloser> script_;
  std::unique_ptr<UpdateLog> log_;
  std::unique_ptr<db::DbConnection> connection_;
  WorkerThread thread_{"OstraDBUpd"};
};

// The alphabetically first regular file ending in ".sql" in directory; empty if none.
std::filesystem::path FindFirstScript(const std::filesystem::path& directory);

// The directory of the running program (of /proc/self/exe).
std::filesystem::path ProgramDirectory();

}  // namespace cv::dbupdate
