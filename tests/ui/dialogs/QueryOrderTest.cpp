#include "ui/dialogs/QueryOrder.h"

#include <gtest/gtest.h>

namespace cv::ui {
namespace {

SQueryCriterion On(int rank) { return {true, rank}; }
constexpr SQueryCriterion kOff{};

TEST(QueryOrderTest, ComposesByRankAndMovesAnAsrRankThatIsTaken) {
  struct Case {
    SQueryCriteria criteria;
    const char* text;
  };
  const Case cases[] = {
      {{kOff, kOff, kOff, false}, ""},
      {{On(0), kOff, kOff, false}, "asr2 DESC"},
      {{On(0), On(1), On(2), false}, "asr2 DESC, acd DESC, rssi DESC"},
      {{On(2), On(0), On(1), true}, "acd ASC, rssi DESC, asr2 DESC"},
      // ASR shares a rank: it moves to the lowest rank neither other criterion uses.
      {{On(1), On(1), On(0), false}, "rssi DESC, acd DESC, asr2 DESC"},
      {{On(0), On(0), On(1), false}, "acd DESC, rssi DESC, asr2 DESC"},
      {{On(0), On(0), kOff, true}, "acd ASC, asr2 DESC"},
      // A criterion that is off holds no rank.
      {{On(0), {false, 0}, On(1), false}, "asr2 DESC, rssi DESC"},
      // ACD and RSSI may share a rank; ACD comes first within it.
      {{kOff, On(1), On(1), false}, "acd DESC, rssi DESC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ComposeQueryOrder(c.criteria), c.text);
  }
}

TEST(QueryOrderTest, ReadsBackWhatItComposes) {
  struct Case {
    const char* text;
    SQueryCriteria criteria;
  };
  const Case cases[] = {
      {"", {kOff, kOff, kOff, false}},
      {"asr2 DESC, acd ASC, rssi DESC", {On(0), On(1), On(2), true}},
      {"rssi DESC, acd DESC", {kOff, On(1), On(0), false}},
      {"acd   ASC,asr2 DESC", {On(1), On(0), kOff, true}},
      {"acd DESC", {kOff, On(0), kOff, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadQueryOrder(c.text), c.criteria);
    EXPECT_EQ(ComposeQueryOrder(ReadQueryOrder(c.text)), ComposeQueryOrder(c.criteria));
  }
}

}  // namespace
}  // namespace cv::ui
