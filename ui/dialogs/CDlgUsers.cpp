/*
 * Serves the users page. The read handler lists the accesstable rows with passwords masked,
 * together with the two SIP authentication switches. Change handlers add or edit one user, delete
 * the selected users, and store the switches. Each database step opens its own routing-database
 * connection through RunDialogOperation. A successful write or delete then reports the access
 * table through tables_changed so the routing data can be reloaded.
 */
#include "ui/dialogs/CDlgUsers.h"

#include <nlohmann/json.hpp>

#include "db/tables/AccessTable.h"
#include "service/routing/RoutingSnapshot.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogForm.h"
#include "ui/dialogs/UserEdit.h"

namespace cv::ui {

using nlohmann::json;

void CDlgUsers::attach(DialogHost& host) {
  DialogServices& s = services_;
  host.read("users", [&s](const json&) {
    return RunDialogOperation(
        app::RoutingDatabaseParams(s.settings), "CDlgUsers::DBFill", s.logger,
        [&s](db::DbConnection& connection) {
          json rows = json::array();
          for (const db::SAccessTableRow& row : db::ReadAccessTable(connection)) {
            rows.push_back({{"id", row.AccessTableId},
                            {"user", row.UserName},
                            {"password", row.Password.empty() ? "" : kSecretMask}});
          }
          return json{
              {"rows", std::move(rows)},
              {"RequireSipAuthentication", s.settings.RequireSipAuthentication != 0},
              {"RequireOstraSipAuthentication", s.settings.RequireOstraSipAuthentication != 0}};
        });
  });

  // Add (no id) or change (id) one user.
  host.change("users/save", [&s](const json& form) {
    const std::string user = FormText(form, "user");
    const std::string typed = FormText(form, "password");
    // A refusal from CheckUserEdit goes back to the page as it is, and nothing reaches the
    // database.
    if (auto refused = CheckUserEdit(UserEditMode::User, typed, FormText(form, "repeat"))) {
      return *refused;
    }
    const auto id = ParseWhole(FormText(form, "id"), 0, UINT32_MAX);
    const bool add = !id || *id == 0;
    json answer = RunDialogOperation(
        app::RoutingDatabaseParams(s.settings), add ? "CDlgUsers::DBAdd" : "CDlgUsers::DBChange",
        s.logger, [&](db::DbConnection& connection) -> json {
          if (add) {
            return {{"id", db::AddAccessTableRow(connection, user, typed)}};
          }
          // The row is read again because the page may hold a stale list; a user deleted in the
          // meantime gives an error instead of a write.
          const auto stored = db::ReadAccessTableRow(connection, static_cast<std::uint32_t>(*id));
          if (!stored) {
            return {{"error", "The user no longer exists."}};
          }
          // The mask returned unchanged keeps the stored password; any other typed text replaces
          // it.
          const std::string password = typed == kSecretMask ? stored->Password : typed;
          db::ChangeAccessTableRow(connection, stored->AccessTableId, user, password);
          return {{"id", stored->AccessTableId}};
        });
    if (answer.contains("id") && s.tables_changed) {
      s.tables_changed(routing::kAccessTable);
    }
    return answer;
  });

  host.change("users/delete", [&s](const json& form) {
    const std::vector<std::uint32_t> ids = FormIds(form);
    json answer = RunDialogOperation(app::RoutingDatabaseParams(s.settings), "CDlgUsers::DBDelete",
                                     s.logger, [&ids](db::DbConnection& connection) {
                                       // All rows or none.
                                       connection.execute("START TRANSACTION");
                                       for (const std::uint32_t id : ids) {
                                         db::DeleteAccessTableRow(connection, id);
                                       }
                                       connection.execute("COMMIT");
                                       return json{{"deleted", ids.size()}};
                                     });
    if (answer.contains("deleted") && s.tables_changed) {
      s.tables_changed(routing::kAccessTable);
    }
    return answer;
  });

  host.change("users/options", [&s](const json& form) {
    // Each switch is stored as 1 or 0, and the record is then written through SettingsChanged.
    s.settings.RequireSipAuthentication = FormFlag(form, "RequireSipAuthentication") ? 1 : 0;
    s.settings.RequireOstraSipAuthentication =
        FormFlag(form, "RequireOstraSipAuthentication") ? 1 : 0;
    SettingsChanged(s);
    return json::object();
  });
}

}  // namespace cv::ui
