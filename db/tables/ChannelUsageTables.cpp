/*
 * Builds the rows of the channel usage views from carriers and carrierprefix. Both readers first
 * fetch a list and then fill in details: by matching a second result against an index, or by one
 * query per carrier.
 */
#include "db/tables/ChannelUsageTables.h"

#include <map>

#include "db/Sql.h"
#include "db/tables/TableStatements.h"

namespace cv::db {

std::vector<SUsagePrefix> ReadUsagePrefixes(DbConnection& connection) {
  std::vector<SUsagePrefix> prefixes;
  // Maps each prefix to its position in `prefixes`, so the second result can be attached without
  // searching the vector.
  std::map<std::string, std::size_t, std::less<>> index;
  ForEachRow(connection,
             "SELECT DISTINCT carrierprefix.Prefix FROM carriers, carrierprefix WHERE "
             "carriers.CarrierId = carrierprefix.CarrierId",
             [&](DbResult::Row row) {
               std::string prefix = DbResult::field(row, 0);
               // emplace keeps the first position if a prefix came twice.
               index.emplace(prefix, prefixes.size());
               prefixes.push_back({.prefix = std::move(prefix)});
             });
  // Each distinct prefix/LAIN/SubId combination is appended to its prefix. Combinations whose
  // prefix is not in the index are ignored. Rows keep the server's order, since neither statement
  // sorts.
  ForEachRow(connection,
             "SELECT DISTINCT carrierprefix.Prefix, carriers.LAIN, carriers.CarrierSubId FROM "
             "carriers, carrierprefix WHERE carriers.CarrierId = carrierprefix.CarrierId",
             [&](DbResult::Row row) {
               const auto found = index.find(DbResult::field(row, 0));
               if (found != index.end()) {
                 prefixes[found->second].carriers.push_back(
                     {.lain = DbResult::field(row, 1),
                      .sub_id = static_cast<std::int32_t>(DbResult::asInt(row, 2))});
               }
             });
  return prefixes;
}

std::vector<SUsageLain> ReadUsageLains(DbConnection& connection) {
  std::vector<SUsageLain> rows;
  ForEachRow(
      connection, "SELECT CarrierId, LAIN, CarrierSubId from carriers ORDER BY CarrierName ASC",
      [&](DbResult::Row row) {
        rows.push_back({.carrier_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)),
                        .lain = DbResult::field(row, 1),
                        .sub_id = static_cast<std::int32_t>(DbResult::asInt(row, 2))});
      });
  // One query per carrier joins its prefixes in ascending order with commas, for example
  // "49,4930". A carrier without prefixes keeps an empty list.
  for (SUsageLain& carrier : rows) {
    ForEachRow(connection,
               Format("SELECT Prefix from carrierprefix WHERE CarrierId = %u ORDER BY Prefix ASC",
                      carrier.carrier_id),
               [&](DbResult::Row row) {
                 if (!carrier.prefixes.empty()) {
                   carrier.prefixes += ',';
                 }
                 carrier.prefixes += DbResult::field(row, 0);
               });
  }
  return rows;
}

}  // namespace cv::db
