/*
 * Serves the carrier dialogs: reads of carriers, iMNP ids and prefix priorities, and changes that
 * store or delete carriers or save one prefix's priorities. Each change handler checks its input
 * numbers first and answers with an error before any database work, then runs its query as a
 * routing database operation. Every change answer then passes through Changed, which refills the
 * channel model's Sub Id priority lists from the tables and tells routing that the carriers table
 * changed. That keeps the in-memory lists and routing in step with what was stored.
 */
#include "ui/dialogs/CDlgCarrierList.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "db/tables/CarrierTables.h"
#include "db/tables/ImnpTable.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/RoutingSnapshot.h"
#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/DialogInput.h"

namespace cv::ui {

using nlohmann::json;

namespace {

// Upper bounds for the Sub Id and priority inputs; at INT32_MAX every accepted value keeps its
// value through the casts to the 32-bit fields below.
constexpr std::int64_t kMaxSubId = INT32_MAX;
constexpr std::int64_t kMaxPriority = INT32_MAX;

// The page's field names for a carrier row; precede_with_lain goes out as "precede", the same key
// the store handler reads back.
json CarrierJson(const db::SCarrierRow& row) {
  return {{"id", row.id},
          {"name", row.name},
          {"lain", row.lain},
          {"sub_id", row.sub_id},
          {"prefixes", row.prefixes},
          {"imnp_ids", row.imnp_ids},
          {"precede", row.precede_with_lain}};
}

// Both priority reads answer in this {rows: [...]} shape; no rows gives an empty array.
json PriorityJson(const std::vector<db::SPrefixPriority>& rows) {
  json list = json::array();
  for (const db::SPrefixPriority& row : rows) {
    list.push_back(
        {{"prefix", row.prefix}, {"carrier", row.carrier_name}, {"priority", row.priority}});
  }
  return {{"rows", std::move(list)}};
}

}  // namespace

// An error answer returns at once, with no rebuild and no notification. Otherwise routing is told
// even when the rebuild failed, because the change itself is already stored.
json CDlgCarrierList::Changed(json answer) {
  if (answer.contains("error")) {
    return answer;
  }
  json rebuilt = RunDialogOperation(
      app::RoutingDatabaseParams(services_.settings), "CDlgCarrierList::DBUpdateSubIdPriorities",
      services_.logger, [&](db::DbConnection& connection) {
        const std::vector<db::SLainSubId> rows = db::ReadSubIdPriorityRows(connection);
        channels::SubIdPriorityLists& lists = services_.model.subIdPriorities();
        // Clearing and refilling under the lists' own mutex keeps other users of the model from
        // seeing the lists empty or half filled.
        std::lock_guard lock(lists.mutex());
        lists.clear();
        for (const db::SLainSubId& row : rows) {
          lists.append(row.lain, row.sub_id);
        }
        return json::object();
      });
  if (services_.tables_changed) {
    services_.tables_changed(routing::kCarriersTable);
  }
  // The change itself is stored; a failed rebuild is reported all the same.
  return rebuilt.contains("error") ? rebuilt : answer;
}

void CDlgCarrierList::attach(DialogHost& host) {
  host.read("carriers/list", [this](const json&) {
    return RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                              "CDlgCarrierList::PopulateList", services_.logger,
                              [](db::DbConnection& connection) {
                                json rows = json::array();
                                for (const db::SCarrierRow& row : db::ReadCarriers(connection)) {
                                  rows.push_back(CarrierJson(row));
                                }
                                return json{{"rows", std::move(rows)}};
                              });
  });

