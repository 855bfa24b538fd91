/*
 * Answers statistics/calls by running the statistics rows and the per-day figures for one
 * called-party pattern inside a single routing database operation, returned together as rows and
 * chart.
 */
#include "ui/dialogs/CDlgCallStats.h"

#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/StatisticsAnswers.h"

namespace cv::ui {

void CDlgCallStats::attach(DialogHost& host) {
  host.read("statistics/calls", [this](const nlohmann::json& input) {
    // A request without "called" queries with an empty pattern.
    const std::string called = input.value("called", std::string());
    return RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgCallStats::PopulateList",
        services_.logger, [&called](db::DbConnection& connection) {
          return nlohmann::json{{"rows", RowsJson(db::DBReadCallStatistics(connection, called))},
                                {"chart", ChartJson(db::DBReadCallFigures(connection, called))}};
        });
  });
}

}  // namespace cv::ui
