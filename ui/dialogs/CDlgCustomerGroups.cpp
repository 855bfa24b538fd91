/*
 * Serves the customer list and its add, change and delete actions on the routing database. The
 * changed wrapper tells routing about the customer table after each change that did not answer
 * with an error, and passes errors back untouched. The store handler checks the id, the prefix
 * length and the overlap count, in that order, before any database work.
 */
#include "ui/dialogs/CDlgCustomerGroups.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/tables/CustomerTable.h"
#include "service/routing/RoutingSnapshot.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogInput.h"

namespace cv::ui {

using nlohmann::json;

void CDlgCustomerGroups::attach(DialogHost& host) {
  const auto changed = [this](json answer) {
    if (!answer.contains("error") && services_.tables_changed) {
      services_.tables_changed(routing::kCustomerTable);
    }
    return answer;
  };

  host.read("customers/list", [this](const json&) {
    return RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgCustomerGroup::PopulateList",
        services_.logger, [this](db::DbConnection& connection) {
          json rows = json::array();
          for (const db::SCustomerRow& row : db::ReadCustomers(connection)) {
            rows.push_back({{"id", row.id},
                            {"name", row.name},
                            {"prefix", row.prefix},
                            {"max_overlap", row.max_overlap_channels},
                            {"priority_order", row.priority_order}});
          }
          // The configured prefix length goes out with the rows.
          return json{{"rows", std::move(rows)},
                      {"prefix_digits", services_.settings.NumDigitsCustomerPrefix}};
        });
  });

  // {id (0: add), name, prefix, max_overlap, priority_order}; a wrong prefix length answers
  // {"error", "field": "prefix"} so the page puts the focus back there.
  host.change("customers/store", [this, changed](const json& input) {
    const auto id = InputNumber(input, "id", 0, UINT32_MAX);
    if (!id) {
      return json{{"error", "Unknown customer."}};
    }
    db::SCustomerRow customer{.id = static_cast<std::uint32_t>(*id),
                              .name = InputText(input, "name"),
                              .prefix = InputText(input, "prefix"),
                              .priority_order = InputText(input, "priority_order")};
    // A negative NumDigitsCustomerPrefix is clamped to 0 before the unsigned cast, which would
    // otherwise turn it into a huge length. For example, -1 becomes 0.
    const unsigned digits =
        static_cast<unsigned>(std::max(0, services_.settings.NumDigitsCustomerPrefix));
    // The prefix is checked before max_overlap, so a form with both wrong reports the prefix.
    if (auto message = db::CheckCustomerPrefix(customer.prefix, digits)) {
      return json{{"error", *message}, {"field", "prefix"}};
    }
    // max_overlap may use the whole unsigned 32-bit range.
    const auto overlap = InputNumber(input, "max_overlap", 0, UINT32_MAX);
    if (!overlap) {
      return RangeError("Maximum overlap channels", 0, UINT32_MAX);
    }
    customer.max_overlap_channels = static_cast<std::uint32_t>(*overlap);
    // id 0 only picks the add operation name; StoreCustomer gets the row with its id either way.
    return changed(RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings),
        *id == 0 ? "CDlgCustomerGroup::DBAddCustomer" : "CDlgCustomerGroup::DBChangeCustomer",
        services_.logger, [&](db::DbConnection& connection) {
          db::StoreCustomer(connection, customer);
          return json::object();
        }));
  });

  host.change("customers/delete", [this, changed](const json& input) {
    // A list that InputIds rejects stops the delete before any database work.
    const auto ids = InputIds(input);
    if (!ids) {
      return json{{"error", "Unknown customer."}};
    }
    return changed(RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                                      "CDlgCustomerGroup::DBDeleteCustomer", services_.logger,
                                      [&](db::DbConnection& connection) {
                                        db::DeleteCustomers(connection, *ids);
                                        return json::object();
                                      }));
  });
}

}  // namespace cv::ui
