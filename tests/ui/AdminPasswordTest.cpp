/*
 * Checks the admin password helpers. A hash made with a given iteration count has the form
 * "pbkdf2-sha256$<iterations>$..." and verifies only the exact password. Reading a password from a
 * stream stores only that hash in the settings store.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/Settings.h"
#include "platform/SettingsStore.h"
#include "ui/AdminPassword.h"

namespace cv::ui {
namespace {

TEST(AdminPasswordTest, HashVerifiesOnlyTheSamePassword) {
  const std::string hash = HashAdminPassword("s3cret pass", 1000);
  EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$1000$"));
  EXPECT_EQ(hash.find("s3cret"), std::string::npos);
  EXPECT_TRUE(VerifyAdminPassword("s3cret pass", hash));
  EXPECT_FALSE(VerifyAdminPassword("s3cret pas", hash));
  EXPECT_FALSE(VerifyAdminPassword("", hash));
  // A fresh salt each time.
  EXPECT_NE(HashAdminPassword("s3cret pass", 1000), hash);
  // Every malformed or foreign-scheme value, the empty one included, must make verification fail
  // rather than match.
  for (const char* broken : {"", "pbkdf2-sha256$", "pbkdf2-sha256$1000$zz$00", "md5$1$00$00",
                             "pbkdf2-sha256$10$0011$0011"}) {
    EXPECT_FALSE(VerifyAdminPassword("s3cret pass", broken)) << broken;
  }
}

TEST(AdminPasswordTest, SetFromInputStoresOnlyTheHash) {
  SettingsStore store;
  std::ostringstream out;
  // A blank first line returns 1 and leaves no password set.
  std::istringstream empty("\n");
  EXPECT_EQ(SetAdminPasswordFromInput(empty, store, out), 1);
  EXPECT_FALSE(AdminPasswordIsSet(store));

  // Only the first line counts, with its trailing "\r" stripped, so "correct horse" is what must
  // verify.
  std::istringstream input("correct horse\r\nignored\n");
  EXPECT_EQ(SetAdminPasswordFromInput(input, store, out), 0);
  ASSERT_TRUE(AdminPasswordIsSet(store));
  const std::string stored = *store.getString(app::kSettingsSection, kAdminPasswordKey);
  EXPECT_TRUE(VerifyAdminPassword("correct horse", stored));
  EXPECT_EQ(store.text().find("correct horse"), std::string::npos);
}

}  // namespace
}  // namespace cv::ui
