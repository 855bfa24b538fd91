/*
 * Copies gateways or carriers from the gateway system's database into the routing database as a
 * step machine that can pause and resume. run() reads the source rows once, then walks them with
 * next_ and looks each one up in the routing database. A row found there pauses the run by
 * returning its conflict texts; after answer() sets the decision, the next run() takes up the same
 * row again. With remember chosen, later matches skip the question and reuse the last decision. A
 * failed lookup or a failed carrier write ends the run, while a failed gateway write retries under
 * another name.
 */
#include "db/tables/OstraImport.h"

#include <utility>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/GatewaySerial.h"
#include "db/Sql.h"

namespace cv::db {

namespace {

// Operation names that go into the logged error lines, one name for each entry point.
constexpr const char* kReadCustomers = "COstraRedeZidadorView::DBOstraReadCustomers";
constexpr const char* kImportGateways = "COstraRedeZidadorView::DBOstraImportGws";
constexpr const char* kImportCarriers = "COstraRedeZidadorView::DBOstraImportCarrier";

// Imported gateways are excluded from routing until the operator includes them.
constexpr std::uint32_t kExcludedFlag = 4;

// Joins the texts with ", ": {"49", "491"} gives "49, 491", and an empty list gives "".
std::string Joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& piece : texts) {
    if (!text.empty()) {
      text += ", ";
    }
    text += piece;
  }
  return text;
}

// Collects column 0 of every result row as text, in result order. Database errors are left to the
// caller's try block.
std::vector<std::string> ReadColumn(DbConnection& connection, const std::string& statement) {
  connection.ensure();
  CMyQuery query(connection.handle());
  DbResult result(query.query(), statement);
  std::vector<std::string> values;
  values.reserve(result.size());
  for (auto row = result.first(); row != nullptr; row = result.next()) {
    values.push_back(DbResult::field(row, 0));
  }
  return values;
}

}  // namespace

// PostgreSQL is asked through pg_tables, and every other kind through SHOW TABLES. An empty result
// means there is no customer table.
const char* CustomerTableProbe(DbKind kind) {
  return kind == DbKind::PostgreSql ? "SELECT tablename FROM pg_tables WHERE tablename = 'customer'"
                                    : "SHOW TABLES LIKE 'customer'";
}

CustomerMap DBOstraReadCustomers(DbConnection& ostra, const ErrorSink& log) {
  CustomerMap customers;
  // A failure after some rows were read is logged, and the map keeps the customers read until
  // then.
  try {
    ostra.ensure();
    bool has_table = false;
    {
      CMyQuery query(ostra.handle());
      DbResult probe(query.query(), CustomerTableProbe(ostra.kind()));
      has_table = probe.first() != nullptr;
    }
    if (has_table) {
      CMyQuery query(ostra.handle());
      DbResult result(query.query(), "SELECT CustId, CustName FROM customer ORDER BY CustId");
      for (auto row = result.first(); row != nullptr; row = result.next()) {
        customers[static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0))] =
            DbResult::field(row, 1);
      }
    }
  } catch (const std::exception& error) {
    log(ErrorLine(kReadCustomers, error));
  }
  return customers;
}

// Attempt 0 gives the name unchanged; attempt 2 for "GW" gives "GW (2)".
std::string ImportName(std::string_view name, int attempt) {
  const std::string base(name);
  return attempt == 0 ? base : Format("%s (%d)", base.c_str(), attempt);
}

OstraImport::OstraImport(ImportKind kind, DbConnection& ostra, DbConnection& routing,
                         std::optional<CustomerMap> filter, ErrorSink log)
    : kind_(kind),
      ostra_(ostra),
      routing_(routing),
      filter_(std::move(filter)),
      log_(std::move(log)) {}

void OstraImport::logError(const char* operation, const std::exception& error) const {
  if (log_) {
    log_(ErrorLine(operation, error));
  }
}

// Without a filter the question names no customer. A customer id missing from the filter shows as
// an empty name in quotes.
std::string OstraImport::customerPart(std::uint32_t customer_id) const {
  if (!filter_) {
    return {};
  }
  const auto found = filter_->find(customer_id);
  return Format(" of customer '%s'", found != filter_->end() ? found->second.c_str() : "");
}

