#pragma once

// "Alarm Settings": the mail settings of the alarm mail, and a test mail sent with the
// values in the form through the alarm thread. The stored password never goes to the page;
// it changes only when a new one is typed.
//
//   GET  alarm/settings         the values (the password only as "is set")
//   POST alarm/save             stores changed values and hands them to the alarm thread
//   POST alarm/test             sends a test mail with the form's values: {"test": id}
//   GET  alarm/test?id=<id>     {"done", "sent", "text"} of that test mail

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ui/AdminDialog.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui {

class CDlgAlarmSettings final : public AdminDialog {
 public:
  explicit CDlgAlarmSettings(DialogServices& services);
  void attach(DialogHost& host) override;

 private:
  // Outcomes of test mails, written by mail worker threads.
  struct TestMails {
    struct Outcome {
      bool done = false;
      bool sent = false;
      std::string text;
    };
    std::mutex mutex;
    std::map<std::uint64_t, Outcome> outcomes;  // guarded by mutex
  };

  nlohmann::json Read() const;
  nlohmann::json Save(const nlohmann::json& input);
  nlohmann::json Test(const nlohmann::json& input);
  nlohmann::json TestOutcome(const nlohmann::json& input) const;

  DialogServices& services_;
  std::shared_ptr<TestMails> tests_ = std::make_shared<TestMails>();
  std::uint64_t next_test_ = 1;
};

}  // namespace cv::ui
