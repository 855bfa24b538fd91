#pragma once

// Conditions for statements that end in "WHERE <column> %s" and change several selected
// rows at once ("DELETE FROM carriers WHERE CarrierId %s").

#include <cstdint>
#include <span>
#include <string>

namespace cv::db {

// "= 7" for one id, "IN (3,7,9)" for several, empty for none (the caller runs nothing).
std::string IdCondition(std::span<const std::uint32_t> ids);

}  // namespace cv::db
