#pragma once

// The gateway list: one row per gateway of the routing database with live channel counts
// and quality figures, fed by the channel-info server, and the operator's actions on it.
// Lives on the main thread: every member is called there. It keeps its own routing
// database connection and writes every action there at once, so the routing service,
// which reads the gateways table, follows it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/Log.h"
#include "app/Settings.h"
#include "db/DbConnection.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "ui/GatewayRows.h"

namespace cv::channels {
class ChannelModel;
class KnownGateways;
struct CViewRefreshObj;
}  // namespace cv::channels

namespace cv::ui {

// What the Add/Edit Gateway dialog edits. The serial is typed without "QSN".
struct SGatewayDialogValues {
  std::string name;
  std::string ip_address;
  std::string serial;
  std::uint32_t max_simultaneous = 0;
  std::optional<std::uint32_t> group_id;  // nothing: "1"
  std::uint32_t customer_id = 0;
  bool use_response_address = false;
  std::string response_address;
};

// A gateway that the import from the gateway system wrote (id: the existing row's id, or
// the new row's insert id).
struct SImportedGatewayRow {
  bool existing = false;
  std::uint32_t id = 0;
  std::string name;
  std::string ip_address;
  std::string serial;
  std::string response_address;
  std::uint32_t channels = 0;
  std::uint32_t customer_id = 0;
};

// "%d.%d.%d.%d" of four numbers 0..255, or nothing.
std::optional<std::string> NormaliseIpv4(std::string_view text);

struct SViewLinks {
  app::SDatabaseParams database;
  SettingsStore& store;  // sort state, column layout
  channels::ChannelModel& model;
  channels::KnownGateways* known_gateways = nullptr;  // the threshold watch list, if running
  const Clock& clock;
  app::Logger logger = app::Logger();
  // The ACD bounds for the cell colours ("AcdFirstLow", "AcdFirstHigh", "AcdSecondHigh").
  std::uint32_t acd_first_low = 0;
  std::uint32_t acd_first_high = 6;
  std::uint32_t acd_second_high = 12;
  // Called after a change to the gateways table that routing must see at once (down and
  // excluded gateways); returns when routing sees it.
  std::function<void()> gateways_changed = {};
};

class COstraRedeZidadorView {
 public:
  explicit COstraRedeZidadorView(SViewLinks links);

  // View initialisation: sort state, database connection, InitGatewaysList, sort.
  void Start();

  // ---- Messages of the channel-info server --------------------------------------------
  void OnChannelRefresh(const channels::CViewRefreshObj& record);
  void OnGatewayDown(std::string_view serial);
  void OnGatewayAppeared(std::string_view serial);
  void OnMsgGWBad(std::string_view serial);
  void OnReduceRequest(std::string_view serial, double percent);
  void OnRestoreRequest(std::string_view serial);

  // ---- Operator actions (rows by uid); message texts for the operator are returned ----
  void OnContextcallsviewExcludefromrouting(const std::vector<std::uint64_t>& uids);
  void OnContextcallsviewIncludeinrouting(const std::vector<std::uint64_t>& uids);
  void ReduceChannelsOfRows(const std::vector<std::uint64_t>& uids, double percent);
  void UseAllChannelsOfRows(const std::vector<std::uint64_t>& uids);
  // Returns the error text for a message box, or nothing.
  std::optional<std::string> AddGateway(const SGatewayDialogValues& values);
  std::optional<std::string> EditGateway(std::uint64_t uid, const SGatewayDialogValues& values);
  std::optional<std::string> DeleteGateways(const std::vector<std::uint64_t>& uids);
  void Sort(int column);
  // The import's gateways: an existing one's row (found by id) takes the imported values, a
  // new one gets a row. Both are shown excluded with no channels until the gateway reports.
  void ShowImportedGateways(const std::vector<SImportedGatewayRow>& gateways);

  // The dialog's values from a row, and its two lists (errors as message texts).
  std::optional<SGatewayDialogValues> DialogValues(std::uint64_t uid) const;
  struct SDialogLists {
    std::vector<std::uint32_t> group_ids;
    std::vector<std::uint32_t> customer_ids;
    std::vector<std::string> errors;
  };
  SDialogLists DialogLists();
  // "SELECT RemotePort, RemotePassword ..." of the row's gateway.
  struct SRemoteValues {
    std::string ip_address;
    std::uint32_t port = 0;
    std::string password;
  };
  std::optional<SRemoteValues> DBGetRemoteValues(std::uint64_t uid);

