/*
 * Reads and writes carriers and their prefixes for the carrier, priority and Sub Id views. Reads
 * take one statement for the carrier list and then one per carrier or prefix. Writes escape every
 * text value, then run all of their statements inside InTransaction. A prefix's Priority ranks the
 * carriers that share that prefix. StoreCarrier hands out the next number to each carrier that
 * gets the prefix, and ApplyPrefixPriorities sets the numbers by carrier name.
 */
#include "db/tables/CarrierTables.h"

#include <algorithm>

#include "db/Sql.h"
#include "db/tables/IdCondition.h"
#include "db/tables/TableStatements.h"

namespace cv::db {

std::vector<SCarrierRow> ReadCarriers(DbConnection& connection) {
  std::vector<SCarrierRow> carriers;
  ForEachRow(connection,
             "SELECT CarrierId, CarrierName, LAIN, CarrierSubId, PrecedeNumberWithLAIN from "
             "carriers ORDER BY CarrierName ASC",
             [&](DbResult::Row row) {
               carriers.push_back(SCarrierRow{
                   .id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)),
                   .name = DbResult::field(row, 1),
                   .lain = DbResult::field(row, 2),
                   .sub_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 3)),
                   .precede_with_lain = DbResult::asInt(row, 4) != 0,
               });
             });
  // One extra query per carrier builds its comma lists. For example, prefixes 49 with iMNP 1 and
  // 4930 with iMNP 2 give "49,4930" and "1,2".
  for (SCarrierRow& carrier : carriers) {
    ForEachRow(connection,
               Format("SELECT Prefix, iMNPId from carrierprefix WHERE CarrierId = %u ORDER BY "
                      "Prefix ASC",
                      carrier.id),
               [&](DbResult::Row row) {
                 // The separator is added to both lists only when the prefix list is already
                 // non-empty. This keeps the two lists aligned even when an iMNP id is NULL, which
                 // gives an empty piece.
                 if (!carrier.prefixes.empty()) {
                   carrier.prefixes += ',';
                   carrier.imnp_ids += ',';
                 }
                 carrier.prefixes += DbResult::field(row, 0);
                 carrier.imnp_ids += DbResult::field(row, 1);
               });
  }
  return carriers;
}

std::vector<std::string> SplitPrefixes(std::string_view text) {
  constexpr std::string_view kTrim = ", .:";
  std::vector<std::string> prefixes;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma, substr(0, npos) takes the rest of the text as the last piece.
    std::string_view piece = text.substr(0, comma);
    const std::size_t first = piece.find_first_not_of(kTrim);
    // A piece made only of trim characters or blanks is dropped. For example, "49, 4930.,," gives
    // "49" and "4930".
    if (first != std::string_view::npos) {
      // Trims both ends. For " 4930.", first is 1 and the last kept character is at 4, so the
      // length is 4 and the result is "4930".
      piece = piece.substr(first, piece.find_last_not_of(kTrim) - first + 1);
      prefixes.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      return prefixes;
    }
    text.remove_prefix(comma + 1);
  }
}

std::size_t CountCommas(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
}

namespace {

// The chosen iMNP ids in order; pieces that are no number are skipped.
std::vector<std::uint32_t> SplitIds(std::string_view text) {
  std::vector<std::uint32_t> ids;
  for (const std::string& piece : SplitPrefixes(text)) {
    // At most nine digits, so the value (up to 999999999) fits in 32 bits and stoul cannot
    // overflow.
    if (!piece.empty() && piece.size() <= 9 &&
        piece.find_first_not_of("0123456789") == std::string::npos) {
      ids.push_back(static_cast<std::uint32_t>(std::stoul(piece)));
    }
  }
  return ids;
}

}  // namespace

std::uint32_t StoreCarrier(DbConnection& connection, std::uint32_t id,
                           const SCarrierEdit& carrier) {
  // The texts are escaped before the transaction starts, so the statements inside only format
  // them.
  const std::string name = connection.escape(carrier.name);
  const std::string lain = connection.escape(carrier.lain);
  const std::vector<std::string> prefixes = SplitPrefixes(carrier.prefixes);
  const std::vector<std::uint32_t> imnp_ids = SplitIds(carrier.imnp_ids);
  InTransaction(connection, [&] {
    if (id == 0) {
      id = static_cast<std::uint32_t>(
          InsertRow(connection, Format("INSERT INTO carriers (CarrierName, LAIN, CarrierSubId, "
                                       "PrecedeNumberWithLAIN) VALUES ('%s', '%s', '%d', '%d')",
                                       name.c_str(), lain.c_str(), static_cast<int>(carrier.sub_id),
                                       carrier.precede_with_lain ? 1 : 0)));
    } else {
      connection.execute(
          Format("UPDATE carriers SET CarrierName = '%s', LAIN = '%s', CarrierSubId = %u, "
                 "PrecedeNumberWithLAIN = %u WHERE CarrierId = %d",
                 name.c_str(), lain.c_str(), carrier.sub_id, carrier.precede_with_lain ? 1u : 0u,
                 static_cast<int>(id)));
    }
    // The carrier's own prefixes are removed before re-adding. The MAX below then counts only the
    // other carriers that hold the same prefix.
    connection.execute(Format("DELETE FROM carrierprefix WHERE CarrierId = %u", id));
    for (const std::string& prefix : prefixes) {
      const std::string value = connection.escape(prefix);
      // The priority is one above the highest among carriers already holding this prefix, or 1 if
      // none does. For example, if priorities 1 and 2 exist for "49", this carrier gets 3.
      connection.execute(
          Format("INSERT INTO carrierprefix (CarrierId, Prefix, Priority) SELECT %d, '%s', "
                 "IF(MAX(carrierprefix.Priority) IS NULL, 1, MAX(carrierprefix.Priority) + 1) "
                 "FROM carrierprefix WHERE Prefix = '%s'",
                 static_cast<int>(id), value.c_str(), value.c_str()));
    }
    // Prefixes and iMNP ids are paired by position; extra entries on either side are ignored. The
    // UPDATE matches on the prefix alone, so every carrier with that prefix gets the id.
    for (std::size_t i = 0; i < prefixes.size() && i < imnp_ids.size(); ++i) {
      connection.execute(Format("UPDATE carrierprefix SET iMNPId = %u WHERE Prefix = '%s'",
                                imnp_ids[i], connection.escape(prefixes[i]).c_str()));
    }
  });
  return id;
}

