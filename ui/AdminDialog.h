#pragma once

// The seam between the web administration and its administration dialogs. A dialog's
// server side (ui/dialogs/) registers its calls with the host; the host checks the login
// (and for changes the Origin and the CSRF token) and runs the handler on the main thread,
// so a dialog's state needs no lock of its own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv::ui {

class COstraRedeZidadorView;

// Gets the call's input (the query parameters of a GET as an object of strings, or the
// JSON body of a POST) and returns the answer. An answer with an "error" text goes out
// with status 400, and the page shows the text in a message box.
using DialogHandler = std::function<nlohmann::json(const nlohmann::json& input)>;

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  // GET /api/dialog/<path>: read-only calls.
  virtual void read(const std::string& path, DialogHandler handler) = 0;
  // POST /api/dialog/<path>: calls that change something.
  virtual void change(const std::string& path, DialogHandler handler) = 0;

  // ---- Main thread only ---------------------------------------------------------------
  // The gateway list (the imports add and change its rows).
  virtual COstraRedeZidadorView& gatewayList() = 0;
  // Sends the changed gateway rows to the open pages now.
  virtual void flushGatewayList() = 0;
  // The checked or enabled state of a menu changed.
  virtual void menuChanged() = 0;

  // ---- Any thread ---------------------------------------------------------------------
  // A message for every open page (also pages opened soon after).
  virtual void notice(std::string text, bool error) = 0;
};

// One administration dialog's server side.
class AdminDialog {
 public:
  virtual ~AdminDialog() = default;
  // Called once at start, before the listener opens.
  virtual void attach(DialogHost& host) = 0;
};

using AdminDialogs = std::vector<std::unique_ptr<AdminDialog>>;

}  // namespace cv::ui