  host.read("carriers/imnp-ids", [this](const json&) {
    return RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                              "CDlgEditCarrier::PopulateImnpIds", services_.logger,
                              [](db::DbConnection& connection) {
                                return json{{"ids", db::ReadImnpIds(connection)}};
                              });
  });

  // {id (0: add), name, lain, sub_id, prefixes, imnp_ids, precede}
  host.change("carriers/store", [this](const json& input) {
    // id 0 means add; any other id names the carrier to change. An id or sub_id that InputNumber
    // rejects ends the request here, with no database work.
    const auto id = InputNumber(input, "id", 0, UINT32_MAX);
    const auto sub_id = InputNumber(input, "sub_id", 0, kMaxSubId);
    if (!id) {
      return json{{"error", "Unknown carrier."}};
    }
    if (!sub_id) {
      return RangeError("Carrier Sub Id", 0, kMaxSubId);
    }
    const db::SCarrierEdit carrier{.name = InputText(input, "name"),
                                   .lain = InputText(input, "lain"),
                                   .sub_id = static_cast<std::uint32_t>(*sub_id),
                                   .precede_with_lain = InputFlag(input, "precede"),
                                   .prefixes = InputText(input, "prefixes"),
                                   .imnp_ids = InputText(input, "imnp_ids")};
    // Only the operation name depends on the id; both cases store through StoreCarrier with the id
    // as given.
    const char* operation =
        *id == 0 ? "CDlgCarrierList::DBAddCarrier" : "CDlgCarrierList::DBChangeCarrierPrefixes";
    return Changed(RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), operation, services_.logger,
        [&](db::DbConnection& connection) {
          // With iMNP servers to choose from, every prefix needs its iMNP id.
          if (!db::ReadImnpIds(connection).empty() &&
              db::CountCommas(carrier.prefixes) != db::CountCommas(carrier.imnp_ids)) {
            // For example, prefixes "0171,0172" (one comma) with imnp_ids "5" (no comma) is
            // refused while any iMNP id exists. With no iMNP ids in the table, the counts are not
            // compared.
            return json{{"error",
                         "Number of carrier prefixes and iMNP Ids do not match;\nSpecify iMNP Id "
                         "for each carrier prefix."}};
          }
          // The answer carries whatever StoreCarrier returns as the id.
          return json{
              {"id", db::StoreCarrier(connection, static_cast<std::uint32_t>(*id), carrier)}};
        }));
  });

  // {ids: [...]}
  host.change("carriers/delete", [this](const json& input) {
    // A list that InputIds rejects stops the delete before any database work.
    const auto ids = InputIds(input);
    if (!ids) {
      return json{{"error", "Unknown carrier."}};
    }
    return Changed(RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                                      "CDlgCarrierList::DBDeleteCarrier", services_.logger,
                                      [&](db::DbConnection& connection) {
                                        db::DeleteCarriers(connection, *ids);
                                        return json::object();
                                      }));
  });

  // ?carrier=<id>: "Carrier Prefix Priorities..." of the selected carrier.
  host.read("carriers/prefix-priorities", [this](const json& input) {
    // The carrier id comes from the query string, so it is range-checked the same way as a form
    // id.
    const auto id = InputNumber(input, "carrier", 0, UINT32_MAX);
    if (!id) {
      return json{{"error", "Unknown carrier."}};
    }
    return RunDialogOperation(app::RoutingDatabaseParams(services_.settings),
                              "CDlgCarrierPrefix::PopulateList", services_.logger,
                              [&](db::DbConnection& connection) {
                                return PriorityJson(db::ReadCarrierPrefixPriorities(
                                    connection, static_cast<std::uint32_t>(*id)));
                              });
  });

  // ?prefix=<prefix>: the priority editor's rows.
  host.read("carriers/priority-editor", [this](const json& input) {
    return RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgPrefixPriority::PopulateList",
        services_.logger, [&](db::DbConnection& connection) {
          // The prefix goes to the query as InputText gives it, with no check of its own.
          return PriorityJson(db::ReadPrefixPriorities(connection, InputText(input, "prefix")));
        });
  });

  // {prefix, rows: [{carrier, priority}]}: the operator confirmed the edited priorities.
  host.change("carriers/priorities", [this](const json& input) {
    // Every row is checked before the database is touched, so one priority out of range refuses
    // the whole list and nothing is saved.
    std::vector<db::SPrefixPriority> rows;
    const auto list = input.find("rows");
    if (list == input.end() || !list->is_array()) {
      return json{{"error", "No priorities."}};
    }
    for (const json& row : *list) {
      const auto priority = InputNumber(row, "priority", 0, kMaxPriority);
      if (!priority) {
        return RangeError("Priority", 0, kMaxPriority);
      }
      rows.push_back({.carrier_name = InputText(row, "carrier"),
                      .priority = static_cast<std::int32_t>(*priority)});
    }
    return Changed(RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgPrefixPriority::DBSavePriorities",
        services_.logger, [&](db::DbConnection& connection) {
          // All checked rows are applied for the one prefix in a single call.
          db::ApplyPrefixPriorities(connection, InputText(input, "prefix"), rows);
          return json::object();
        }));
  });
}

}  // namespace cv::ui
