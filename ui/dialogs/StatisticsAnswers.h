#pragma once

// Shared by the statistics views: the JSON forms of their list rows and of the chart's
// per-day series (days, calls, accepted calls, ASR in percent), and the optional gateway.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/tables/Statistics.h"

namespace cv::ui {

nlohmann::json RowsJson(const db::TextRows& rows);
nlohmann::json ChartJson(const std::vector<db::SDayFigures>& days);
// The call's "qsn" text: the gateway chosen in the list, nothing for all gateways.
std::optional<std::string> ChosenGateway(const nlohmann::json& input);

}  // namespace cv::ui
