/*
 * Registers three page calls for the iMNP list: a read that lists every stored row with its id,
 * address and port, a store that adds or changes one row, and a delete of a set of ids. Each call
 * runs against the routing database through RunDialogOperation, under an operation name used for
 * logging.
 */
#include "ui/dialogs/CDlgImnpList.h"

#include <nlohmann/json.hpp>

#include "db/tables/ImnpTable.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogInput.h"

namespace cv::ui {

using nlohmann::json;

void CDlgImnpList::attach(DialogHost& host) {
  host.read("imnps/list", [this](const json&) {
    return RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgImnp::PopulateList", services_.logger,
        [](db::DbConnection& connection) {
          json rows = json::array();
          for (const db::SImnpRow& row : db::ReadImnps(connection)) {
            rows.push_back({{"id", row.id}, {"address", row.address}, {"port", row.port}});
          }
          return json{{"rows", std::move(rows)}};
        });
  });

  // {id (0: add), address, port}
  host.change("imnps/store", [this](const json& input) {
    // An id of 0 means a new row; a missing id or one outside the 32-bit range refuses the call
    // before any database work.
    const auto id = InputNumber(input, "id", 0, UINT32_MAX);
    if (!id) {
      return json{{"error", "Unknown iMNP."}};
    }
    const auto port = InputNumber(input, "port", 0, 65535);
    if (!port) {
      return RangeError("Port", 0, 65535);
    }
    const db::SImnpRow imnp{.id = static_cast<std::uint32_t>(*id),
                            .address = InputText(input, "address"),
                            .port = static_cast<std::uint32_t>(*port)};
    // Add and change both use the same StoreImnp call; only the logged operation name tells them
    // apart.
    return RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                              *id == 0 ? "CDlgImnp::DBAddImnp" : "CDlgImnp::DBChangeImnp",
                              services_.logger, [&](db::DbConnection& connection) {
                                db::StoreImnp(connection, imnp);
                                return json::object();
                              });
  });

  host.change("imnps/delete", [this](const json& input) {
    // Nothing is deleted when the ids can't be read from the input.
    const auto ids = InputIds(input);
    if (!ids) {
      return json{{"error", "Unknown iMNP."}};
    }
    return RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                              "CDlgImnp::DBDeleteImnp", services_.logger,
                              [&](db::DbConnection& connection) {
                                db::DeleteImnps(connection, *ids);
                                return json::object();
                              });
  });
}

}  // namespace cv::ui