// Builds one select for the chosen kind and fills rows_. A filter adds the customer column and a
// CustId list in the map's ascending key order: {3:"A", 7:"B"} gives " WHERE CustId IN (3, 7)".
void OstraImport::readSource() {
  const bool gateways = kind_ == ImportKind::Gateways;
  std::string column;
  std::string condition;
  if (filter_) {
    column = gateways ? ", gg.CustId" : ", CustId";
    condition = " WHERE CustId IN (";
    bool first = true;
    for (const auto& [id, name] : *filter_) {
      condition += Format(first ? "%d" : ", %d", static_cast<int>(id));
      first = false;
    }
    condition += ")";
  }
  try {
    ostra_.ensure();
    CMyQuery query(ostra_.handle());
    DbResult result(query.query(),
                    gateways ? Format("SELECT g.Name, g.IPAddr, g.SerialNumber, g.NumberOfCtrl%s "
                                      "FROM gateways g JOIN gatewaygroups gg ON gg.GroupId = "
                                      "g.GroupId%s",
                                      column.c_str(), condition.c_str())
                             : Format("select CarrierId, CarrierName, LAIN, CarrierSubId%s from "
                                      "carriers%s",
                                      column.c_str(), condition.c_str()));
    rows_.reserve(result.size());
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      SSourceRow& source = rows_.emplace_back();
      // Carriers put CarrierId in column 0, which shifts the name and the LAIN one column right.
      // Gateways have Name and IPAddr in columns 0 and 1.
      const int first = gateways ? 0 : 1;
      if (!gateways) {
        source.carrier_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0));
      }
      source.name = DbResult::field(row, first);
      source.ip_or_lain = DbResult::field(row, first + 1);
      if (gateways) {
        source.serial = SerialWithQsn(DbResult::field(row, 2));
      }
      // Column 3 is NumberOfCtrl for gateways and CarrierSubId for carriers.
      source.number = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 3));
      // Column 4 exists only when the filter added the customer column. Without a filter,
      // customer_id stays 0.
      if (filter_) {
        source.customer_id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 4));
      }
    }
  } catch (const std::exception& error) {
    logError(gateways ? kImportGateways : kImportCarriers, error);
    // A failed read drops any rows read so far and ends the run, so run() returns nothing and
    // count() stays 0.
    rows_.clear();
    finished_ = true;
  }
}

// The first call reads the source. Each later call resumes at next_, so the owner calls run()
// again after every answer() until it returns nothing.
std::optional<SImportConflict> OstraImport::run() {
  if (!started_) {
    started_ = true;
    // An empty filter means no customer was chosen, so nothing is read and the run ends at once.
    if (filter_ && filter_->empty()) {
      finished_ = true;
    } else {
      readSource();
    }
  }
  while (!finished_ && next_ < rows_.size()) {
    // Until answer() is called, every call returns the same conflict again without touching either
    // database.
    if (waiting_ && !answered_) {
      return pending_conflict_;
    }
    std::optional<SImportConflict> conflict;
    const bool go_on = kind_ == ImportKind::Gateways ? stepGateway(rows_[next_], conflict)
                                                     : stepCarrier(rows_[next_], conflict);
    // A false step means an error was logged. next_ stays on the failing row and the run ends.
    if (!go_on) {
      break;
    }
    // Returning before ++next_ makes the same row run again once it is answered, this time through
    // the step's waiting_ branch.
    if (conflict) {
      return conflict;
    }
    ++next_;
  }
  // This is reached after the last row, after a stopped step, or when the run had already
  // finished.
  finished_ = true;
  return std::nullopt;
}

// An answer that arrives while no conflict is pending is ignored. overwrite_ and remember_ then
// hold for the rest of the run.
void OstraImport::answer(bool overwrite, bool remember) {
  if (!waiting_) {
    return;
  }
  overwrite_ = overwrite;
  remember_ = remember;
  answered_ = true;
}

// Hands out the gateways collected so far and leaves the list empty, so each written gateway is
// returned once.
std::vector<SImportedGateway> OstraImport::takeGateways() { return std::exchange(written_, {}); }

