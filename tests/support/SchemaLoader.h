#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestDatabase.h"

namespace cv::test {

// The routing database schema script of the source tree.
std::filesystem::path RoutingSchemaScript();

// The statements of a schema script: whole-line "#" comments and the USE line left out,
// split at ";". Enough for the project's own scripts, which keep semicolons out of values.
std::vector<std::string> SchemaStatements(const std::filesystem::path& script);

// Runs the script's statements on the test database (its tables, created empty).
void LoadSchema(const TestDatabase& database,
                const std::filesystem::path& script = RoutingSchemaScript());

}  // namespace cv::test
