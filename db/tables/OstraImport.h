#pragma once

// Copies the gateway system's gateways or carriers into the routing database. The run is
// interactive: it stops at every entry that exists already (unless the operator chose to
// remember the answer) and goes on once the operator answered. It works on two connections
// that its owner opens for the run and closes at its end; it runs on one thread at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/DbConnection.h"

namespace cv::db {

// Customer id -> customer name of the gateway system.
using CustomerMap = std::map<std::uint32_t, std::string>;
// Receives "[ERR] <operation> Error: <text>\n" lines.
using ErrorSink = std::function<void(const std::string& line)>;

// The statement that tells whether the gateway system has a customer table.
const char* CustomerTableProbe(DbKind kind);

// The customers of the gateway system (empty without a customer table). A failure is
// logged; the map keeps what was read before it.
CustomerMap DBOstraReadCustomers(DbConnection& ostra, const ErrorSink& log);

enum class ImportKind { Gateways, Carriers };

// The texts of the conflict dialog for one entry.
struct SImportConflict {
  std::string question;
  std::string labels;
  std::string ostra_side;
  std::string callvane_side;
};

// A gateway written by the import, for the gateway list: id is the existing row's id, or
// the new row's insert id (0 when every write attempt failed).
struct SImportedGateway {
  bool existing = false;
  std::uint32_t id = 0;
  std::string name;  // the gateway system's name (the list shows it as imported)
  std::string ip_address;
  std::string serial;            // with "QSN"
  std::string response_address;  // of the existing row; empty for a new one
  std::uint32_t channels = 0;
  std::uint32_t customer_id = 0;
};

// Name of the write attempt: the gateway system's name first, then "name (n)".
std::string ImportName(std::string_view name, int attempt);
inline constexpr int kImportNameAttempts = 20;

class OstraImport {
 public:
  // filter: the chosen customers, or nothing (no filter). An empty filter imports nothing.
  OstraImport(ImportKind kind, DbConnection& ostra, DbConnection& routing,
              std::optional<CustomerMap> filter, ErrorSink log);

  // Runs until an existing entry needs the operator's answer (its conflict texts) or to the
  // end (nothing).
  std::optional<SImportConflict> run();
  // The answer to the conflict that run() returned; the next run() goes on with it.
  void answer(bool overwrite, bool remember);

  bool finished() const { return finished_; }
  // Entries written so far.
  int count() const { return count_; }
  // The gateways written since the last call, in order.
  std::vector<SImportedGateway> takeGateways();

 private:
  struct SSourceRow {
    std::uint32_t carrier_id = 0;  // carriers
    std::string name;
    std::string ip_or_lain;    // gateway IP address or carrier LAIN
    std::string serial;        // gateways: with "QSN"
    std::uint32_t number = 0;  // gateways: channel count; carriers: Sub Id
    std::uint32_t customer_id = 0;
  };
  struct SExisting {
    std::uint32_t id = 0;
    std::string name;
    std::string ip_address;
    std::string serial;
    std::string response_address;
  };

  void readSource();
  std::string customerPart(std::uint32_t customer_id) const;
  // Looks the row up, returns the conflict when it must ask; writes it otherwise (or on
  // an answer). False: the run stops (an error was logged).
  bool stepGateway(const SSourceRow& row, std::optional<SImportConflict>& conflict);
  bool stepCarrier(const SSourceRow& row, std::optional<SImportConflict>& conflict);
  void writeGateway(const SSourceRow& row, const std::optional<SExisting>& existing);
  // False: a statement failed (logged) and the run stops.
  bool writeCarrier(const SSourceRow& row, const std::optional<SExisting>& existing,
                    const std::vector<std::string>& prefixes);
  void logError(const char* operation, const std::exception& error) const;

  ImportKind kind_;
  DbConnection& ostra_;
  DbConnection& routing_;
  std::optional<CustomerMap> filter_;
  ErrorSink log_;
  std::vector<SSourceRow> rows_;
  std::size_t next_ = 0;
  bool started_ = false;
  bool finished_ = false;
  // The entry waiting for the operator's answer, with what was read for it.
  bool waiting_ = false;
  bool answered_ = false;
  std::optional<SExisting> pending_existing_;
  std::vector<std::string> pending_prefixes_;
  SImportConflict pending_conflict_;
  // The conflict decision of this run.
  bool overwrite_ = false;
  bool remember_ = false;
  int count_ = 0;
  std::vector<SImportedGateway> written_;
};

}  // namespace cv::db
