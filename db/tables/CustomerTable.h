#pragma once

// The customer groups (table customer).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

struct SCustomerRow {
  std::uint32_t id = 0;
  std::string name{};
  std::string prefix{};
  std::uint32_t max_overlap_channels = 0;
  std::string priority_order{};  // customer ids separated by commas
};

std::vector<SCustomerRow> ReadCustomers(DbConnection& connection);

// Trims blanks off the prefix; the message when it has not exactly `digits` characters.
std::optional<std::string> CheckCustomerPrefix(std::string& prefix, unsigned digits);

// Inserts (id 0) or changes a customer.
void StoreCustomer(DbConnection& connection, const SCustomerRow& customer);
void DeleteCustomers(DbConnection& connection, std::span<const std::uint32_t> ids);

}  // namespace cv::db
