// Pure rules of the routing thread: the answer cache, the number forms of static routing
// and the reading of iMNP answer lines.
#include "service/routing/AnswerCache.h"

#include <gtest/gtest.h>

#include "service/routing/RoutingLookups.h"
#include "service/routing/StaticRouting.h"
#include "support/ReferenceLookups.h"

namespace cv::routing {
namespace {

using cv::test::ImnpCodeCondition;

AnswerCacheEntry Entry(std::string request_id, std::string label) {
  return AnswerCacheEntry{.called_number = "4915100",
                          .calling_number = "4930999",
                          .label = std::move(label),
                          .request_id = std::move(request_id),
                          .kind = AnswerKind::Reject};
}

TEST(AnswerCacheTest, MatchesRequestIdAndNumbersWithinTheWindow) {
  AnswerCache cache;
  cache.store(Entry("7", "first"), 100);
  struct Case {
    const char* request_id;
    const char* calling;
    const char* called;
    std::int64_t now;
    bool hit;
  } cases[] = {
      {"7", "4930999", "4915100", 109, true},   // within 10 s
      {"7", "4930999", "4915100", 118, true},   // refreshed by the hit at 109
      {"7", "4930999", "4915100", 128, false},  // 10 s after the last hit
      {"8", "4930999", "4915100", 120, false},  // other request id
      {"7", "4930000", "4915100", 120, false},  // other calling number
      {"7", "4930999", "4915199", 120, false},  // other called number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(cache.lookup(c.request_id, c.calling, c.called, c.now, 10) != nullptr, c.hit);
  }
}

TEST(AnswerCacheTest, StoreOverwritesByRequestIdAndPurgeDropsOldEntries) {
  AnswerCache cache;
  cache.store(Entry("1", "old"), 100);
  cache.store(Entry("2", "other"), 105);
  cache.store(Entry("1", "new"), 106);
  EXPECT_EQ(cache.size(), 2u);
  const AnswerCacheEntry* hit = cache.lookup("1", "4930999", "4915100", 107, 10);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->label, "new");

  // A window above 10 seconds holds only until the next purge.
  EXPECT_NE(cache.lookup("2", "4930999", "4915100", 115, 30), nullptr);
  cache.purge(126);  // entry 2 was hit at 115: 11 s ago; entry 1 at 107
  EXPECT_TRUE(cache.empty());
}

TEST(StaticNumberFormTest, PlusAndZeroZeroForms) {
  EXPECT_EQ(PlusForm("0049301"), "+49301");
  EXPECT_EQ(PlusForm("+49301"), "+49301");
  EXPECT_EQ(PlusForm("030"), "030");
  EXPECT_EQ(ZeroZeroForm("+49301"), "0049301");
  EXPECT_EQ(ZeroZeroForm("0049301"), "0049301");
  EXPECT_TRUE(SameNumber("0049301", "+49301"));
  EXPECT_FALSE(SameNumber("049301", "+49301"));
}

TEST(ImnpAnswerLineTest, RoutingNumberRequestNumberAndCodeCandidates) {
  const auto line = ParseImnpAnswerLine("#4917,any text,77 \r\n");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->routing_number, "4917");
  EXPECT_EQ(line->request_number, 77u);
  const auto quote = [](std::string_view text) { return std::string(text); };
  EXPECT_EQ(ImnpCodeCondition("4917", quote), "Code='4917' OR Code='491'");
  EXPECT_EQ(ImnpCodeCondition("491", quote), "Code='491'");
  EXPECT_FALSE(ParseImnpAnswerLine(" \r\n").has_value());
  // Outside text is escaped before it reaches the statement.
  const auto escape = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      out += c == '\'' ? "\\'" : std::string(1, c);
    }
    return out;
  };
  EXPECT_EQ(ImnpCodeCondition("1'2", escape), "Code='1\\'2'");
}

}  // namespace
}  // namespace cv::routing
