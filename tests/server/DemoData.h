#pragma once

// Both schemas and the demo farm of sql/demo-data.sql on two test databases (the script's
// USE lines name the production databases, so its halves are run on the test ones).

#include <filesystem>
#include <string>

#include "support/SchemaLoader.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace cv::server::test {

inline void LoadDemoDatabases(const cv::test::TestDatabase& routing,
                              const cv::test::TestDatabase& ostra) {
  const std::filesystem::path source(CALLVANE_SOURCE_DIR);
  cv::test::LoadSchema(routing);
  cv::test::LoadSchema(ostra, source / "sql/zirerovevdb.sql");
  const std::string demo = cv::test::ReadFile(source / "sql/demo-data.sql");
  const std::string split = "USE zirerovevdb;";
  const std::size_t at = demo.find(split);
  cv::test::TempDir folder;
  const auto routing_half = folder.write("routing.sql", demo.substr(0, at));
  const auto ostra_half = folder.write("ostra.sql", demo.substr(at + split.size()));
  for (const std::string& statement : cv::test::SchemaStatements(routing_half)) {
    if (statement.find("SET @") == std::string::npos) {
      routing.exec(statement);
    }
  }
  // The password key is a session variable of the script.
  ostra.exec("SET @sip_radius_key = 'Ostra-Key-01'");
  for (const std::string& statement : cv::test::SchemaStatements(ostra_half)) {
    ostra.exec(statement);
  }
}

}  // namespace cv::server::test
