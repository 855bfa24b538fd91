#pragma once

// How many extended routing rules exist (the label of the routing priorities dialog's
// "Extended Routing" button).

#include <cstdint>

#include "db/DbConnection.h"

namespace cv::db {

// Throws on a database error.
std::uint64_t CountRoutingRules(DbConnection& connection);

}  // namespace cv::db
