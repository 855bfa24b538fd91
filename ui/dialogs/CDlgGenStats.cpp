/*
 * Answers the general statistics read with the statistics rows from the routing database, for the
 * gateway named in the input or, without one, for all gateways.
 */
#include "ui/dialogs/CDlgGenStats.h"

#include "ui/dialogs/DialogDatabase.h"
#include "ui/dialogs/StatisticsAnswers.h"

namespace cv::ui {

void CDlgGenStats::attach(DialogHost& host) {
  host.read("statistics/general", [this](const nlohmann::json& input) {
    const std::optional<std::string> qsn = ChosenGateway(input);
    return RunDialogOperation(
        app::RoutingDatabaseParams(services_.settings), "CDlgGenStats::PopulateList",
        services_.logger, [&qsn](db::DbConnection& connection) {
          return nlohmann::json{{"rows", RowsJson(db::DBReadGeneralStatistics(connection, qsn))}};
        });
  });
}

}  // namespace cv::ui
