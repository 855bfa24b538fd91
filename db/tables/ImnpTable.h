#pragma once

// The iMNP servers (table imnp).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

struct SImnpRow {
  std::uint32_t id = 0;
  std::string address{};
  std::uint32_t port = 0;
};

std::vector<SImnpRow> ReadImnps(DbConnection& connection);
// The ids alone (the carrier dialog's iMNP Id list).
std::vector<std::uint32_t> ReadImnpIds(DbConnection& connection);
// Inserts (id 0) or changes a server.
void StoreImnp(DbConnection& connection, const SImnpRow& imnp);
void DeleteImnps(DbConnection& connection, std::span<const std::uint32_t> ids);

}  // namespace cv::db
