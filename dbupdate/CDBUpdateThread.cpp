/*
 * Runs a database update script on a worker thread and reports progress and a result code through
 * a dialog callback. start queues initialise, which clears the log and reads database.ini; each
 * DbUpdateStart queues onStart, which calls DoDatabaseUpdate. That opens the script, takes the
 * database name from its first USE line, creates the database over a server-level connection,
 * reconnects to it and lets ScriptRunner execute the script. The codes are 0 for success, 1 for no
 * script, 2 for no usable name, 3 for a database or other exception and 8 for a missing
 * database.ini; onStart ends by posting DbUpdateResult with the code.
 */
#include "dbupdate/CDBUpdateThread.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include "db/CMyQuery.h"
#include "db/Sql.h"
#include "dbupdate/ConnectionExecutor.h"
#include "dbupdate/ScriptReader.h"
#include "dbupdate/ScriptRunner.h"

namespace cv::dbupdate {

namespace {
constexpr const char* kPasswordMask = "********";

// Local time in the locale's "%c" form for the start and end banners; localtime_r fills a local
// struct instead of shared static storage.
std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%c", &local);
  return text;
}

// Names that can stand in "CREATE DATABASE IF NOT EXISTS %s" without quoting.
bool IsPlainDatabaseName(const std::string& name) {
  if (name.empty()) {
    return false;
  }
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_' && c != '$') {
      return false;
    }
  }
  return true;
}

// Log lines go to the log, progress to the dialog.
class WorkerReporter : public UpdateReporter {
 public:
  // Adapts two callbacks to the runner's reporter interface, so the runner never touches the
  // thread's log or dialog directly.
  WorkerReporter(std::function<void(const std::string&)> log, std::function<void(int)> progress)
      : log_(std::move(log)), progress_(std::move(progress)) {}
  void log(const std::string& line) override { log_(line); }
  void progress(int percent) override { progress_(percent); }

 private:
  std::function<void(const std::string&)> log_;
  std::function<void(int)> progress_;
};
}  // namespace

// Walks the directory with error codes instead of exceptions. A failure opening it, advancing, or
// checking a file's type ends the walk with the best file found so far. Among the regular ".sql"
// files it keeps the smallest file name, so "b.sql" and "a.sql" give "a.sql".
std::filesystem::path FindFirstScript(const std::filesystem::path& directory) {
  std::filesystem::path first;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() == ".sql" && it->is_regular_file(error) &&
        (first.empty() || path.filename() < first.filename())) {
      first = path;
    }
  }
  return first;
}

// Falls back to the current working directory when /proc/self/exe cannot be read; if that also
// fails, current_path returns an empty path.
std::filesystem::path ProgramDirectory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::filesystem::current_path(error);
  }
  return program.parent_path();
}

CDBUpdateThread::CDBUpdateThread(std::filesystem::path program_directory, DialogPost dialog)
    : program_directory_(std::move(program_directory)), dialog_(std::move(dialog)) {}

CDBUpdateThread::~CDBUpdateThread() {
  if (thread_.started()) {
    end(std::chrono::seconds(1));
  }
}

void CDBUpdateThread::start() {
  if (thread_.started()) {
    return;
  }
  // initialise is queued before the thread starts, ahead of any onStart posted later.
  thread_.post([this] { initialise(); });
  thread_.start();
}

void CDBUpdateThread::post(MsgId id, std::string script_path) {
  switch (id) {
    case MsgId::DbUpdateStart:
      thread_.post([this, path = std::move(script_path)] { onStart(path); });
      break;
    case MsgId::DbUpdateEnd:
      // The stop request carries log_.reset, closing the log on the worker's side; log() checks
      // log_, so later calls write nothing.
      thread_.requestStop([this] { log_.reset(); });
      break;
    default:
      break;
  }
}

bool CDBUpdateThread::end(std::chrono::milliseconds limit) {
  post(MsgId::DbUpdateEnd);
  return thread_.join(limit);
}

