#pragma once

// The RADIUS shared secrets per client address (`nassecrets`). Requests from an address
// without a row use the default secret; with the whitelist switch on, only listed
// addresses are answered. Secrets are never handed to a page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

struct SNasSecretRow {
  std::uint32_t SecretId = 0;
  std::string IPAddress;
  std::string Secret;
};

// Every row in the table's order. Throws on a database error.
std::vector<SNasSecretRow> ReadNasSecrets(DbConnection& connection);
// One row by id, or nothing.
std::optional<SNasSecretRow> ReadNasSecretRow(DbConnection& connection, std::uint32_t id);
// Inserts an address with its secret (empty allowed) and returns its id.
std::uint32_t AddNasSecretRow(DbConnection& connection, std::string_view address,
                              std::string_view secret);
void ChangeNasSecretRow(DbConnection& connection, std::uint32_t id, std::string_view address,
                        std::string_view secret);
void DeleteNasSecretRow(DbConnection& connection, std::uint32_t id);

}  // namespace cv::db
