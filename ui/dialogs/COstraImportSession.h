#pragma once

// One run of "Import Ostra Gateway Settings..." or "Import Ostra Carrier Settings...". The
// run asks the operator mid-way (customers, conflicts), so it is a session kept on the main
// thread between the page's calls: start -> (customers) -> (an answer per conflict) ->
// result. It holds its own connections to both databases for the run and closes them when
// it ends (or is dropped).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Log.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "db/tables/OstraImport.h"

namespace cv::ui {

// The question before an import, with the gateway system's connection parameters; the
// password is shown masked.
std::string ImportQuestion(db::ImportKind kind, const app::SDatabaseParams& ostra);
// "Please select at least %d customer%s!" ("s" from 2 on).
std::string SelectCustomerMessage(int minimum);
// The result message: "No gateway datasets imported" or "%d gateway datasets imported"
// (carriers likewise); error is set for none.
std::string ImportResult(db::ImportKind kind, int count, bool* error);

class COstraImportSession {
 public:
  COstraImportSession(db::ImportKind kind, const app::SSettings& settings,
                      std::int64_t check_interval, app::Logger logger);
  ~COstraImportSession();

  // The page's next step as JSON: {"customers": [{id, name}...]} for the selection,
  // {"conflict": {question, labels, ostra, callvane}} for a question, or {"done": true,
  // "message", "failed"} at the end (an answer with "error" would be a failed call).
  // Reads the customers over a connection of its own; more than one: the operator chooses.
  nlohmann::json start();
  // The chosen customer ids; fewer than one gives {"error": ...} and the choice stays open.
  nlohmann::json choose(const std::vector<std::uint32_t>& ids);
  // The answer to the last conflict.
  nlohmann::json answer(bool overwrite, bool remember);

  bool finished() const { return finished_; }
  db::ImportKind kind() const { return kind_; }
  // The gateways written since the last call (for the gateway list).
  std::vector<db::SImportedGateway> takeGateways();
  // Entries written so far.
  int count() const { return import_ ? import_->count() : 0; }

 private:
  nlohmann::json run(std::optional<db::CustomerMap> filter);
  nlohmann::json next();
  void log(const std::string& line) const;

  db::ImportKind kind_;
  app::SDatabaseParams ostra_params_;
  app::SDatabaseParams routing_params_;
  std::int64_t check_interval_;
  app::Logger logger_;
  db::CustomerMap customers_;
  bool choosing_ = false;
  bool finished_ = false;
  std::unique_ptr<db::DbConnection> ostra_;
  std::unique_ptr<db::DbConnection> routing_;
  std::unique_ptr<db::OstraImport> import_;
};

}  // namespace cv::ui
