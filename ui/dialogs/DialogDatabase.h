#pragma once

// A dialog's database operation: each opens its own connection with the routing (or the
// gateway system's) database parameters, runs its statements and closes it. A failure is
// logged and handed to the page as the message box text "[ERR] <operation> Error: <text>\n";
// the dialog's list keeps what it showed.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "app/Log.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "db/Sql.h"

namespace cv::ui {

// Runs work(connection) -> json on a fresh connection. The answer is work's, or
// {"error": "[ERR] ..."} when connecting or a statement failed.
template <class Work>
nlohmann::json RunDialogOperation(const app::SDatabaseParams& params, const char* operation,
                                  const app::Logger& logger, Work&& work) {
  try {
    db::DbConnection connection;
    connection.connect(params.Name, params.Host, params.User, params.Password,
                       static_cast<unsigned>(params.Port));
    return work(connection);
  } catch (const std::exception& error) {
    std::string text = db::ErrorLine(operation, error);
    logger.log(text);
    return nlohmann::json{{"error", std::move(text)}};
  }
}

}  // namespace cv::ui
