/*
 * Reads, stores and deletes iMNP server rows in table imnp, mapping the columns iMNPId, IPAddress
 * and Port onto SImnpRow by position. StoreImnp picks an insert or an update from the row's id.
 * DeleteImnps turns its id list into one condition through IdCondition, so any number of servers
 * goes in a single statement.
 */
#include "db/tables/ImnpTable.h"

#include "db/Sql.h"
#include "db/tables/IdCondition.h"
#include "db/tables/TableStatements.h"

namespace cv::db {

std::vector<SImnpRow> ReadImnps(DbConnection& connection) {
  std::vector<SImnpRow> rows;
  ForEachRow(connection, "SELECT iMNPId, IPAddress, Port FROM imnp", [&](DbResult::Row row) {
    rows.push_back({.id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)),
                    .address = DbResult::field(row, 1),
                    .port = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 2))});
  });
  return rows;
}

std::vector<std::uint32_t> ReadImnpIds(DbConnection& connection) {
  std::vector<std::uint32_t> ids;
  ForEachRow(connection, "SELECT iMNPId FROM imnp", [&](DbResult::Row row) {
    ids.push_back(static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)));
  });
  return ids;
}

void StoreImnp(DbConnection& connection, const SImnpRow& imnp) {
  const std::string address = connection.escape(imnp.address);
  // Id 0 marks a new server, and the database assigns its iMNPId. The new id is not read back
  // here, so callers reread the list to learn it.
  if (imnp.id == 0) {
    connection.execute(
        Format("INSERT INTO imnp (IPAddress, Port) VALUES('%s', %u)", address.c_str(), imnp.port));
  } else {
    // The address was escaped once above for either statement. Port and id go in as plain numbers.
    connection.execute(Format("UPDATE imnp SET IPAddress = '%s', Port = %u WHERE iMNPId = %d",
                              address.c_str(), imnp.port, static_cast<int>(imnp.id)));
  }
}

void DeleteImnps(DbConnection& connection, std::span<const std::uint32_t> ids) {
  const std::string condition = IdCondition(ids);
  // An empty id list yields an empty condition, so no statement runs at all. One id 7 gives "WHERE
  // iMNPId = 7", and ids 3 and 9 give "WHERE iMNPId IN (3,9)".
  if (!condition.empty()) {
    connection.execute(Format("DELETE FROM imnp WHERE iMNPId %s", condition.c_str()));
  }
}

}  // namespace cv::db
