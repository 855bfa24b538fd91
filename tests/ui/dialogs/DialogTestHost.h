/*
 * Runs the settings dialogs without HTTP. RecordingHost stores each dialog's read and change
 * handlers in maps keyed by path, and DialogTest builds a fresh routing database from the schema,
 * a settings file in a temporary folder and the DialogServices the admin dialogs use, then
 * attaches every dialog to the host. Tests call Read and Change by path and inspect settings_,
 * store_, sip_codes_, tables_changed_ and the database through Scalar. Setting profiles_ changes
 * what the VoIP profile callback returns.
 */
#pragma once

// The server side of the settings dialogs without HTTP: a host that keeps the registered
// handlers, a settings file in a temporary folder and a fresh routing database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/channels/ChannelModel.h"
#include "service/protocols/SipResponseCodes.h"
#include "support/SchemaLoader.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "ui/dialogs/AdminDialogs.h"

namespace cv::ui::test_support {

// A second registration for the same path replaces the first. Host calls that these tests do not
// observe do nothing, except gatewayList, which ends the process if reached.
class RecordingHost final : public DialogHost {
 public:
  void read(const std::string& path, DialogHandler handler) override {
    reads[path] = std::move(handler);
  }
  void change(const std::string& path, DialogHandler handler) override {
    changes[path] = std::move(handler);
  }
  COstraRedeZidadorView& gatewayList() override { std::abort(); }
  void flushGatewayList() override {}
  void menuChanged() override {}
  void notice(std::string, bool) override {}

  std::map<std::string, DialogHandler> reads;
  std::map<std::string, DialogHandler> changes;
};

class DialogTest : public ::testing::Test {
 protected:
  // Skips the test before anything is built when no server is configured. Tests change settings_
  // after SetUp, and the dialogs see those changes.
  void SetUp() override {
    server_ = cv::test::DbServer::FromEnvironment();
    if (!server_) {
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    database_ = std::make_unique<cv::test::TestDatabase>(*server_, "cvdlg");
    cv::test::LoadSchema(*database_);
    settings_.RedeZidadorDBName = database_->name();
    settings_.RedeZidadorDBHost = server_->host;
    settings_.RedeZidadorDBPort = static_cast<std::int32_t>(server_->port);
    settings_.RedeZidadorDBUser = server_->user;
    settings_.RedeZidadorDBPassword = server_->password;
    store_ = std::make_unique<SettingsStore>(folder_ / "callvane.ini");
    services_ = std::make_unique<DialogServices>(DialogServices{
        .settings = settings_,
        .store = *store_,
        .model = model_,
        .sip_response_codes = &sip_codes_,
        .tables_changed = [this](unsigned tables) { tables_changed_.push_back(tables); },
        .voip_profile_names = [this] { return profiles_; },
    });
    dialogs_ = MakeAdminDialogs(*services_);
    for (const auto& dialog : dialogs_) {
      dialog->attach(host_);
    }
  }

  // An unknown path records a failure and yields null JSON instead of throwing, so the rest of the
  // test still runs.
  nlohmann::json Read(const std::string& path, const nlohmann::json& input = {}) {
    EXPECT_TRUE(host_.reads.contains(path)) << path;
    return host_.reads.contains(path) ? host_.reads[path](input) : nlohmann::json();
  }
  nlohmann::json Change(const std::string& path, const nlohmann::json& body) {
    EXPECT_TRUE(host_.changes.contains(path)) << path;
    return host_.changes.contains(path) ? host_.changes[path](body) : nlohmann::json();
  }
  std::string Scalar(const std::string& statement) { return database_->scalar(statement); }

  std::unique_ptr<cv::test::DbServer> server_;
  std::unique_ptr<cv::test::TestDatabase> database_;
  // Declared before store_, so the temporary folder outlives the settings file written into it.
  cv::test::TempDir folder_;
  app::SSettings settings_;
  std::unique_ptr<SettingsStore> store_;
  channels::ChannelModel model_;
  protocols::SipResponseCodes sip_codes_;
  std::vector<unsigned> tables_changed_;
  // The callback returns a copy of profiles_ at each call, so a later assignment in a test changes
  // the next answer.
  std::vector<std::string> profiles_;
  std::unique_ptr<DialogServices> services_;
  RecordingHost host_;
  AdminDialogs dialogs_;
};

}  // namespace cv::ui::test_support
