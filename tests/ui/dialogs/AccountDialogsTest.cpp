// "Users" and "IP Addresses / Radius Secrets": the edit dialog's checks, the masks that keep
// every stored secret on the server, and changes that reach the table (and the routing
// service's snapshot) or leave it as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "DialogTestHost.h"
#include "service/routing/RoutingSnapshot.h"

namespace cv::ui {
namespace {

using nlohmann::json;

// Adds nothing to DialogTest, so each test starts from a freshly loaded routing database, its own
// settings file and newly attached dialog handlers, or is skipped when no test database is
// configured.
class AccountDialogsTest : public test_support::DialogTest {};

TEST_F(AccountDialogsTest, EditDialogChecksPasswordsButAllowsABlankSecret) {
  // A user needs both password fields filled and equal. A secret may leave both blank, but one
  // filled field on its own counts as a mismatch, with no separate "enter" or "repeat" prompt.
  struct Case {
    const char* path;
    const char* name_key;
    const char* secret_key;
    const char* password;
    const char* repeat;
    // Holds the exact refusal text the case expects.
    std::optional<std::string> refused;  // nothing: the row is stored
  };
  const std::string mismatch = "The password does not match the password repeat.\nPlease retry.";
  const Case cases[] = {
      {"users/save", "user", "password", "", "", "Please enter password"},
      {"users/save", "user", "password", "", "pw", "Please enter password"},
      {"users/save", "user", "password", "pw", "", "Please repeat password"},
      {"users/save", "user", "password", "pw", "px", mismatch},
      {"users/save", "user", "password", "pw", "pw", std::nullopt},
      {"secrets/save", "address", "secret", "", "", std::nullopt},
      {"secrets/save", "address", "secret", "s", "", mismatch},
      {"secrets/save", "address", "secret", "s", "s", std::nullopt},
  };
  // Numbers the names name1, name2, and so on, so that no stored row collides with an earlier one
  // on its name and every refusal comes from the dialog's own checks.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " '" + c.password + "' '" + c.repeat + "'");
    const json answer = Change(c.path, {{c.name_key, "name" + std::to_string(++n)},
                                        {c.secret_key, c.password},
                                        {"repeat", c.repeat}});
    // A refused case must carry its message and no id. A stored case must carry an id and no
    // refusal.
    if (c.refused) {
      EXPECT_EQ(answer.value("refused", ""), *c.refused);
      EXPECT_FALSE(answer.contains("id"));
    } else {
      EXPECT_FALSE(answer.contains("refused")) << answer.dump();
      EXPECT_TRUE(answer.contains("id"));
    }
  }
  // Of the eight cases, one users save and two secrets saves were stored. One of those secrets is
  // the blank pair, so exactly one Secret is empty.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accesstable"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nassecrets"), "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nassecrets WHERE Secret = ''"), "1");
}

// An answer never carries the plain password, and a mask left as it was keeps the stored password
// instead of being written over it.
TEST_F(AccountDialogsTest, StoredPasswordsNeverLeaveAndAnUntouchedMaskKeepsThem) {
  const json added =
      Change("users/save", {{"user", "gw"}, {"password", "s3cret!"}, {"repeat", "s3cret!"}});
  ASSERT_TRUE(added.contains("id"));
  // Sending this id back turns the later saves into edits of the same row rather than new rows.
  const auto id = added["id"].get<std::uint32_t>();

  const json filled = Read("users");
  // Searches the whole dumped answer, not just the password column, for the plain text.
  EXPECT_EQ(filled.dump().find("s3cret!"), std::string::npos);
  ASSERT_EQ(filled["rows"].size(), 1u);
  EXPECT_EQ(filled["rows"][0]["password"], "********");

  // A new name with the mask untouched keeps the password; a typed one replaces it.
  Change("users/save",
         {{"id", id}, {"user", "gw2"}, {"password", "********"}, {"repeat", "********"}});
  EXPECT_EQ(Scalar("SELECT CONCAT(UserName, '/', Password) FROM accesstable"), "gw2/s3cret!");
  Change("users/save", {{"id", id}, {"user", "gw2"}, {"password", "new"}, {"repeat", "new"}});
  EXPECT_EQ(Scalar("SELECT Password FROM accesstable"), "new");
  // Changing only one of the two fields is a mismatch, not a silent keep.
  const json half = Change(
      "users/save", {{"id", id}, {"user", "gw2"}, {"password", "x"}, {"repeat", "********"}});
  // The refusal also stores nothing, as the unchanged Password below shows.
  EXPECT_TRUE(half.contains("refused"));
  EXPECT_EQ(Scalar("SELECT Password FROM accesstable"), "new");

  // Every stored change tells the routing service which table to read again.
  EXPECT_EQ(tables_changed_, (std::vector<unsigned>{routing::kAccessTable, routing::kAccessTable,
                                                    routing::kAccessTable}));
}

// The database refuses the duplicate name. Its message reaches the answer, and neither row nor the
// routing notice changes.
TEST_F(AccountDialogsTest, AFailedChangeShowsTheDatabaseErrorAndLeavesTheTable) {
  Change("users/save", {{"user", "a"}, {"password", "1"}, {"repeat", "1"}});
  const json second = Change("users/save", {{"user", "b"}, {"password", "2"}, {"repeat", "2"}});
  // Clears the notices from the two adds, so the check below sees only what the failing rename
  // sends.
  tables_changed_.clear();
  // User names are unique: renaming b to a fails in the database.
  const json failed = Change(
      "users/save", {{"id", second["id"]}, {"user", "a"}, {"password", "3"}, {"repeat", "3"}});
  const std::string error = failed.value("error", "");
  // The error is the dialog's prefix followed by the database's own text, ending in a newline.
  EXPECT_TRUE(error.starts_with("[ERR] CDlgUsers::DBChange Error: Duplicate entry")) << error;
  EXPECT_TRUE(error.ends_with("\n"));
  // Both rows keep their names and passwords: b was neither renamed nor given password 3.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(UserName, '=', Password) ORDER BY UserName) FROM "
                   "accesstable"),
            "a=1,b=2");
  EXPECT_TRUE(tables_changed_.empty());

  // Without a database the list gets the error text as well.
  settings_.RedeZidadorDBPort = 1;
  // With port 1 the fill cannot reach the database, and the list answer carries the DBFill error
  // instead of rows.
  EXPECT_TRUE(Read("users").value("error", "").starts_with("[ERR] CDlgUsers::DBFill Error: "));
}

