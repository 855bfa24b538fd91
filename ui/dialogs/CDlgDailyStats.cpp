#include "ui/dialogs/CDlgDailyStats.h"

#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/StatisticsAnswers.h"

namespace cv::ui {

void CDlgDailyStats::attach(DialogHost& host) {
  host.read("statistics/daily", [this](const nlohmann::json& input) {
    const std::optional<std::string> qsn = ChosenGateway(input);
    const std::string from = input.value("from", std::string());
    const std::string to = input.value("to", std::string());
    return RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgDailyStats::PopulateList",
        services_.logger, [&](db::DbConnection& connection) {
          return nlohmann::json{
              {"rows", RowsJson(db::DBReadDailyStatistics(connection, qsn, from, to))},
              {"chart", ChartJson(db::DBReadDailyFigures(connection, qsn, from, to))}};
        });
  });
}

}  // namespace cv::ui
