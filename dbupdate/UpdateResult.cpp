/*
 * Maps an update result code to the status line shown to the user. Each known code has fixed text.
 */
#include "dbupdate/UpdateResult.h"

#include <cstdio>

namespace cv::dbupdate {

std::string StatusText(int code) {
  switch (code) {
    case 0:
      return "Database successfully updated";
    case 1:
      return "Database update script not found";
    case 2:
      return "Database name in update script is empty";
    case 3:
      return "Database exception occurred. Pls. see logfile";
    case 4:
      return "Error during database update. Pls. see logfile";
    case 5:
      return "Error during database update, script exception. Pls. see logfile";
    case 6:
      return "Error during database update, table name cannot be parsed.";
    case 8:
      return "Error during database update, database.ini not found.";
    // Unlisted codes, such as 7, get a generic line with the number. snprintf cuts the text to the
    // 80-byte buffer.
    default: {
      char text[80];
      std::snprintf(text, sizeof text, "Database update: Unknown result. Error code: %d", code);
      return text;
    }
  }
}

}  // namespace cv::dbupdate
