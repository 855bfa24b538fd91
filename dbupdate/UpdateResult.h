#pragma once

#include <string>

namespace cv::dbupdate {

// Result codes of one database update; the program's exit code in silent mode.
enum class UpdateResult : int {
  Success = 0,
  ScriptNotFound = 1,
  DatabaseNameEmpty = 2,
  DatabaseException = 3,
  UpdateError = 4,
  ScriptException = 5,
  TableNameUnparsable = 6,
  Unknown = 7,
  DatabaseIniMissing = 8,
};

// The status line text for a result code.
std::string StatusText(int code);

}  // namespace cv::dbupdate
