/*
 * Serves the iMNP group details: a list read and the add, change and delete changes. ReadRow turns
 * the edit fields into a row or a range-error answer, and both add and change use it. A change
 * that ends without an error tells routing about the group details table. Change passes group_id
 * with old_code and delete passes group_id with code, so a row is addressed by both values.
 */
#include "ui/dialogs/CDlgGatewayGroups.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "db/tables/GatewayGroupTables.h"
#include "service/routing/RoutingSnapshot.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogInput.h"

namespace cv::ui {

using nlohmann::json;

namespace {

// The edit dialog's fields, or the message for a number out of range.
std::variant<db::SGroupDetailRow, json> ReadRow(const json& input) {
  // group_flag may be any signed 32-bit value, but is_lain must be exactly 0 or 1. For example, 2
  // is refused with the "Is LAIN?" range message.
  const auto flag = InputNumber(input, "group_flag", INT32_MIN, INT32_MAX);
  if (!flag) {
    return RangeError("Group Flag", INT32_MIN, INT32_MAX);
  }
  const auto is_lain = InputNumber(input, "is_lain", 0, 1);
  if (!is_lain) {
    return RangeError("Is LAIN?", 0, 1);
  }
  // group_id stays at its default here: add answers with the id AddGroupDetail returns, and change
  // reads group_id on its own.
  return db::SGroupDetailRow{.group_name = InputText(input, "group_name"),
                             .code = InputText(input, "code"),
                             .label = InputText(input, "label"),
                             .direct_route = InputText(input, "direct_route"),
                             .group_flag = static_cast<std::int32_t>(*flag),
                             .is_lain = static_cast<std::int32_t>(*is_lain)};
}

}  // namespace

void CDlgGatewayGroups::attach(DialogHost& host) {
  const auto changed = [this](json answer) {
    if (!answer.contains("error") && services_.tables_changed) {
      services_.tables_changed(routing::kGroupDetailsTable);
    }
    return answer;
  };

  // Each row goes out with all its stored fields, group_id included, which change and delete send
  // back.
  host.read("imnp-groups/list", [this](const json&) {
    return RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgGatewayGroup::PopulateList",
        services_.logger, [](db::DbConnection& connection) {
          json rows = json::array();
          for (const db::SGroupDetailRow& row : db::ReadGroupDetails(connection)) {
            rows.push_back({{"group_id", row.group_id},
                            {"group_name", row.group_name},
                            {"code", row.code},
                            {"label", row.label},
                            {"direct_route", row.direct_route},
                            {"group_flag", row.group_flag},
                            {"is_lain", row.is_lain}});
          }
          return json{{"rows", std::move(rows)}};
        });
  });

  // {group_name, code, label, direct_route, group_flag, is_lain}
  host.change("imnp-groups/add", [this, changed](const json& input) {
    auto row = ReadRow(input);
    // A range error returns as is, outside the changed wrapper, so routing is not told.
    if (auto* error = std::get_if<json>(&row)) {
      return *error;
    }
    return changed(RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgGatewayGroup::DBAddGroup",
        services_.logger, [&](db::DbConnection& connection) {
          return json{
              {"group_id", db::AddGroupDetail(connection, std::get<db::SGroupDetailRow>(row))}};
        }));
  });

  // The same fields and the row's group_id and old_code.
  host.change("imnp-groups/change", [this, changed](const json& input) {
    auto row = ReadRow(input);
    if (auto* error = std::get_if<json>(&row)) {
      return *error;
    }
    // The edit fields are checked before group_id, so when both are wrong the range error is
    // reported.
    const auto group_id = InputNumber(input, "group_id", 0, UINT32_MAX);
    if (!group_id) {
      return json{{"error", "Unknown iMNP group."}};
    }
    return changed(RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgGatewayGroup::DBChangeGroup",
        services_.logger, [&](db::DbConnection& connection) {
          db::ChangeGroupDetail(connection, static_cast<std::uint32_t>(*group_id),
                                InputText(input, "old_code"), std::get<db::SGroupDetailRow>(row));
          return json::object();
        }));
  });

  // {rows: [{group_id, code}]}
  host.change("imnp-groups/delete", [this, changed](const json& input) {
    const auto rows = input.find("rows");
    if (rows == input.end() || !rows->is_array()) {
      return json{{"error", "Unknown iMNP group."}};
    }
    // Every pair is checked before the database is touched, so one bad group_id refuses the whole
    // delete and nothing is removed.
    std::vector<std::pair<std::uint32_t, std::string>> keys;
    for (const json& row : *rows) {
      const auto group_id = InputNumber(row, "group_id", 0, UINT32_MAX);
      if (!group_id) {
        return json{{"error", "Unknown iMNP group."}};
      }
      keys.emplace_back(static_cast<std::uint32_t>(*group_id), InputText(row, "code"));
    }
    return changed(RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                                      "CDlgGatewayGroup::DBDeleteGroup", services_.logger,
                                      [&](db::DbConnection& connection) {
                                        // One delete per pair, in the order the page sent them,
                                        // all within this one operation.
                                        for (const auto& [group_id, code] : keys) {
                                          db::DeleteGroupDetail(connection, group_id, code);
                                        }
                                        return json::object();
                                      }));
  });
}

}  // namespace cv::ui
