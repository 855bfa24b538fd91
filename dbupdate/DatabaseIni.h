#pragma once

#include <filesystem>
#include <string>

namespace cv::dbupdate {

// Connection parameters of the updater with their defaults, overridden by "database.ini".
struct DatabaseSettings {
  std::string host;  // empty: localhost
  std::string name = "zirerovevdb";
  std::string user = "vemtauser";
  std::string password = "qerno";
  int port = 3306;
};

// Reads "database.ini" into settings. Each line is "Key = value", the value ending at the
// first ";" or blank (the rest of the line is a comment); keys are case-sensitive; other
// lines are ignored. Returns true when the file opened and at least one key was read.
bool ReadDatabaseIni(const std::filesystem::path& path, DatabaseSettings& settings);

}  // namespace cv::dbupdate