void CDBUpdateThread::log(const std::string& line) const {
  if (log_) {
    log_->write(line);
  }
}

void CDBUpdateThread::postDialog(MsgId id, int value) const {
  if (dialog_) {
    dialog_(id, value);
  }
}

void CDBUpdateThread::initialise() {
  settings_ = DatabaseSettings{};
  // A missing or keyless file leaves the defaults in settings_ but marks the updater unusable, and
  // onStart then reports 8 without touching the database.
  ini_missing_ = !ReadDatabaseIni(program_directory_ / "database.ini", settings_);
  log_ = std::make_unique<UpdateLog>(program_directory_ / "DBUpd.log");
  log_->clear();
  if (ini_missing_) {
    log("Init DB updater: Please add database.ini to local directory");
    return;
  }
  const std::string own_path = program_directory_.string() + "/";
  log(db::Format("Init DB updater: Own path = %s", own_path.c_str()));
  // The password never goes into the log.
  log(db::Format("DBHost:%s, DBUser:%s, DBPw:%s, DBPort:%d", settings_.host.c_str(),
                 settings_.user.c_str(), kPasswordMask, settings_.port));
}

void CDBUpdateThread::onStart(const std::string& script_path) {
  script_path_ = script_path;
  // 8 stays the result only when database.ini was missing and no update was tried.
  int result = 8;
  if (!ini_missing_) {
    try {
      result = DoDatabaseUpdate();
    } catch (const std::exception& error) {
      // Nothing may end the worker: whatever escaped is a failed update.
      log(db::Format("%s Error: %s", "CDBUpdateThread::DoDatabaseUpdate", error.what()));
      result = 3;
    }
    // Closes the script file whether DoDatabaseUpdate returned early or threw.
    script_.reset();
  }
  const std::string time = LocalTime();
  if (result == 0) {
    log(db::Format(
        "[%s]******************Database update finished successfully*****************************",
        time.c_str()));
  } else {
    log(
        db::Format("[%s]******************Database update failed and returned: %d "
                   "*****************************",
                   time.c_str(), result));
  }
  postDialog(MsgId::DbUpdateResult, result);
}

