/*
 * Builds the JSON answers of the statistics views. Rows become an array, day figures become four
 * parallel arrays of equal length, and the chosen gateway is read from the call input.
 */
#include "ui/dialogs/StatisticsAnswers.h"

#include <cmath>

namespace cv::ui {

nlohmann::json RowsJson(const db::TextRows& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) {
    list.push_back(row);
  }
  return list;
}

nlohmann::json ChartJson(const std::vector<db::SDayFigures>& days) {
  nlohmann::json chart = {{"days", nlohmann::json::array()},
                          {"calls", nlohmann::json::array()},
                          {"accepted", nlohmann::json::array()},
                          {"asr", nlohmann::json::array()}};
  for (const db::SDayFigures& day : days) {
    chart["days"].push_back(day.day);
    chart["calls"].push_back(day.attempts);
    chart["accepted"].push_back(day.accepted);
    // Rounds ASR to one decimal, so 57.46 becomes 57.5.
    chart["asr"].push_back(std::round(day.asr * 10.0) / 10.0);
  }
  return chart;
}

}  // namespace cv::ui

namespace cv::ui {

std::optional<std::string> ChosenGateway(const nlohmann::json& input) {
  const auto found = input.find("qsn");
  // A missing, non-string or empty "qsn" all mean every gateway.
  if (found == input.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace cv::ui
