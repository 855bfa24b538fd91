/*
 * Checks IdCondition's SQL text: empty for no ids, an equality for one id, an IN list for several.
 */
#include "db/tables/IdCondition.h"

#include <gtest/gtest.h>

#include <vector>

namespace cv::db {
namespace {

TEST(IdConditionTest, OneIdIsAnEqualityAndSeveralAnInList) {
  EXPECT_EQ(IdCondition(std::vector<std::uint32_t>{}), "");
  EXPECT_EQ(IdCondition(std::vector<std::uint32_t>{7}), "= 7");
  EXPECT_EQ(IdCondition(std::vector<std::uint32_t>{3, 7, 9}), "IN (3,7,9)");
}

}  // namespace
}  // namespace cv::db