int CDBUpdateThread::OpenDBScript() {
  // An empty path means the alphabetically first ".sql" of the program directory; it is remembered
  // in script_path_ for the log.
  if (script_path_.empty()) {
    const std::filesystem::path found = FindFirstScript(program_directory_);
    if (found.empty()) {
      const std::string pattern = (program_directory_ / "*.sql").string();
      log(db::Format("Invalid File Handle for (%s). GetLastError reports %d\n", pattern.c_str(),
                     ENOENT));
      return 1;
    }
    script_path_ = found.string();
    log(db::Format("Database upgrade file found %s", script_path_.c_str()));
  }
  script_.reset(std::fopen(script_path_.c_str(), "rb"));
  if (!script_) {
    log(db::Format("Database upgrade file %s cannot be opened. fopen_s returned %d ",
                   script_path_.c_str(), errno));
    return 1;
  }
  struct stat status {};
  // Rejects a path that opened but is not a regular file, such as a directory, and closes it again
  // before returning 1.
  if (fstat(fileno(script_.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
    log(db::Format("%s: File: [%s] could not be opened", "CDBUpdateThread::OpenDBScript",
                   script_path_.c_str()));
    script_.reset();
    return 1;
  }
  return 0;
}

int CDBUpdateThread::GetDatabaseNameFromScript(ScriptReader& reader) {
  std::string line;
  try {
    // Reads line by line until one contains "USE " or "use ". Only this first such line counts,
    // and a bad name there returns 2 without looking further. These lines are consumed from the
    // same reader that DoDatabaseUpdate then gives to the runner.
    while (reader.readLine(line)) {
      auto use = line.find("USE ");
      if (use == std::string::npos) {
        use = line.find("use ");
      }
      if (use == std::string::npos) {
        continue;
      }
      // The text after the keyword loses leading blanks and semicolons, is cut at the first ';'
      // and loses trailing blanks, so "USE  shopdb ;" gives "shopdb".
      std::string name = line.substr(use + 4);
      const auto begin = name.find_first_not_of(" ;");
      name.erase(0, begin == std::string::npos ? name.size() : begin);
      if (const auto semicolon = name.find(';'); semicolon != std::string::npos) {
        name.erase(semicolon);
      }
      if (const auto last = name.find_last_not_of(" ;"); last != std::string::npos) {
        name.erase(last + 1);
      } else {
        name.clear();
      }
      if (name.empty()) {
        return 2;
      }
      // The name goes into CREATE DATABASE as it stands: take only plain identifiers.
      if (!IsPlainDatabaseName(name)) {
        log(db::Format("%s Error: Invalid database name in update script: %s",
                       "CDBUpdateThread::GetDatabaseNameFromScript", name.c_str()));
        return 2;
      }
      settings_.name = name;
      return 0;
    }
  } catch (const ScriptFileError& error) {
    // A read failure is logged and falls through to 2, the same code as a script without a USE
    // line.
    log(db::Format("%s: Filexception: [%s], cause:%d", "CDBUpdateThread::GetDatabaseNameFromScript",
                   error.what(), error.cause()));
  }
  return 2;
}

int CDBUpdateThread::CreateDatabaseIfNeeded() {
  try {
    // Connects without choosing a database, since the one named in the script may not exist yet.
    connection_->open("", settings_.host, settings_.user, settings_.password,
                      static_cast<unsigned>(settings_.port));
    db::CMyQuery query(connection_->handle());
    query.exec(db::Format("CREATE DATABASE IF NOT EXISTS %s", settings_.name.c_str()));
  } catch (const std::exception& error) {
    log(db::Format("%s Error: %s", "CDBUpdateThread::CreateDatabaseIfNeeded", error.what()));
    return 3;
  }
  return 0;
}

int CDBUpdateThread::DoDatabaseUpdate() {
  log(db::Format("[%s]---------------------Start database update------------------",
                 LocalTime().c_str()));
  if (const int result = OpenDBScript(); result != 0) {
    return result;
  }
  ScriptReader reader(script_.get(), script_path_);
  if (const int result = GetDatabaseNameFromScript(reader); result != 0) {
    return result;
  }
  connection_ = std::make_unique<db::DbConnection>();
  int result = CreateDatabaseIfNeeded();
  if (result == 0) {
    // progress is passed by reference: the runner advances it, and the loop below counts on from
    // where the runner stopped up to 99, one step every 10 ms. A runner stopping at 90 yields nine
    // more posts over about 90 ms.
    int progress = 1;
    postDialog(MsgId::DbUpdateProgress, progress);
    try {
      connection_->open(settings_.name, settings_.host, settings_.user, settings_.password,
                        static_cast<unsigned>(settings_.port));
      ConnectionExecutor executor(connection_->handle());
      WorkerReporter reporter(
          [this](const std::string& line) { log(line); },
          [this](int percent) { postDialog(MsgId::DbUpdateProgress, percent); });
      ScriptRunner runner(reader, executor, reporter);
      result = runner.ParseScriptAndUpdateDatabase(progress);
      while (progress < 99) {
        ++progress;
        postDialog(MsgId::DbUpdateProgress, progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } catch (const std::exception& error) {
      log(db::Format("%s Error: %s", "CDBUpdateThread::DoDatabaseUpdate", error.what()));
      result = 3;
    }
  }
  // A failing disconnect is ignored, so the update's own result is what gets returned.
  try {
    connection_->disconnect();
  } catch (...) {
  }
  connection_.reset();
  script_.reset();
  return result;
}

}  // namespace cv::dbupdate
