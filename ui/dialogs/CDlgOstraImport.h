#pragma once

// The File menu's imports from the gateway system's database. Each run is a session (see
// COstraImportSession) that the page steps through:
//   GET  import/question {kind}                 the confirmation question
//   POST import/start {kind}                    customers to choose, a conflict or the result
//   POST import/customers {session, ids}        the chosen customers
//   POST import/answer {session, overwrite, remember}
//   POST import/cancel {session}                the customer selection was cancelled
// kind is "gateways" or "carriers". Written gateways reach the gateway list at each step.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"
#include "ui/dialogs/COstraImportSession.h"

namespace cv::ui {

class CDlgOstraImport final : public AdminDialog {
 public:
  explicit CDlgOstraImport(DialogServices& services);
  ~CDlgOstraImport() override;
  void attach(DialogHost& host) override;

 private:
  struct SOpenSession {
    std::unique_ptr<COstraImportSession> session;
    std::chrono::steady_clock::time_point last_use;
  };
  // The session named by the call, or nullptr.
  COstraImportSession* find(const nlohmann::json& input);
  // Hands the session's written gateways to the list, tells routing about a finished run
  // and closes it; adds the session's id to a step that goes on.
  nlohmann::json after(std::uint64_t id, nlohmann::json step);
  // Sessions that a page left behind (closed browser) end after a while.
  void dropIdle();

  DialogServices& services_;
  DialogHost* host_ = nullptr;
  std::map<std::uint64_t, SOpenSession> sessions_;
  std::uint64_t next_id_ = 1;
};

}  // namespace cv::ui
