/*
 * Reads, adds, changes and deletes rows of `accesstable`. Each read goes through the shared
 * id/text row reader. Writes either run one statement on the connection or escape through a fresh
 * query on its handle.
 */
#include "db/tables/AccessTable.h"

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "db/tables/IdTextRows.h"

namespace cv::db {

namespace {

std::vector<SAccessTableRow> Rows(DbConnection& connection, const std::string& statement) {
  return ReadIdTextRows<SAccessTableRow>(connection, statement);
}

}  // namespace

std::vector<SAccessTableRow> ReadAccessTable(DbConnection& connection) {
  return Rows(connection, "SELECT AccessTableId, UserName, Password FROM accesstable");
}

std::optional<SAccessTableRow> ReadAccessTableRow(DbConnection& connection, std::uint32_t id) {
  // The id is an unsigned number formatted with %u, so no escaping is needed.
  auto rows =
      Rows(connection, Format("SELECT AccessTableId, UserName, Password FROM accesstable WHERE "
                              "AccessTableId = %u",
                              id));
  // With several rows for the id, only the first is returned.
  if (rows.empty()) {
    return std::nullopt;
  }
  return std::move(rows.front());
}

std::uint32_t AddAccessTableRow(DbConnection& connection, std::string_view user,
                                std::string_view password) {
  // ensure() comes before the query is built, because the query is made from the current handle,
  // which a reconnect may replace.
  connection.ensure();
  CMyQuery query(connection.handle());
  query.exec(Format("INSERT INTO accesstable (UserName, Password) VALUES('%s', '%s')",
                    query.escape(user).c_str(), query.escape(password).c_str()));
  // The new id is read from the same query that ran the INSERT, before the query is destroyed.
  return static_cast<std::uint32_t>(query.query().insert_id());
}

void ChangeAccessTableRow(DbConnection& connection, std::uint32_t id, std::string_view user,
                          std::string_view password) {
  connection.ensure();
  CMyQuery query(connection.handle());
  // Changing an id that does not exist changes no row and is not reported.
  query.exec(
      Format("UPDATE accesstable SET UserName = '%s', Password = '%s' WHERE AccessTableId = %u",
             query.escape(user).c_str(), query.escape(password).c_str(), id));
}

void DeleteAccessTableRow(DbConnection& connection, std::uint32_t id) {
  // execute() ensures the connection itself, so no explicit ensure() is needed here.
  connection.execute(Format("DELETE FROM accesstable WHERE AccessTableId = %u", id));
}

}  // namespace cv::db