void DeleteCarriers(DbConnection& connection, std::span<const std::uint32_t> ids) {
  const std::string condition = IdCondition(ids);
  // An empty condition runs no statement and no transaction.
  if (condition.empty()) {
    return;
  }
  InTransaction(connection, [&] {
    // Prefix rows go first, then the carriers they point to, both in the same transaction.
    connection.execute(Format("DELETE FROM carrierprefix WHERE CarrierId %s", condition.c_str()));
    connection.execute(Format("DELETE FROM carriers WHERE CarrierId %s", condition.c_str()));
  });
}

std::vector<SPrefixPriority> ReadCarrierPrefixPriorities(DbConnection& connection,
                                                         std::uint32_t carrier_id) {
  std::vector<std::string> prefixes;
  // Collects the carrier's prefix names first, then reads each prefix's priority row for this
  // carrier with its own statement.
  ForEachRow(connection,
             Format("SELECT Prefix from carrierprefix WHERE CarrierId = %u ORDER BY Prefix ASC",
                    carrier_id),
             [&](DbResult::Row row) { prefixes.push_back(DbResult::field(row, 0)); });
  std::vector<SPrefixPriority> rows;
  for (const std::string& prefix : prefixes) {
    ForEachRow(connection,
               Format("SELECT Prefix, Priority FROM carrierprefix WHERE Prefix='%s' AND "
                      "CarrierId=%u",
                      connection.escape(prefix).c_str(), carrier_id),
               [&](DbResult::Row row) {
                 rows.push_back({.prefix = DbResult::field(row, 0),
                                 .priority = static_cast<std::int32_t>(DbResult::asInt(row, 1))});
               });
  }
  return rows;
}

std::vector<SPrefixPriority> ReadPrefixPriorities(DbConnection& connection,
                                                  std::string_view prefix) {
  std::vector<SPrefixPriority> rows;
  // Joins prefix rows to their carrier names, so a prefix row whose carrier no longer exists does
  // not appear.
  ForEachRow(connection,
             Format("SELECT t2.Prefix, t1.CarrierName, t2.Priority FROM carriers t1, "
                    "carrierprefix t2 WHERE Prefix='%s' AND t1.CarrierId = t2.CarrierId ORDER BY "
                    "t2.Priority",
                    connection.escape(prefix).c_str()),
             [&](DbResult::Row row) {
               rows.push_back({.prefix = DbResult::field(row, 0),
                               .carrier_name = DbResult::field(row, 1),
                               .priority = static_cast<std::int32_t>(DbResult::asInt(row, 2))});
             });
  return rows;
}

void ApplyPrefixPriorities(DbConnection& connection, std::string_view prefix,
                           std::span<const SPrefixPriority> rows) {
  // The prefix is escaped once and reused for every row.
  const std::string value = connection.escape(prefix);
  InTransaction(connection, [&] {
    for (const SPrefixPriority& row : rows) {
      std::vector<std::uint32_t> ids;
      // A carrier name can match several carriers. Each of them gets the priority, and a name with
      // no match changes nothing.
      ForEachRow(connection,
                 Format("select CarrierId from carriers where CarrierName = '%s'",
                        connection.escape(row.carrier_name).c_str()),
                 [&](DbResult::Row id) {
                   ids.push_back(static_cast<std::uint32_t>(DbResult::asUnsigned(id, 0)));
                 });
      for (const std::uint32_t id : ids) {
        connection.execute(
            Format("UPDATE carrierprefix SET Priority = %d WHERE Prefix='%s' AND CarrierId = %d",
                   row.priority, value.c_str(), static_cast<int>(id)));
      }
    }
  });
}

std::vector<SLainSubId> ReadSubIdPriorityRows(DbConnection& connection) {
  std::vector<SLainSubId> rows;
  // The LEFT JOIN keeps carriers without prefixes; their Priority is NULL, which MySQL sorts first
  // in ascending order. DISTINCT covers all three columns, so a LAIN/SubId pair repeats once per
  // different priority. The priority itself is not kept.
  ForEachRow(connection,
             "SELECT DISTINCT carriers.LAIN, carriers.CarrierSubId, carrierprefix.Priority FROM "
             "carriers LEFT JOIN carrierprefix ON carriers.CarrierId = carrierprefix.CarrierId "
             "ORDER BY Priority ASC",
             [&](DbResult::Row row) {
               rows.push_back({.lain = DbResult::field(row, 0),
                               .sub_id = static_cast<std::int32_t>(DbResult::asInt(row, 1))});
             });
  return rows;
}

}  // namespace cv::db
