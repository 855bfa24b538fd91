/*
 * Drives one import of gateways or carriers from the Ostra database into the routing database as a
 * step-by-step session. start reads the customers and, when more than one exists, waits for
 * choose. run then opens one connection to each database and builds a db::OstraImport, and next
 * runs it until it stops at a conflict or ends. Each conflict waits for answer, which passes the
 * reply on and calls next again. At the end, finished_ is set, both connections are dropped and
 * the result message is built from the imported count.
 */
#include "ui/dialogs/COstraImportSession.h"

#include <utility>

#include "db/Sql.h"

namespace cv::ui {

namespace {

// Opens a connection for the run. A failure is not reported here: the connection keeps its
// parameters, and the first statement of the run gets the failure and logs it under the
// run's operation name.
std::unique_ptr<db::DbConnection> Open(const app::SDatabaseParams& params,
                                       std::int64_t check_interval) {
  auto connection = std::make_unique<db::DbConnection>();
  connection->setCheckInterval(check_interval);
  try {
    connection->connect(params.Name, params.Host, params.User, params.Password,
                        static_cast<unsigned>(params.Port));
  } catch (const std::exception&) {
  }
  return connection;
}

}  // namespace

// The password line always shows the fixed mask, whatever the stored password is.
std::string ImportQuestion(db::ImportKind kind, const app::SDatabaseParams& ostra) {
  return db::Format(
      "Importing %s from Ostra database:\n\nHost: %s\nPort: %d\nName: %s\nUser: %s\nPassword: "
      "%s\n\nConnection parameters can be changed via File -> Configure Callvane -> Ostra "
      "database settings\n\nDo you want to continue?",
      kind == db::ImportKind::Gateways ? "gateways" : "carriers", ostra.Host.c_str(),
      static_cast<int>(ostra.Port), ostra.Name.c_str(), ostra.User.c_str(), "********");
}

std::string SelectCustomerMessage(int minimum) {
  // For minimum 1 this reads "Please select at least 1 customer!"; for 2 it reads "...2
  // customers!".
  return db::Format("Please select at least %d customer%s!", minimum, minimum >= 2 ? "s" : "");
}

std::string ImportResult(db::ImportKind kind, int count, bool* error) {
  const char* what = kind == db::ImportKind::Gateways ? "gateway" : "carrier";
  *error = count == 0;
  return count == 0 ? db::Format("No %s datasets imported", what)
                    : db::Format("%d %s datasets imported", count, what);
}

// Database parameters are taken from settings once, so a settings change after construction does
// not reach this session.
COstraImportSession::COstraImportSession(db::ImportKind kind, const app::SSettings& settings,
                                         std::int64_t check_interval, app::Logger logger)
    : kind_(kind),
      ostra_params_(app::OstraDatabaseParams(settings)),
      routing_params_(app::RoutingDatabaseParams(settings)),
      check_interval_(check_interval),
      logger_(logger) {}

COstraImportSession::~COstraImportSession() = default;

void COstraImportSession::log(const std::string& line) const { logger_.log(line); }

nlohmann::json COstraImportSession::start() {
  {
    // The customer connection lives only in this block and is closed before run opens the import's
    // own connections.
    const auto connection = Open(ostra_params_, check_interval_);
    customers_ =
        db::DBOstraReadCustomers(*connection, [this](const std::string& line) { log(line); });
  }
  // Zero or one customer skips the choice, and the import runs without a filter.
  if (customers_.size() > 1) {
    choosing_ = true;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, name] : customers_) {
      list.push_back({{"id", id}, {"name", name}});
    }
    return {{"customers", std::move(list)}};
  }
  return run(std::nullopt);
}

nlohmann::json COstraImportSession::choose(const std::vector<std::uint32_t>& ids) {
  if (!choosing_) {
    return {{"error", "No customer selection is open"}};
  }
  db::CustomerMap filter;
  for (const std::uint32_t id : ids) {
    // Ids not among the customers read in start are dropped; if none remain, the error answer
    // keeps choosing_ set so the page can choose again.
    if (const auto found = customers_.find(id); found != customers_.end()) {
      filter.insert(*found);
    }
  }
  constexpr int kMinimum = 1;
  if (static_cast<int>(filter.size()) < kMinimum) {
    return {{"error", SelectCustomerMessage(kMinimum)}};
  }
  choosing_ = false;
  return run(std::move(filter));
}

nlohmann::json COstraImportSession::run(std::optional<db::CustomerMap> filter) {
  ostra_ = Open(ostra_params_, check_interval_);
  routing_ = Open(routing_params_, check_interval_);
  import_ = std::make_unique<db::OstraImport>(kind_, *ostra_, *routing_, std::move(filter),
                                              [this](const std::string& line) { log(line); });
  return next();
}

nlohmann::json COstraImportSession::answer(bool overwrite, bool remember) {
  // An answer given before run or after the end is refused, so it never reaches a missing or
  // finished import.
  if (!import_ || finished_) {
    return {{"error", "No import conflict is open"}};
  }
  import_->answer(overwrite, remember);
  return next();
}

nlohmann::json COstraImportSession::next() {
  if (const std::optional<db::SImportConflict> conflict = import_->run()) {
    return {{"conflict",
             {{"question", conflict->question},
              {"labels", conflict->labels},
              {"ostra", conflict->ostra_side},
              {"callvane", conflict->callvane_side}}}};
  }
  finished_ = true;
  // The run's connections end with it.
  ostra_.reset();
  routing_.reset();
  bool error = false;
  std::string message = ImportResult(kind_, import_->count(), &error);
  return {{"done", true}, {"message", std::move(message)}, {"failed", error}};
}

std::vector<db::SImportedGateway> COstraImportSession::takeGateways() {
  return import_ ? import_->takeGateways() : std::vector<db::SImportedGateway>{};
}

}  // namespace cv::ui
