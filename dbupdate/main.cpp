// OstraDBUpd: creates or upgrades a MySQL/MariaDB database from an SQL script.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "dbupdate/CDBUpdateThread.h"
#include "dbupdate/COstraDBUpdDlg.h"

namespace {
// Outside the update's result codes 0 to 8, so a command-line mistake cannot be taken for an
// update result.
constexpr int kUsageError = 64;

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: OstraDBUpd [/SILENT|--silent] [SCRIPT.sql]\n"
               "\n"
               "Creates or upgrades the database named by the script's USE line, with the\n"
               "connection settings of database.ini in the program's directory. Without a\n"
               "script, the first *.sql file of the program's directory is run. The log is\n"
               "DBUpd.log in the program's directory.\n"
               "\n"
               "  /SILENT, --silent  print nothing but errors\n"
               "  --help             this text\n"
               "\n"
               "Exit code: the update's result (0 = success, 1 = script not found, 2 = no\n"
               "database name in the script, 3 = database error, 5 = script read error,\n"
               "6 = table name not parsable, 7 = bad DELIMITER line, 8 = no database.ini);\n"
               "64 = wrong command line.\n");
}
}  // namespace

// Parses the options in any order. Help ends the program at once with 0, while an unknown "-"
// option or a second script path ends it with 64. Otherwise the program directory, silent flag and
// script go to the dialog, whose run result becomes the exit code.
int main(int argc, char** argv) {
  bool silent = false;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "/SILENT" || argument == "--silent") {
      silent = true;
    } else if (argument == "--help" || argument == "-h" || argument == "/?") {
      PrintUsage(stdout);
      return 0;
    } else if (argument.starts_with("-") || !script.empty()) {
      std::fprintf(stderr, "OstraDBUpd: unexpected argument '%s'\n", argv[i]);
      PrintUsage(stderr);
      return kUsageError;
    } else {
      std::error_code error;
      // The script path is made absolute. If that fails, it is kept as given. An empty path is
      // passed on unchanged.
      script = std::filesystem::absolute(argument, error).string();
      if (error) {
        script = argument;
      }
    }
  }
  cv::dbupdate::COstraDBUpdDlg dialog(cv::dbupdate::ProgramDirectory(), silent);
  return dialog.run(script);
}