// Matches the row by serial number in the routing gateways. It either pauses with a question,
// skips the row or writes it, and returns false only when the lookup failed.
bool OstraImport::stepGateway(const SSourceRow& row, std::optional<SImportConflict>& conflict) {
  std::optional<SExisting> existing;
  if (waiting_) {
    // The operator answered for this gateway.
    waiting_ = answered_ = false;
    // Reuses the row found before the question instead of reading it again.
    existing = std::move(pending_existing_);
  } else {
    try {
      routing_.ensure();
      CMyQuery query(routing_.handle());
      DbResult result(query.query(),
                      Format("SELECT GatewayId, Name, IPAddr, SerialNumber, RadiusResponseIpAddr "
                             "FROM gateways WHERE SerialNumber = '%s'",
                             routing_.escape(row.serial).c_str()));
      // Only the first gateway with this serial is used.
      if (auto found = result.first()) {
        existing = SExisting{static_cast<std::uint32_t>(DbResult::asUnsigned(found, 0)),
                             DbResult::field(found, 1), DbResult::field(found, 2),
                             DbResult::field(found, 3), DbResult::field(found, 4)};
      }
    } catch (const std::exception& error) {
      logError(kImportGateways, error);
      return false;
    }
    // Without a remembered decision, a match pauses the run. The texts and the found row are
    // stored, waiting_ is set, and true is returned with the conflict so that run() hands it out.
    if (existing && !remember_) {
      pending_conflict_ = SImportConflict{
          Format("The gateway with the serial number '%s'%s already exists in the Callvane. "
                 "Do you want to overwrite it?",
                 row.serial.c_str(), customerPart(row.customer_id).c_str()),
          "\n\nName:\nSerial:\nIP:\n",
          Format("Ostra gateway\n\n%s\n%s\n%s\n", row.name.c_str(), row.serial.c_str(),
                 row.ip_or_lain.c_str()),
          Format("Callvane gateway\n\n%s\n%s\n%s", existing->name.c_str(), existing->serial.c_str(),
                 existing->ip_address.c_str())};
      pending_existing_ = std::move(existing);
      waiting_ = true;
      answered_ = false;
      conflict = pending_conflict_;
      return true;
    }
  }
  // A declined overwrite, whether answered now or remembered, skips the row without counting it.
  // New serials and accepted overwrites are written.
  if (existing && !overwrite_) {
    return true;
  }
  writeGateway(row, existing);
  return true;
}

void OstraImport::writeGateway(const SSourceRow& row, const std::optional<SExisting>& existing) {
  // written starts with the source name and keeps it unless an attempt succeeds. A new gateway's
  // id stays 0 until its insert works.
  SImportedGateway written{existing.has_value(),
                           existing ? existing->id : 0,
                           row.name,
                           row.ip_or_lain,
                           row.serial,
                           existing ? existing->response_address : std::string(),
                           row.number,
                           row.customer_id};
  // The routing database refuses a name it holds already: the next attempt numbers it.
  for (int attempt = 0; attempt < kImportNameAttempts; ++attempt) {
    const std::string name = ImportName(row.name, attempt);
    try {
      routing_.ensure();
      CMyQuery query(routing_.handle());
      // An existing gateway is updated through its serial and keeps its id. Its status is set to 0
      // and it gets the excluded flag, as a new gateway does.
      if (existing) {
        query.exec(
            Format("UPDATE gateways SET Name = '%s', IPAddr = '%s', GWStatus = 0, Flags = "
                   "%d, ChannelReduction = 100, MaxSimultaneousChannels = %d, CustomerId = "
                   "%u  WHERE SerialNumber = '%s'",
                   query.escape(name).c_str(), query.escape(row.ip_or_lain).c_str(),
                   static_cast<int>(kExcludedFlag), static_cast<int>(row.number), row.customer_id,
                   query.escape(row.serial).c_str()));
      } else {
        query.exec(Format(
            "INSERT INTO gateways (Name, IPAddr, GWStatus, Flags, SerialNumber, "
            "ChannelReduction, MaxSimultaneousChannels, CustomerId) VALUES('%s', "
            "'%s', %u, %u, '%s', 100, %d, %u)",
            query.escape(name).c_str(), query.escape(row.ip_or_lain).c_str(), 0U, kExcludedFlag,
            query.escape(row.serial).c_str(), static_cast<int>(row.number), row.customer_id));
        written.id = static_cast<std::uint32_t>(query.query().insert_id());
      }
      written.name = name;
      break;
    } catch (const std::exception& error) {
      // A failed attempt is logged and the next numbered name is tried. After kImportNameAttempts
      // failures the entry is still listed and counted.
      logError(kImportGateways, error);
    }
  }
  written_.push_back(std::move(written));
  ++count_;
}

