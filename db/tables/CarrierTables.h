#pragma once

// The carriers and their prefixes (tables carriers and carrierprefix) as the carriers
// dialog reads and writes them, and the rows the Sub Id priority lists are built from.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

// One row of the carriers list: prefixes and their iMNP ids as comma-separated lists.
struct SCarrierRow {
  std::uint32_t id = 0;
  std::string name{};
  std::string lain{};
  std::uint32_t sub_id = 0;
  std::string prefixes{};  // "49,4930"
  std::string imnp_ids{};  // "1,2", in the order of the prefixes
  bool precede_with_lain = false;
};

// What the edit dialog stores.
struct SCarrierEdit {
  std::string name{};
  std::string lain{};
  std::uint32_t sub_id = 0;
  bool precede_with_lain = false;
  std::string prefixes{};  // as typed: "49, 4930."
  std::string imnp_ids{};  // chosen iMNP ids, comma-separated, one per prefix; may be empty
};

// Every carrier by name, each with its prefixes.
std::vector<SCarrierRow> ReadCarriers(DbConnection& connection);

// The prefix list split at commas, each piece trimmed of ", .:"; empty pieces are dropped.
std::vector<std::string> SplitPrefixes(std::string_view text);

// Number of commas in a list text (the edit dialog's prefix and iMNP id check).
std::size_t CountCommas(std::string_view text);

// Stores a new carrier (id 0; returns its new id) or changes one, and replaces its
// prefixes, each with the next free priority of that prefix; then every prefix with a
// chosen iMNP id gets that id for all carriers sharing it. One transaction: on a failure
// nothing changed and the database's error is thrown.
std::uint32_t StoreCarrier(DbConnection& connection, std::uint32_t id, const SCarrierEdit& carrier);

// Deletes the carriers and their prefixes: one statement for each table.
void DeleteCarriers(DbConnection& connection, std::span<const std::uint32_t> ids);

// A prefix with its priority, and the carrier it belongs to (priority editor).
struct SPrefixPriority {
  std::string prefix{};
  std::string carrier_name{};
  std::int32_t priority = 0;
};

// The priorities of one carrier's prefixes (carrier_name left empty).
std::vector<SPrefixPriority> ReadCarrierPrefixPriorities(DbConnection& connection,
                                                         std::uint32_t carrier_id);
// Every carrier that has the prefix, by priority.
std::vector<SPrefixPriority> ReadPrefixPriorities(DbConnection& connection,
                                                  std::string_view prefix);
// Sets the priorities of the prefix for the carriers named in the rows, in one transaction.
void ApplyPrefixPriorities(DbConnection& connection, std::string_view prefix,
                           std::span<const SPrefixPriority> rows);

// A LAIN with one of its Sub Ids, in ascending prefix priority (may repeat).
struct SLainSubId {
  std::string lain{};
  std::int32_t sub_id = 0;
};
std::vector<SLainSubId> ReadSubIdPriorityRows(DbConnection& connection);

}  // namespace cv::db
