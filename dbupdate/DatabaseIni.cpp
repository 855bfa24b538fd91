/*
 * Parses database.ini line by line into DatabaseSettings, overwriting only the recognised keys and
 * leaving the defaults for the rest.
 */
#include "dbupdate/DatabaseIni.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace cv::dbupdate {

namespace {
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Strips every character of set from both ends, so Trim(" Port ;", " ;") is "Port"; empty text, or
// text made only of set, gives an empty view.
std::string_view Trim(std::string_view text, std::string_view set) {
  const auto begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(set) - begin + 1);
}
}  // namespace

bool ReadDatabaseIni(const std::filesystem::path& path, DatabaseSettings& settings) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    return false;
  }
  bool any_key = false;
  char line[256];
  char key[256];
  char value[256];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    // Both buffers are as large as the line, so the unbounded conversions cannot overflow.
    if (std::sscanf(line, "%[^=;]= %[^; ]", key, value) != 2) {
      continue;
    }
    const std::string_view name = Trim(key, " ;");
    const std::string value_text(Trim(value, " \t\r\n\v\f"));
    if (name == "DatabaseHost") {
      settings.host = value_text;
    } else if (name == "DatabaseName") {
      settings.name = value_text;
    } else if (name == "DatabaseUser") {
      settings.user = value_text;
    } else if (name == "DatabasePassword") {
      settings.password = value_text;
    } else if (name == "DatabasePort") {
      // atoi gives 0 for a value that is not a number.
      settings.port = std::atoi(value_text.c_str());
    } else if (name != "DatabasePipeName") {
      continue;  // a comment or an unknown key
    }
    any_key = true;
  }
  return any_key;
}

}  // namespace cv::dbupdate
