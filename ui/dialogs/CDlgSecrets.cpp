/*
 * Serves the secrets page through the dialog host. A read handler lists the per-address RADIUS
 * secrets with each secret masked. Change handlers add or edit one row, delete the selected rows,
 * and store the default secret and the whitelist switch. Every database step runs through
 * RunDialogOperation on a fresh routing-database connection. A successful row write or delete then
 * calls tables_changed with the nassecrets table name so the routing side can reload it.
 */
#include "ui/dialogs/CDlgSecrets.h"

#include <nlohmann/json.hpp>

#include "db/tables/NasSecrets.h"
#include "service/routing/RoutingSnapshot.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogForm.h"
#include "ui/dialogs/UserEdit.h"

namespace cv::ui {

using nlohmann::json;

void CDlgSecrets::attach(DialogHost& host) {
  DialogServices& s = services_;
  host.read("secrets", [&s](const json&) {
    return RunDialogOperation(
        app::RoutingDatabaseParams(s.settings), "CDlgSecrets::DBFill", s.logger,
        [&s](db::DbConnection& connection) {
          json rows = json::array();
          for (const db::SNasSecretRow& row : db::ReadNasSecrets(connection)) {
            rows.push_back({{"id", row.SecretId},
                            {"address", row.IPAddress},
                            {"secret", row.Secret.empty() ? "" : kSecretMask}});
          }
          return json{{"rows", std::move(rows)},
                      {"DefaultSecret", s.settings.DefaultSecret.empty() ? "" : kSecretMask},
                      {"IpAddressWhitelist", s.settings.IpAddressWhitelist != 0}};
        });
  });

  // Add (no id) or change (id) one address.
  host.change("secrets/save", [&s](const json& form) {
    const std::string address = FormText(form, "address");
    const std::string typed = FormText(form, "secret");
    if (auto refused = CheckUserEdit(UserEditMode::Secret, typed, FormText(form, "repeat"))) {
      return *refused;
    }
    const auto id = ParseWhole(FormText(form, "id"), 0, UINT32_MAX);
    // A missing, unparsable or zero id means a new row: id "" adds a row, while id "7" changes row
    // 7.
    const bool add = !id || *id == 0;
    json answer = RunDialogOperation(
        app::RoutingDatabaseParams(s.settings),
        add ? "CDlgSecrets::DBAdd" : "CDlgSecrets::DBChange", s.logger,
        [&](db::DbConnection& connection) -> json {
          if (add) {
            return {{"id", db::AddNasSecretRow(connection, address, typed)}};
          }
          const auto stored = db::ReadNasSecretRow(connection, static_cast<std::uint32_t>(*id));
          if (!stored) {
            return {{"error", "The address no longer exists."}};
          }
          // The mask coming back means the operator left the field alone, so the stored secret is
          // written again instead of the eight asterisks.
          const std::string secret = typed == kSecretMask ? stored->Secret : typed;
          db::ChangeNasSecretRow(connection, stored->SecretId, address, secret);
          return {{"id", stored->SecretId}};
        });
    // Only a successful write puts "id" in the answer; a refusal, a vanished row or a database
    // error leaves the tables as they were, so no reload is asked for.
    if (answer.contains("id") && s.tables_changed) {
      s.tables_changed(routing::kNasSecretsTable);
    }
    return answer;
  });

  host.change("secrets/delete", [&s](const json& form) {
    const std::vector<std::uint32_t> ids = FormIds(form);
    json answer =
        RunDialogOperation(app::RoutingDatabaseParams(s.settings), "CDlgSecrets::DBDelete",
                           s.logger, [&ids](db::DbConnection& connection) {
                             // All rows or none.
                             connection.execute("START TRANSACTION");
                             for (const std::uint32_t id : ids) {
                               db::DeleteNasSecretRow(connection, id);
                             }
                             connection.execute("COMMIT");
                             return json{{"deleted", ids.size()}};
                           });
    if (answer.contains("deleted") && s.tables_changed) {
      s.tables_changed(routing::kNasSecretsTable);
    }
    return answer;
  });

  host.change("secrets/options", [&s](const json& form) {
    // FormSecret keeps the stored default secret while the field still shows the mask, so an
    // untouched field does not overwrite it.
    s.settings.DefaultSecret = FormSecret(form, "DefaultSecret", s.settings.DefaultSecret);
    s.settings.IpAddressWhitelist = FormFlag(form, "IpAddressWhitelist") ? 1 : 0;
    SettingsChanged(s);
    return json::object();
  });
}

}  // namespace cv::ui
