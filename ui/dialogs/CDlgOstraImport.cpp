/*
 * Drives stepped imports of gateways or carriers, with one COstraImportSession per run, kept under
 * an increasing id that the page sends back with each step. import/start opens a session and runs
 * its first step, customers and answer continue it, and cancel drops it. Every step passes through
 * after(), which hands written gateways to the host's gateway list and then either reports a
 * finished run to tables_changed and closes it, or puts the session id into the reply. Sessions
 * idle longer than kIdleSession are dropped when a new one starts.
 */
#include "ui/dialogs/CDlgOstraImport.h"

#include <nlohmann/json.hpp>

#include "service/routing/RoutingSnapshot.h"
#include "ui/COstraRedeZidadorView.h"

namespace cv::ui {

namespace {

// Idle sessions are pruned only inside import/start, so an abandoned session stays until the next
// start.
constexpr auto kIdleSession = std::chrono::minutes(15);

// Only "gateways" and "carriers" map to an import kind; a missing or different kind gives nullopt,
// and the caller answers kUnknownKind.
std::optional<db::ImportKind> KindOf(const nlohmann::json& input) {
  const std::string kind = input.value("kind", std::string());
  if (kind == "gateways") {
    return db::ImportKind::Gateways;
  }
  if (kind == "carriers") {
    return db::ImportKind::Carriers;
  }
  return std::nullopt;
}

const nlohmann::json kUnknownKind = {{"error", "Unknown import"}};
const nlohmann::json kNoSession = {{"error", "This import has ended"}};

}  // namespace

CDlgOstraImport::CDlgOstraImport(DialogServices& services) : services_(services) {}

CDlgOstraImport::~CDlgOstraImport() = default;

void CDlgOstraImport::attach(DialogHost& host) {
  // after() reaches the gateway list through this pointer.
  host_ = &host;
  host.read("import/question", [this](const nlohmann::json& input) -> nlohmann::json {
    const auto kind = KindOf(input);
    if (!kind) {
      return kUnknownKind;
    }
    return {{"question", ImportQuestion(*kind, app::OstraDatabaseParams(services_.settings))}};
  });
  host.change("import/start", [this](const nlohmann::json& input) -> nlohmann::json {
    const auto kind = KindOf(input);
    if (!kind) {
      return kUnknownKind;
    }
    dropIdle();
    const std::uint64_t id = next_id_++;
    auto session = std::make_unique<COstraImportSession>(
        *kind, services_.settings, app::ReadDatabaseConnectionCheckInterval(services_.store),
        services_.logger);
    // The reference is taken before the unique_ptr moves into the map; the pointed-to object does
    // not move, so start() runs on the stored session.
    COstraImportSession& run = *session;
    sessions_[id] = {std::move(session), std::chrono::steady_clock::now()};
    return after(id, run.start());
  });
  host.change("import/customers", [this](const nlohmann::json& input) -> nlohmann::json {
    COstraImportSession* session = find(input);
    if (session == nullptr) {
      return kNoSession;
    }
    // Entries that are not unsigned numbers are skipped, so the readable ids in a mixed list are
    // still passed on.
    std::vector<std::uint32_t> ids;
    if (const auto list = input.find("ids"); list != input.end() && list->is_array()) {
      for (const auto& id : *list) {
        if (id.is_number_unsigned()) {
          ids.push_back(id.get<std::uint32_t>());
        }
      }
    }
    return after(input.value("session", std::uint64_t{0}), session->choose(ids));
  });
  host.change("import/answer", [this](const nlohmann::json& input) -> nlohmann::json {
    COstraImportSession* session = find(input);
    if (session == nullptr) {
      return kNoSession;
    }
    const bool overwrite = input.value("overwrite", false);
    const bool remember = input.value("remember", false);
    return after(input.value("session", std::uint64_t{0}), session->answer(overwrite, remember));
  });
  host.change("import/cancel", [this](const nlohmann::json& input) -> nlohmann::json {
    // A missing or unknown id erases nothing; the default 0 never matches, because ids start at 1.
    sessions_.erase(input.value("session", std::uint64_t{0}));
    return nlohmann::json::object();
  });
}

COstraImportSession* CDlgOstraImport::find(const nlohmann::json& input) {
  const auto id = input.find("session");
  if (id == input.end() || !id->is_number_unsigned()) {
    return nullptr;
  }
  const auto found = sessions_.find(id->get<std::uint64_t>());
  if (found == sessions_.end()) {
    return nullptr;
  }
  // Each successful lookup refreshes last_use, which keeps a session in use out of dropIdle.
  found->second.last_use = std::chrono::steady_clock::now();
  return found->second.session.get();
}

nlohmann::json CDlgOstraImport::after(std::uint64_t id, nlohmann::json step) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    return step;
  }
  COstraImportSession& session = *found->second.session;
  std::vector<SImportedGatewayRow> rows;
  for (db::SImportedGateway& gateway : session.takeGateways()) {
    rows.push_back({gateway.existing, gateway.id, std::move(gateway.name),
                    std::move(gateway.ip_address), std::move(gateway.serial),
                    std::move(gateway.response_address), gateway.channels, gateway.customer_id});
  }
  if (!rows.empty() && host_ != nullptr) {
    host_->gatewayList().ShowImportedGateways(rows);
    host_->flushGatewayList();
  }
  // A finished session is erased here, so its id stops working; tables_changed fires only when the
  // run counted at least one item, and it names the gateways or carriers table by the session's
  // kind.
  if (session.finished()) {
    if (session.count() > 0 && services_.tables_changed) {
      services_.tables_changed(session.kind() == db::ImportKind::Gateways
                                   ? routing::kGatewaysTable
                                   : routing::kCarriersTable);
    }
    sessions_.erase(found);
  } else if (!step.contains("error")) {
    step["session"] = id;
  }
  return step;
}

void CDlgOstraImport::dropIdle() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(sessions_,
                [now](const auto& entry) { return now - entry.second.last_use > kIdleSession; });
}

}  // namespace cv::ui
