#pragma once

// The iMNP groups (tables gatewaygroup and groupdetails): one list row per detail row.

#include <cstdint>
#include <string>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

struct SGroupDetailRow {
  std::uint32_t group_id = 0;
  std::string group_name{};
  std::string code{};
  std::string label{};
  std::string direct_route{};
  std::int32_t group_flag = 0;
  std::int32_t is_lain = 0;
};

std::vector<SGroupDetailRow> ReadGroupDetails(DbConnection& connection);

// Adds a detail row to the group of that name, creating the group when it is missing.
// Returns the group's id.
std::uint32_t AddGroupDetail(DbConnection& connection, const SGroupDetailRow& row);

// Renames the row's group and rewrites the detail row that had old_code in old_group_id.
void ChangeGroupDetail(DbConnection& connection, std::uint32_t old_group_id,
                       const std::string& old_code, const SGroupDetailRow& row);

// Deletes one detail row; the group goes with its last row.
void DeleteGroupDetail(DbConnection& connection, std::uint32_t group_id, const std::string& code);

}  // namespace cv::db
