#pragma once

// What the database benchmarks share: the database server from the test environment
// (CALLVANE_TEST_DB_*) and table definitions taken from the schema scripts in sql/.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/Settings.h"

namespace cv::bench {

inline std::string Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

inline app::SDatabaseParams Parameters(const char* database) {
  return {database, Environment("CALLVANE_TEST_DB_HOST", "127.0.0.1"),
          Environment("CALLVANE_TEST_DB_USER", "cvtest"),
          Environment("CALLVANE_TEST_DB_PASSWORD", ""),
          std::stoi(Environment("CALLVANE_TEST_DB_PORT", "3306"))};
}

// One table's definition from a schema script of sql/.
inline std::string TableDefinition(const char* script_name, const std::string& table) {
  const auto script =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "sql" / script_name;
  std::ifstream file(script);
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  const std::size_t begin = all.find("CREATE TABLE IF NOT EXISTS " + table + " (");
  const std::size_t end = all.find(';', begin);
  if (begin == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("no table " + table + " in " + script.string());
  }
  return all.substr(begin, end - begin);
}

}  // namespace cv::bench
