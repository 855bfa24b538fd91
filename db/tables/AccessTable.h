#pragma once

// The users of the routing database (`accesstable`): SIP Digest and RADIUS passwords of the
// gateways and SIP peers that ask for routes. Passwords are stored in plain, as the routing
// service compares them; callers never hand them to a page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

struct SAccessTableRow {
  std::uint32_t AccessTableId = 0;
  std::string UserName;
  std::string Password;
};

// Every row in the table's order. Throws on a database error.
std::vector<SAccessTableRow> ReadAccessTable(DbConnection& connection);
// One row by id, or nothing.
std::optional<SAccessTableRow> ReadAccessTableRow(DbConnection& connection, std::uint32_t id);
// Inserts a user and returns its id.
std::uint32_t AddAccessTableRow(DbConnection& connection, std::string_view user,
                                std::string_view password);
void ChangeAccessTableRow(DbConnection& connection, std::uint32_t id, std::string_view user,
                          std::string_view password);
void DeleteAccessTableRow(DbConnection& connection, std::uint32_t id);

}  // namespace cv::db
