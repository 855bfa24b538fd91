/*
 * Reads and edits the nassecrets table, which holds one client address with its secret per row.
 * Reads go through ReadIdTextRows, which maps the selected SecretId, IPAddress and Secret columns
 * by position onto SNasSecretRow, so the select lists must keep that order. Inserts and updates
 * escape both texts through their own query object. The insert returns the new SecretId from that
 * object's insert id.
 */
#include "db/tables/NasSecrets.h"

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "db/tables/IdTextRows.h"

namespace cv::db {

namespace {

std::vector<SNasSecretRow> Rows(DbConnection& connection, const std::string& statement) {
  return ReadIdTextRows<SNasSecretRow>(connection, statement);
}

}  // namespace

std::vector<SNasSecretRow> ReadNasSecrets(DbConnection& connection) {
  return Rows(connection, "SELECT SecretId, IPAddress, Secret FROM nassecrets");
}

std::optional<SNasSecretRow> ReadNasSecretRow(DbConnection& connection, std::uint32_t id) {
  auto rows =
      Rows(connection,
           Format("SELECT SecretId, IPAddress, Secret FROM nassecrets WHERE SecretId = %u", id));
  // An id with no row gives an empty vector and so no value. Otherwise only the first row read is
  // returned.
  if (rows.empty()) {
    return std::nullopt;
  }
  return std::move(rows.front());
}

std::uint32_t AddNasSecretRow(DbConnection& connection, std::string_view address,
                              std::string_view secret) {
  connection.ensure();
  CMyQuery query(connection.handle());
  query.exec(Format("INSERT INTO nassecrets (IPAddress, Secret) VALUES('%s', '%s')",
                    query.escape(address).c_str(), query.escape(secret).c_str()));
  // The insert id comes from the same query object that ran the insert, so it is the id of this
  // new row.
  return static_cast<std::uint32_t>(query.query().insert_id());
}

void ChangeNasSecretRow(DbConnection& connection, std::uint32_t id, std::string_view address,
                        std::string_view secret) {
  connection.ensure();
  CMyQuery query(connection.handle());
  // The id is a number formatted with %u, so only the two texts need escaping.
  query.exec(Format("UPDATE nassecrets SET IPAddress = '%s', Secret = '%s' WHERE SecretId = %u",
                    query.escape(address).c_str(), query.escape(secret).c_str(), id));
}

void DeleteNasSecretRow(DbConnection& connection, std::uint32_t id) {
  connection.execute(Format("DELETE FROM nassecrets WHERE SecretId = %u", id));
}

}  // namespace cv::db
