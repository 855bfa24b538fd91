/*
 * Manages gateway groups (gatewaygroup) and their detail rows (groupdetails), which refer to a
 * group by GroupId. A group exists as long as it has details: adding a detail creates its group by
 * name when needed, and deleting the last detail removes the group. Each write runs inside
 * InTransaction.
 */
#include "db/tables/GatewayGroupTables.h"

#include <optional>

#include "db/Sql.h"
#include "db/tables/TableStatements.h"

namespace cv::db {

std::vector<SGroupDetailRow> ReadGroupDetails(DbConnection& connection) {
  std::vector<SGroupDetailRow> rows;
  // The inner join lists only groups that have details, one row per detail. GroupName comes at
  // column 0 and GroupId at column 1, so the reads below map columns by index.
  ForEachRow(connection,
             "SELECT t1.GroupName, t1.GroupId, t2.Code, t2.Label, t2.DirectRoute, t2.GroupFlag, "
             "t2.IsLAIN FROM gatewaygroup t1, groupdetails t2 WHERE t1.GroupId = t2.GroupId "
             "ORDER BY t2.GroupId",
             [&](DbResult::Row row) {
               rows.push_back({
                   .group_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 1)),
                   .group_name = DbResult::field(row, 0),
                   .code = DbResult::field(row, 2),
                   .label = DbResult::field(row, 3),
                   .direct_route = DbResult::field(row, 4),
                   .group_flag = static_cast<std::int32_t>(DbResult::asInt(row, 5)),
                   .is_lain = static_cast<std::int32_t>(DbResult::asInt(row, 6)),
               });
             });
  return rows;
}

namespace {

std::optional<std::uint32_t> FindGroup(DbConnection& connection, const std::string& escaped_name) {
  std::optional<std::uint32_t> id;
  ForEachRow(connection,
             Format("SELECT GroupId FROM gatewaygroup WHERE GroupName='%s'", escaped_name.c_str()),
             [&](DbResult::Row row) {
               // When several groups share the name, the first row returned wins.
               if (!id) {
                 id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0));
               }
             });
  return id;
}

}  // namespace

std::uint32_t AddGroupDetail(DbConnection& connection, const SGroupDetailRow& row) {
  const std::string name = connection.escape(row.group_name);
  std::uint32_t group_id = 0;
  InTransaction(connection, [&] {
    std::optional<std::uint32_t> found = FindGroup(connection, name);
    if (!found) {
      connection.execute(Format("INSERT INTO gatewaygroup (GroupName) VALUES('%s')", name.c_str()));
      // After inserting, the group is looked up again by name to get its id.
      found = FindGroup(connection, name);
    }
    // If the group still cannot be found, the detail is stored under GroupId 0.
    group_id = found.value_or(0);
    connection.execute(
        Format("INSERT INTO groupdetails (GroupId, Code, Label, DirectRoute, GroupFlag, IsLAIN) "
               "VALUES(%u, '%s', '%s', '%s', %d, %d)",
               group_id, connection.escape(row.code).c_str(), connection.escape(row.label).c_str(),
               connection.escape(row.direct_route).c_str(), row.group_flag, row.is_lain));
  });
  return group_id;
}

void ChangeGroupDetail(DbConnection& connection, std::uint32_t old_group_id,
                       const std::string& old_code, const SGroupDetailRow& row) {
  InTransaction(connection, [&] {
    // Renaming touches the group row, so every detail of that group shows the new name.
    connection.execute(Format("UPDATE gatewaygroup SET GroupName = '%s' WHERE GroupId = %d",
                              connection.escape(row.group_name).c_str(),
                              static_cast<int>(old_group_id)));
    // The detail is found by its old code within the old group. GroupId is written back unchanged,
    // so this call never moves a detail to another group.
    connection.execute(Format(
        "UPDATE groupdetails SET GroupId = %u, Code = '%s', Label = '%s',DirectRoute = '%s', "
        "GroupFlag = %d, IsLAIN = %d WHERE  Code = '%s' AND GroupId = %d",
        old_group_id, connection.escape(row.code).c_str(), connection.escape(row.label).c_str(),
        connection.escape(row.direct_route).c_str(), row.group_flag, row.is_lain,
        connection.escape(old_code).c_str(), static_cast<int>(old_group_id)));
  });
}

void DeleteGroupDetail(DbConnection& connection, std::uint32_t group_id, const std::string& code) {
  InTransaction(connection, [&] {
    connection.execute(Format("DELETE FROM groupdetails WHERE GroupId = %u AND Code = '%s'",
                              group_id, connection.escape(code).c_str()));
    // Any remaining row for the group keeps it. The check runs in the same transaction, after the
    // delete.
    bool rows_left = false;
    // Lower case: table names are case-sensitive on a Linux server.
    ForEachRow(connection, Format("SELECT GroupId FROM groupdetails WHERE GroupId = %u", group_id),
               [&](DbResult::Row) { rows_left = true; });
    if (!rows_left) {
      // The group row is removed only once its last detail is gone.
      connection.execute(Format("DELETE FROM gatewaygroup WHERE GroupId = %u", group_id));
    }
  });
}

}  // namespace cv::db
