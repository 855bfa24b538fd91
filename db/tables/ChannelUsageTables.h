#pragma once

// The rows of the channel usage windows: prefixes with the LAIN:SubId combinations that
// serve them, and carriers with their prefixes.

#include <cstdint>
#include <string>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

struct SUsageCarrier {
  std::string lain{};
  std::int32_t sub_id = 0;
};

struct SUsagePrefix {
  std::string prefix{};
  std::vector<SUsageCarrier> carriers{};  // the LAIN:SubId combinations with this prefix
};

// Every prefix that a carrier has, with its carriers.
std::vector<SUsagePrefix> ReadUsagePrefixes(DbConnection& connection);

struct SUsageLain {
  std::uint32_t carrier_id = 0;
  std::string lain{};
  std::int32_t sub_id = 0;
  std::string prefixes{};  // comma-separated
};

// Every carrier by name with its prefixes.
std::vector<SUsageLain> ReadUsageLains(DbConnection& connection);

}  // namespace cv::db
