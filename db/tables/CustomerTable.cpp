/*
 * Reads, checks, stores and deletes customer groups in table customer. Text values are escaped
 * before they are formatted into statements. The id decides between insert and update, and deletes
 * take a list of ids.
 */
#include "db/tables/CustomerTable.h"

#include "db/Sql.h"
#include "db/tables/IdCondition.h"
#include "db/tables/TableStatements.h"

namespace cv::db {

std::vector<SCustomerRow> ReadCustomers(DbConnection& connection) {
  std::vector<SCustomerRow> rows;
  ForEachRow(connection,
             "SELECT CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, PriorityOrder "
             "FROM customer",
             [&](DbResult::Row row) {
               rows.push_back({
                   .id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)),
                   .name = DbResult::field(row, 1),
                   .prefix = DbResult::field(row, 2),
                   .max_overlap_channels = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 3)),
                   .priority_order = DbResult::field(row, 4),
               });
             });
  return rows;
}

std::optional<std::string> CheckCustomerPrefix(std::string& prefix, unsigned digits) {
  // Only spaces are trimmed, not tabs or other blanks, and the caller's string is changed in
  // place.
  const std::size_t first = prefix.find_first_not_of(' ');
  // A prefix of spaces only becomes empty, and that passes only when `digits` is 0.
  prefix = first == std::string::npos
               ? std::string()
               : prefix.substr(first, prefix.find_last_not_of(' ') - first + 1);
  // The length counts bytes. For example, "  123 " with digits 3 becomes "123" and gets no
  // message, while "12" gets the message.
  if (prefix.size() != digits) {
    return Format("Customer prefix should be exactly %u characters", digits);
  }
  return std::nullopt;
}

void StoreCustomer(DbConnection& connection, const SCustomerRow& customer) {
  const std::string name = connection.escape(customer.name);
  const std::string prefix = connection.escape(customer.prefix);
  const std::string order = connection.escape(customer.priority_order);
  // Id 0 means a new customer, and the database assigns its id. Any other id updates that row, and
  // a missing row changes nothing.
  if (customer.id == 0) {
    connection.execute(Format(
        "INSERT INTO customer (CustomerName, CustomerPrefix, MaxOverlapChannels, PriorityOrder) "
        "VALUES('%s', '%s', %u, '%s')",
        name.c_str(), prefix.c_str(), customer.max_overlap_channels, order.c_str()));
  } else {
    connection.execute(Format(
        "UPDATE customer SET CustomerName = '%s', CustomerPrefix = '%s',  MaxOverlapChannels = "
        "%u,PriorityOrder = '%s' WHERE CustomerId = %d",
        name.c_str(), prefix.c_str(), customer.max_overlap_channels, order.c_str(),
        static_cast<int>(customer.id)));
  }
}

void DeleteCustomers(DbConnection& connection, std::span<const std::uint32_t> ids) {
  const std::string condition = IdCondition(ids);
  // An empty condition runs no statement.
  if (!condition.empty()) {
    connection.execute(Format("DELETE FROM customer WHERE CustomerId %s", condition.c_str()));
  }
}

}  // namespace cv::db