// Matches the carrier by LAIN and Sub Id. It returns false when a lookup failed or when
// writeCarrier failed.
bool OstraImport::stepCarrier(const SSourceRow& row, std::optional<SImportConflict>& conflict) {
  std::optional<SExisting> existing;
  if (waiting_) {
    waiting_ = answered_ = false;
    existing = std::move(pending_existing_);
  } else {
    try {
      // The source prefixes are read for every new row. They are kept in pending_prefixes_ so the
      // retry after an answer writes the same list that the question showed.
      pending_prefixes_ =
          ReadColumn(ostra_, Format("SELECT Prefix from carriernumbers WHERE CarrierId = %u "
                                    "ORDER BY Prefix ASC",
                                    row.carrier_id));
      routing_.ensure();
      {
        CMyQuery query(routing_.handle());
        DbResult result(
            query.query(),
            Format("SELECT CarrierId, CarrierName FROM carriers WHERE LAIN = '%s' AND "
                   "CarrierSubId = %d",
                   routing_.escape(row.ip_or_lain).c_str(), static_cast<int>(row.number)));
        if (auto found = result.first()) {
          existing.emplace();
          existing->id = static_cast<std::uint32_t>(DbResult::asUnsigned(found, 0));
          existing->name = DbResult::field(found, 1);
        }
      }
      if (existing && !remember_) {
        // The routing side's prefixes are read only to show them in the question.
        const std::vector<std::string> ours =
            ReadColumn(routing_, Format("SELECT Prefix FROM carrierprefix WHERE CarrierId = %d",
                                        static_cast<int>(existing->id)));
        const int sub_id = static_cast<int>(row.number);
        pending_conflict_ = SImportConflict{
            Format("The carrier %s:%d%s already exists in the Callvane. Do you want to "
                   "overwrite it?",
                   row.ip_or_lain.c_str(), sub_id, customerPart(row.customer_id).c_str()),
            "\n\nName:\nLAIN:\nPrefixes:\n",
            Format("Ostra carrier\n\n%s\n%s:%d\n%s\n", row.name.c_str(), row.ip_or_lain.c_str(),
                   sub_id, Joined(pending_prefixes_).c_str()),
            Format("Callvane carrier\n\n%s\n%s:%d\n%s", existing->name.c_str(),
                   row.ip_or_lain.c_str(), sub_id, Joined(ours).c_str())};
        pending_existing_ = std::move(existing);
        waiting_ = true;
        answered_ = false;
        conflict = pending_conflict_;
        return true;
      }
    } catch (const std::exception& error) {
      // A failure in any of the lookups is logged and stops the run.
      logError(kImportCarriers, error);
      return false;
    }
  }
  if (existing && !overwrite_) {
    return true;
  }
  return writeCarrier(row, existing, pending_prefixes_);
}

// Writes one carrier and returns false at the first failed statement.
bool OstraImport::writeCarrier(const SSourceRow& row, const std::optional<SExisting>& existing,
                               const std::vector<std::string>& prefixes) {
  try {
    routing_.ensure();
    CMyQuery query(routing_.handle());
    std::uint32_t id = 0;
    // An existing carrier keeps its id, LAIN and Sub Id, which are the values it was matched by.
    // It gets the source name, and its prefixes are replaced by the source ones.
    if (existing) {
      id = existing->id;
      query.exec(Format("UPDATE carriers SET CarrierName = '%s' WHERE CarrierId = %d",
                        query.escape(row.name).c_str(), static_cast<int>(id)));
      query.exec(Format("DELETE FROM carrierprefix WHERE CarrierId = %d", static_cast<int>(id)));
    } else {
      query.exec(
          Format("INSERT INTO carriers (CarrierName, LAIN, CarrierSubId) VALUES('%s', "
                 "'%s', %d)",
                 query.escape(row.name).c_str(), query.escape(row.ip_or_lain).c_str(),
                 static_cast<int>(row.number)));
      id = static_cast<std::uint32_t>(query.query().insert_id());
    }
    // Each prefix is its own insert. An empty list leaves the carrier with no prefixes.
    for (const std::string& prefix : prefixes) {
      query.exec(Format("INSERT INTO carrierprefix (CarrierId, Prefix) VALUES(%u, '%s')", id,
                        query.escape(prefix).c_str()));
    }
  } catch (const std::exception& error) {
    logError(kImportCarriers, error);
    return false;
  }
  // The count rises only after every statement for this carrier succeeded.
  ++count_;
  return true;
}

}  // namespace cv::db