  // ---- State for viewers ------------------------------------------------------------
  const std::vector<SGatewayRow>& rows() const { return rows_; }
  const std::optional<SSummary>& summary() const { return summary_; }
  SSortState sortState() const { return sort_; }
  const SViewLinks& links() const { return links_; }
  const SGatewayRow* FindRow(std::uint64_t uid) const;

  // What changed since the last call: rows whose cells changed, whether the order or the
  // set of rows changed, whether the summary changed.
  struct SChanges {
    std::vector<std::uint64_t> rows;
    bool order = false;
    bool summary = false;
    bool any() const { return order || summary || !rows.empty(); }
  };
  SChanges TakeChanges();

  // Rows read by lookups, name choice and the summary since the start: a channel refresh
  // reads a bounded number however many rows the list has.
  std::uint64_t rowReads() const { return row_reads_; }

 private:
  void InitGatewaysList();
  void ConnectCMDB();
  // The row of a serial, named with or without "QSN".
  SGatewayRow* FindBySerial(std::string_view serial);
  SGatewayRow* FindByUid(std::uint64_t uid);
  SGatewayRow& AppendRow();
  void GatewaysChanged();
  void MarkChanged(const SGatewayRow& row);
  // The summary from the rows changed since it was last built (all rows after a reindex).
  void RebuildSummary();
  // Rebuilds the serial, uid and name indexes in display order (after a sort, a delete or
  // an edit of a serial or name).
  void Reindex();
  // Enters a row appended at the end into the indexes.
  void IndexAppended(const SGatewayRow& row);
  // The name of a new unknown gateway, not taken by any row.
  std::string NewGatewayName();
  bool NameTaken(std::string_view name) const;
  // Exclusion shown in a row: reduction marker removed, "X" added with Active Calls "0"
  // and Free Channels the Maximum Ctrls text.
  void ShowExcluded(SGatewayRow& row);
  void ReduceChannels(std::string_view serial, double percent);
  void UseAllChannels(std::string_view serial);
  void DBSetGWState(std::string_view serial, bool silent);
  void DBChangeIPAddr(std::string_view serial, std::string_view ip);
  std::optional<std::uint32_t> DBAddGW(const SGatewayDialogValues& values, std::string* error);
  // The channel model's objects of the new row's serial take its id and values.
  void AdoptInModel(const SGatewayDialogValues& values, std::uint32_t id);
  void LogDbError(const char* operation, const std::exception& error) const;
  // Runs action on each listed row that exists; a database error ends that row's action
  // and is logged under the operation's name.
  template <class Action>
  void ForEachRow(const std::vector<std::uint64_t>& uids, const char* operation, Action&& action);

  SViewLinks links_;
  db::DbConnection db_;
  std::vector<SGatewayRow> rows_;  // display order; the summary and spacer follow them
  std::optional<SSummary> summary_;
  SSortState sort_;
  std::uint64_t next_uid_ = 1;
  std::unordered_set<std::uint64_t> changed_rows_;
  bool order_changed_ = true;
  bool summary_changed_ = false;

  // Indexes over rows_, so a refresh never scans the list. The first row in display order
  // holds a serial that several rows share.
  std::unordered_map<std::string, std::uint64_t> uid_by_serial_;  // key: SerialWithQsn
  std::unordered_map<std::uint64_t, std::size_t> position_by_uid_;
  std::unordered_map<std::string, std::size_t> name_count_;
  std::string serial_key_;  // reused lookup key
  // The summary kept as running totals: rows changed since the last build are re-counted.
  SSummary totals_;
  bool totals_valid_ = false;
  std::unordered_set<std::uint64_t> uncounted_rows_;
  std::unordered_map<std::uint64_t, SSummary> counted_;  // each row's part in totals_
  // New gateways named in one second share a base: the next suffix to try for it.
  std::string new_name_base_;
  int new_name_next_ = 1;
  std::uint64_t row_reads_ = 0;
};

}  // namespace cv::ui