// Deletes by a list of ids in one change and answers with the count removed.
TEST_F(AccountDialogsTest, DeleteRemovesEverySelectedRow) {
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    Change("secrets/save", {{"address", address}, {"secret", "k"}, {"repeat", "k"}});
  }
  const json rows = Read("secrets")["rows"];
  ASSERT_EQ(rows.size(), 3u);
  const json answer = Change("secrets/delete", {{"ids", {rows[0]["id"], rows[2]["id"]}}});
  EXPECT_EQ(answer.value("deleted", 0), 2);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(IPAddress) FROM nassecrets"), "10.0.0.2");
  // The secrets dialog notifies kNasSecretsTable, not the access table used by users.
  EXPECT_EQ(tables_changed_.back(), routing::kNasSecretsTable);
}

// Window options go to both the live settings and the settings file. Booleans are stored as 1 or
// 0, and the default secret is only ever sent out as the mask.
TEST_F(AccountDialogsTest, WindowSettingsAreSavedAndTheDefaultSecretStaysMasked) {
  settings_.DefaultSecret = "mivok-secret";
  json secrets = Read("secrets");
  EXPECT_EQ(secrets["DefaultSecret"], "********");
  EXPECT_EQ(secrets.dump().find("mivok-secret"), std::string::npos);

  // Sending the mask back unchanged keeps the real default secret in memory and writes it, not the
  // mask, to the file.
  Change("secrets/options", {{"DefaultSecret", "********"}, {"IpAddressWhitelist", true}});
  EXPECT_EQ(settings_.DefaultSecret, "mivok-secret");
  EXPECT_EQ(store_->getString("Settings", "DefaultSecret"), "mivok-secret");
  EXPECT_EQ(store_->getInt("Settings", "IpAddressWhitelist"), 1);
  Change("secrets/options", {{"DefaultSecret", "other"}, {"IpAddressWhitelist", false}});
  EXPECT_EQ(store_->getString("Settings", "DefaultSecret"), "other");
  EXPECT_EQ(store_->getInt("Settings", "IpAddressWhitelist"), 0);

  // The two SIP flags arrive as booleans, are stored as integers, and come back as booleans on the
  // next read.
  Change("users/options",
         {{"RequireSipAuthentication", true}, {"RequireOstraSipAuthentication", false}});
  EXPECT_EQ(store_->getInt("Settings", "RequireSipAuthentication"), 1);
  EXPECT_EQ(store_->getInt("Settings", "RequireOstraSipAuthentication"), 0);
  const json users = Read("users");
  EXPECT_EQ(users["RequireSipAuthentication"], true);
  EXPECT_EQ(users["RequireOstraSipAuthentication"], false);
}

}  // namespace
}  // namespace cv::ui
