/*
 * Keeps the gateway list of the web administration in step with the gateways table and the channel
 * model. Start loads the rows once; afterwards channel-info messages and operator actions change a
 * row, the table and the model together. Rows are addressed by a uid that only ever counts up;
 * Reindex rebuilds the position, serial and name indexes after a sort, erase or rename, and
 * IndexAppended extends them after an append. Changed rows, order and summary collect in sets and
 * flags that TakeChanges hands out and clears. Database failures are logged, and dialog calls also
 * return them as text.
 */
#include "ui/COstraRedeZidadorView.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "service/channels/ChannelModel.h"
#include "service/channels/KnownGateways.h"

namespace cv::ui {

namespace {

// The bit of the Flags column that this code sets to exclude a gateway from routing and clears to
// include it.
constexpr std::uint32_t kExcludedFlag = 4;
// The bit of the GWStatus column set while a gateway is down or has not reported, and cleared when
// it appears.
constexpr std::uint32_t kSilentStatus = 1;

// Formatted through %lld so any 64-bit count fits: 1234 gives "1234".
std::string CellOf(std::int64_t value) { return db::Format("%lld", static_cast<long long>(value)); }

// "%c" of the C locale: the same text on every machine.
std::string DateTimeText(std::int64_t seconds) {
  // Converted in the machine's local time zone; NewGatewayName uses the text, so two calls in the
  // same second get the same base.
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char text[64] = {};
  strftime(text, sizeof text, "%c", &local);
  return text;
}

// Reads leading digits only: "12abc" gives 12, while "-", "" or any text not starting with a digit
// gives 0.
std::uint32_t CellNumber(const std::string& text) {
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::optional<std::string> NormaliseIpv4(std::string_view text) {
  int parts[4] = {};
  std::size_t position = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (position >= text.size() || text[position] != '.') {
        return std::nullopt;
      }
      ++position;
    }
    const char* begin = text.data() + position;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(begin, end, parts[i]);
    if (result.ec != std::errc() || result.ptr == begin || result.ptr - begin > 3 || parts[i] < 0 ||
        parts[i] > 255) {
      return std::nullopt;
    }
    position = static_cast<std::size_t>(result.ptr - text.data());
  }
  if (position != text.size()) {
    return std::nullopt;
  }
  return db::Format("%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
}

COstraRedeZidadorView::COstraRedeZidadorView(SViewLinks links) : links_(std::move(links)) {
  // The connection check interval is taken from the settings before the connection is opened in
  // Start.
  db_.setCheckInterval(app::ReadDatabaseConnectionCheckInterval(links_.store));
}

void COstraRedeZidadorView::LogDbError(const char* operation, const std::exception& error) const {
  links_.logger.log(db::ErrorLine(operation, error));
}

void COstraRedeZidadorView::Start() {
  // Order matters: the saved sort is read, the rows are loaded and sorted, and only then indexed,
  // since Reindex records positions in the sorted vector; order_changed_ makes the first
  // TakeChanges send the whole list.
  sort_ = DecodeSortState(app::ReadCallListViewSort(links_.store));
  ConnectCMDB();
  InitGatewaysList();
  SortRows(rows_, sort_);
  Reindex();
  order_changed_ = true;
}

void COstraRedeZidadorView::ConnectCMDB() {
  const app::SDatabaseParams& p = links_.database;
  try {
    // A failed open is only logged, so Start still goes on to load whatever InitGatewaysList can
    // read.
    db_.open(p.Name, p.Host, p.User, p.Password, static_cast<unsigned>(p.Port));
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::ConnectCMDB", error);
  }
}

// Builds one row per table row, fills the live counters with "0" until refreshes arrive, and shows
// "-" for an empty response address.
void COstraRedeZidadorView::InitGatewaysList() {
  try {
    db_.ensure();
    db::CMyQuery query(db_.handle());
    db::DbResult result(query.query(),
                        "SELECT GatewayId, IPAddr, Flags, GWStatus, Name, SerialNumber, "
                        "MaxSimultaneousChannels, GroupId, CustomerId, ChannelReduction, "
                        "RadiusResponseIpAddr from gateways GROUP BY GatewayId");
    // Ids of gateways whose GWStatus is 0 are joined as "3, 7, 12" so one UPDATE gives all of them
    // the silent bit; gateways with any status bit set already are left alone.
    std::string reporting_ids;
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      // AppendRow records the uid and position but not the serial or name; Start's Reindex adds
      // those after sorting.
      SGatewayRow& line = AppendRow();
      RowCells& cells = line.cells;
      const auto id = static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 0));
      cells[kColId] = db::Format("%u", id);
      cells[kColName] = db::DbResult::field(row, 4);
      cells[kColIpAddress] = db::DbResult::field(row, 1);
      cells[kColQsn] = std::string(SerialWithoutQsn(db::DbResult::field(row, 5)));
      cells[kColCustomerId] =
          db::Format("%u", static_cast<unsigned>(db::DbResult::asUnsigned(row, 8)));
      cells[kColActiveCalls] = "0";
      cells[kColFreeChannels] = "0";
      cells[kColMaximumCtrls] = "0";
      cells[kColMaxSimultaneous] =
          db::Format("%u", static_cast<unsigned>(db::DbResult::asUnsigned(row, 6)));
      cells[kColGroupId] =
          db::Format("%u", static_cast<unsigned>(db::DbResult::asUnsigned(row, 7)));
      const std::string response = db::DbResult::field(row, 10);
      cells[kColRadiusResponseIp] = response.empty() ? "-" : response;
      // A NULL ChannelReduction counts as 0.0 for InitialStatus.
      cells[kColStatus] =
          InitialStatus(static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 2)),
                        db::DbResult::isNull(row, 9) ? 0.0 : db::DbResult::asDouble(row, 9));
      if (db::DbResult::asUnsigned(row, 3) == 0) {
        if (!reporting_ids.empty()) {
          reporting_ids += ", ";
        }
        reporting_ids += cells[kColId];
      }
    }
    if (!reporting_ids.empty()) {
      db_.execute(db::Format("UPDATE gateways set GWStatus = GWStatus|%u WHERE GatewayId IN(%s)",
                             kSilentStatus, reporting_ids.c_str()));
      // Routing is told only after the UPDATE succeeded and only when some gateway got the silent
      // bit.
      GatewaysChanged();
    }
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::InitGatewaysList", error);
  }
}

void COstraRedeZidadorView::GatewaysChanged() {
  // Routing reads the down and excluded gateways from memory: the next call must see this.
  if (links_.gateways_changed) {
    links_.gateways_changed();
  }
}

// Appends at the end and records its position; uncounted_rows_ makes the next RebuildSummary count
// it and order_changed_ tells the pages a row appeared. The returned reference is invalid after
// the next append, erase or sort of rows_.
SGatewayRow& COstraRedeZidadorView::AppendRow() {
  SGatewayRow& row = rows_.emplace_back();
  row.uid = next_uid_++;
  position_by_uid_[row.uid] = rows_.size() - 1;
  uncounted_rows_.insert(row.uid);
  order_changed_ = true;
  return row;
}

void COstraRedeZidadorView::MarkChanged(const SGatewayRow& row) {
  // A changed row is both sent to the pages and recounted in the summary.
  changed_rows_.insert(row.uid);
  uncounted_rows_.insert(row.uid);
}

// Rebuilds the three indexes from the current order; needed after a sort, an erase or a rename,
// since position_by_uid_ holds vector positions and the other two are keyed by serial and name.
// With duplicate serials, emplace keeps the first row's uid.
void COstraRedeZidadorView::Reindex() {
  uid_by_serial_.clear();
  position_by_uid_.clear();
  name_count_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const SGatewayRow& row = rows_[i];
    position_by_uid_[row.uid] = i;
    uid_by_serial_.emplace(SerialWithQsn(row.cells[kColQsn]), row.uid);
    ++name_count_[row.cells[kColName]];
  }
  // row_reads_ grows by one per row visited here and by one per successful FindByUid lookup.
  row_reads_ += rows_.size();
}

// Adds only the serial and name entries; AppendRow already recorded the position.
void COstraRedeZidadorView::IndexAppended(const SGatewayRow& row) {
  uid_by_serial_.emplace(SerialWithQsn(row.cells[kColQsn]), row.uid);
  ++name_count_[row.cells[kColName]];
}

SGatewayRow* COstraRedeZidadorView::FindBySerial(std::string_view serial) {
  // The key as the gateways table writes it, in a reused buffer.
  serial_key_.clear();
  // A serial without "QSN" anywhere gets it in front, so "1234" and "QSN1234" find the same row;
  // one that contains it is used as is.
  if (serial.find("QSN") == std::string_view::npos) {
    serial_key_ = "QSN";
  }
  serial_key_ += serial;
  const auto found = uid_by_serial_.find(serial_key_);
  // The uid still goes through FindByUid, so an index entry for a row no longer present gives
  // nullptr.
  return found != uid_by_serial_.end() ? FindByUid(found->second) : nullptr;
}

// The pointer is valid only until rows_ is next appended to, erased from or sorted.
SGatewayRow* COstraRedeZidadorView::FindByUid(std::uint64_t uid) {
  const auto found = position_by_uid_.find(uid);
  if (found == position_by_uid_.end()) {
    return nullptr;
  }
  ++row_reads_;
  return &rows_[found->second];
}

const SGatewayRow* COstraRedeZidadorView::FindRow(std::uint64_t uid) const {
  // Reuses the lookup; the const_cast only lets it count the read in row_reads_.
  return const_cast<COstraRedeZidadorView*>(this)->FindByUid(uid);
}

// Counts rather than a set, so a name used by two rows is known; the lookup builds a std::string
// from the view.
bool COstraRedeZidadorView::NameTaken(std::string_view name) const {
  const auto found = name_count_.find(std::string(name));
  return found != name_count_.end() && found->second != 0;
}

// The base follows the clock's second: a new second restarts numbering at 1, while calls in the
// same second pass new_name_next_ on so FreeGatewayName continues from it, skipping names a row
// already has.
std::string COstraRedeZidadorView::NewGatewayName() {
  std::string base = "New_" + DateTimeText(links_.clock.secondsSinceEpoch());
  if (base != new_name_base_) {
    new_name_base_ = std::move(base);
    new_name_next_ = 1;
  }
  return FreeGatewayName(
      new_name_base_,
      [this](std::string_view name) {
        ++row_reads_;
        return NameTaken(name);
      },
      &new_name_next_);
}

// Two modes: while totals_valid_ is false every row is summed from scratch and each row's part
// kept in counted_; afterwards only rows in uncounted_rows_ are recounted by subtracting their old
// part and adding the new one. Example: a row counted with 10 free channels that now has 6 lowers
// free_channels by 10, then raises it by 6.
void COstraRedeZidadorView::RebuildSummary() {
  const auto add = [this](const SSummary& part, long long sign) {
    totals_.free_channels += sign * part.free_channels;
    totals_.active_calls += sign * part.active_calls;
    totals_.maximum_ctrls += sign * part.maximum_ctrls;
  };
  if (!totals_valid_) {
    totals_ = {};
    counted_.clear();
    for (const SGatewayRow& row : rows_) {
      add(counted_[row.uid] = RowSummary(row), 1);
    }
    row_reads_ += rows_.size();
    totals_valid_ = true;
  } else {
    for (const std::uint64_t uid : uncounted_rows_) {
      const SGatewayRow* row = FindByUid(uid);
      // A uid whose row was erased since it was marked is skipped.
      if (row == nullptr) {
        continue;
      }
      // operator[] gives a zero part for a row never counted, so subtracting it changes nothing.
      SSummary& counted = counted_[uid];
      add(counted, -1);
      counted = RowSummary(*row);
      add(counted, 1);
    }
  }
  uncounted_rows_.clear();
  // summary_changed_ is raised only on the first call or when the totals differ from the last
  // published ones.
  if (!summary_ || *summary_ != totals_) {
    summary_ = totals_;
    summary_changed_ = true;
  }
}

// Hands out and clears everything collected since the last call, so a second call returns nothing
// until new changes arrive.
COstraRedeZidadorView::SChanges COstraRedeZidadorView::TakeChanges() {
  SChanges changes;
  changes.rows.assign(changed_rows_.begin(), changed_rows_.end());
  changed_rows_.clear();
  changes.order = order_changed_;
  changes.summary = summary_changed_;
  order_changed_ = false;
  summary_changed_ = false;
  return changes;
}

// ---- Messages of the channel-info server ------------------------------------------------

void COstraRedeZidadorView::OnChannelRefresh(const channels::CViewRefreshObj& record) {
  // The view into the record is used both for the lookup and for the table and model calls below.
  const std::string_view serial(record.serial_number);
  SGatewayRow* row = FindBySerial(serial);
  if (row == nullptr) {
    // A gateway that is not in the database: it is stored excluded until the operator
    // includes it.
    SGatewayDialogValues values;
    // Defaults for a gateway first seen by a refresh: 32 channels, group 1 and customer 1; DBAddGW
    // stores it with the excluded flag.
    values.name = NewGatewayName();
    values.ip_address = record.ip_address;
    values.serial = std::string(serial);
    values.max_simultaneous = 32;
    values.group_id = 1;
    values.customer_id = 1;
    const std::optional<std::uint32_t> id = DBAddGW(values, nullptr);
    if (!id) {
      return;  // logged; the next refresh of the gateway tries again
    }
    // The model learns the new id before the row exists, so objects already reported for this
    // serial carry it.
    AdoptInModel(values, *id);
    row = &AppendRow();
    row->cells[kColId] = db::Format("%u", *id);
    row->cells[kColIpAddress] = values.ip_address;
    row->cells[kColQsn] = std::string(SerialWithoutQsn(values.serial));
    row->cells[kColName] = values.name;
    // Only the excluded marker as status, matching the Flags the insert wrote.
    row->cells[kColStatus] = kExcludedMarker;
    row->cells[kColRadiusResponseIp] = "-";
    // Indexed at once so the next refresh of the same serial finds this row instead of inserting
    // again.
    IndexAppended(*row);
  }
  bool changed = false;
  // An address change is also written to the table; the row is marked changed if either the
  // address or ApplyRefresh changed something.
  if (row->cells[kColIpAddress] != record.ip_address) {
    row->cells[kColIpAddress] = record.ip_address;
    changed = true;
    DBChangeIPAddr(serial, record.ip_address);
  }
  changed |= ApplyRefresh(*row, record);
  if (changed) {
    MarkChanged(*row);
  }
  // Runs on every refresh and recounts only rows marked since the last call.
  RebuildSummary();
}

void COstraRedeZidadorView::DBChangeIPAddr(std::string_view serial, std::string_view ip) {
  try {
    db_.ensure();
    // The table keeps serials with their QSN prefix, so the WHERE uses SerialWithQsn; both values
    // are escaped.
    db_.execute(db::Format("UPDATE gateways set IPAddr = '%s' WHERE SerialNumber = '%s'",
                           db_.escape(ip).c_str(), db_.escape(SerialWithQsn(serial)).c_str()));
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::DBChangeIPAddr", error);
  }
}

void COstraRedeZidadorView::DBSetGWState(std::string_view serial, bool silent) {
  try {
    db_.ensure();
    const std::string escaped = db_.escape(SerialWithQsn(serial));
    // Sets or clears only the silent bit, leaving the other GWStatus bits as they are; routing is
    // told only after the update succeeded.
    db_.execute(silent ? db::Format("UPDATE gateways set GWStatus = GWStatus | %u WHERE "
                                    "SerialNumber = '%s'",
                                    kSilentStatus, escaped.c_str())
                       : db::Format("UPDATE gateways set GWStatus = GWStatus & ~%u WHERE "
                                    "SerialNumber = '%s'",
                                    kSilentStatus, escaped.c_str()));
    GatewaysChanged();
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::DBSetGWState", error);
  }
}

// An unknown serial is ignored; otherwise the reduction marker is dropped, the silent marker added
// once, the live counters zeroed and the silent bit stored.
void COstraRedeZidadorView::OnGatewayDown(std::string_view serial) {
  SGatewayRow* row = FindBySerial(serial);
  if (row == nullptr) {
    return;
  }
  std::string status = RemoveReductionMarker(row->cells[kColStatus]);
  if (!HasMarker(status, 'S')) {
    status += kSilentMarker;
  }
  row->cells[kColStatus] = std::move(status);
  row->cells[kColActiveCalls] = "0";
  row->cells[kColFreeChannels] = "0";
  row->cells[kColMaximumCtrls] = "0";
  MarkChanged(*row);
  DBSetGWState(serial, true);
}

void COstraRedeZidadorView::OnGatewayAppeared(std::string_view serial) {
  SGatewayRow* row = FindBySerial(serial);
  if (row == nullptr) {
    return;
  }
  // Only the 'S' marker goes; the counters are left as they are.
  row->cells[kColStatus] = RemoveMarker(row->cells[kColStatus], 'S');
  MarkChanged(*row);
  DBSetGWState(serial, false);
}

// Excluding drops the reduction marker; only the first time is 'X' put in front, active calls set
// to 0 and free channels copied from the maximum, so an already excluded row keeps its counters.
void COstraRedeZidadorView::ShowExcluded(SGatewayRow& row) {
  std::string status = RemoveReductionMarker(row.cells[kColStatus]);
  if (!HasMarker(status, 'X')) {
    status.insert(0, kExcludedMarker);
    row.cells[kColActiveCalls] = "0";
    row.cells[kColFreeChannels] = row.cells[kColMaximumCtrls];
  }
  row.cells[kColStatus] = std::move(status);
  MarkChanged(row);
}

// The model's reduction is restored first; the excluded flag is written only when not already set
// or when the table has no such serial, and the known gateways are marked excluded whenever no
// exception was thrown.
void COstraRedeZidadorView::OnMsgGWBad(std::string_view serial) {
  SGatewayRow* row = FindBySerial(serial);
  if (row == nullptr) {
    return;
  }
  const std::string stored = SerialWithQsn(serial);
  try {
    // The channel model keys objects by the serial as the gateway reports it.
    links_.model.RestoreReduction(serial);
    db_.ensure();
    db::CMyQuery query(db_.handle());
    db::DbResult flags(query.query(),
                       db::Format("select Flags from gateways WHERE SerialNumber = '%s'",
                                  db_.escape(stored).c_str()));
    const auto first = flags.first();
    if (first == nullptr || (db::DbResult::asUnsigned(first, 0) & kExcludedFlag) == 0) {
      db_.execute(db::Format("UPDATE gateways set Flags = Flags | %u WHERE SerialNumber = '%s'",
                             kExcludedFlag, db_.escape(stored).c_str()));
      GatewaysChanged();
      ShowExcluded(*row);
      // Logged only when the flag was newly set.
      links_.logger.log("[DBG] GW excluded due to low ACD/ASR value");
    }
    if (links_.known_gateways != nullptr) {
      links_.known_gateways->SetExcluded(serial, true);
    }
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::OnMsgGWBad", error);
  }
}

void COstraRedeZidadorView::OnReduceRequest(std::string_view serial, double percent) {
  ReduceChannels(serial, percent);
}

void COstraRedeZidadorView::OnRestoreRequest(std::string_view serial) { UseAllChannels(serial); }

// Ignored for an unknown serial or one the known gateways list as excluded; otherwise the
// reference time is reset, the model and the table take the percent, and the row shows it.
void COstraRedeZidadorView::ReduceChannels(std::string_view serial, double percent) {
  SGatewayRow* row = FindBySerial(serial);
  if (row == nullptr) {
    return;
  }
  try {
    if (links_.known_gateways != nullptr) {
      const auto entry = links_.known_gateways->Find(serial);
      if (entry && entry->excluded) {
        return;
      }
      links_.known_gateways->SetReferenceTime(serial, links_.clock.secondsSinceEpoch());
    }
    const channels::SChannelTotals totals = links_.model.SetReduction(serial, percent);
    db_.ensure();
    db_.execute(db::Format("UPDATE gateways set ChannelReduction = %f WHERE SerialNumber = '%s'",
                           percent, db_.escape(SerialWithQsn(serial)).c_str()));
    // The marker and counters are set only on the first reduction: a later one with another
    // percent updates model and table but leaves the row's 'R' marker and counters as they were.
    if (!HasMarker(row->cells[kColStatus], 'R')) {
      row->cells[kColStatus] = AddReductionMarker(row->cells[kColStatus], percent);
      // Free channels are never shown below 0, even when the model's total is negative.
      row->cells[kColFreeChannels] = CellOf(std::max(0, totals.free));
      row->cells[kColMaximumCtrls] = CellOf(totals.permitted);
      MarkChanged(*row);
    }
    links_.logger.logf("[DBG] Reduced channels of GW <%s> to %.2f%%", app::LogSafe(serial).c_str(),
                       percent);
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::ReduceChannels", error);
  }
}

// The reverse of ReduceChannels: ChannelReduction goes back to 100, and the row always loses its
// reduction marker and takes the model's totals.
void COstraRedeZidadorView::UseAllChannels(std::string_view serial) {
  SGatewayRow* row = FindBySerial(serial);
  if (row == nullptr) {
    return;
  }
  try {
    if (links_.known_gateways != nullptr) {
      const auto entry = links_.known_gateways->Find(serial);
      if (entry && entry->excluded) {
        return;
      }
      links_.known_gateways->SetReferenceTime(serial, links_.clock.secondsSinceEpoch());
    }
    const channels::SChannelTotals totals = links_.model.RestoreReduction(serial);
    db_.ensure();
    db_.execute(db::Format("UPDATE gateways set ChannelReduction = 100 WHERE SerialNumber = '%s'",
                           db_.escape(SerialWithQsn(serial)).c_str()));
    row->cells[kColStatus] = RemoveReductionMarker(row->cells[kColStatus]);
    row->cells[kColFreeChannels] = CellOf(std::max(0, totals.free));
    row->cells[kColMaximumCtrls] = CellOf(totals.permitted);
    MarkChanged(*row);
    links_.logger.logf("[DBG] Using all channels of Gateway <%s> again",
                       app::LogSafe(serial).c_str());
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::UseAllChannels", error);
  }
}

// ---- Operator actions ---------------------------------------------------------------------

template <class Action>
void COstraRedeZidadorView::ForEachRow(const std::vector<std::uint64_t>& uids,
                                       const char* operation, Action&& action) {
  // Uids no longer present are skipped; an exception from one row is logged and the remaining rows
  // still run.
  for (const std::uint64_t uid : uids) {
    SGatewayRow* row = FindByUid(uid);
    if (row == nullptr) {
      continue;
    }
    try {
      action(*row);
    } catch (const std::exception& error) {
      LogDbError(operation, error);
    }
  }
}

void COstraRedeZidadorView::OnContextcallsviewExcludefromrouting(
    const std::vector<std::uint64_t>& uids) {
  // One UPDATE by GatewayId sets the excluded bit and resets ChannelReduction to 100; the display,
  // log and known gateways follow only if it did not throw.
  ForEachRow(uids, "COstraRedeZidadorView::OnContextcallsviewExcludefromrouting",
             [this](SGatewayRow& row) {
               db_.execute(
                   db::Format("UPDATE gateways set Flags = Flags | %u, "
                              "ChannelReduction = 100 WHERE GatewayId = %u",
                              kExcludedFlag, CellNumber(row.cells[kColId])));
               GatewaysChanged();
               ShowExcluded(row);
               // The log and the known gateways get the serial as the row shows it, without the
               // QSN prefix.
               const std::string& serial = row.cells[kColQsn];
               links_.logger.logf("[DBG] Gateway <%s> excluded from routing",
                                  app::LogSafe(serial).c_str());
               if (links_.known_gateways != nullptr) {
                 links_.known_gateways->SetExcluded(serial, true);
               }
             });
}

void COstraRedeZidadorView::OnContextcallsviewIncludeinrouting(
    const std::vector<std::uint64_t>& uids) {
  ForEachRow(
      uids, "COstraRedeZidadorView::OnContextcallsviewIncludeinrouting", [this](SGatewayRow& row) {
        // Clears the excluded bit and resets ChannelReduction; the 'X' marker is removed and
        // Include is given the current time.
        db_.execute(
            db::Format("UPDATE gateways set Flags = Flags & ~%u, "
                       "ChannelReduction = 100 WHERE GatewayId = %u",
                       kExcludedFlag, CellNumber(row.cells[kColId])));
        GatewaysChanged();
        row.cells[kColStatus] = RemoveMarker(row.cells[kColStatus], 'X');
        MarkChanged(row);
        const std::string& serial = row.cells[kColQsn];
        links_.logger.logf("[DBG] Gateway <%s> included in routing", app::LogSafe(serial).c_str());
        if (links_.known_gateways != nullptr) {
          links_.known_gateways->Include(serial, links_.clock.secondsSinceEpoch());
        }
      });
}

void COstraRedeZidadorView::ReduceChannelsOfRows(const std::vector<std::uint64_t>& uids,
                                                 double percent) {
  for (const std::uint64_t uid : uids) {
    if (const SGatewayRow* row = FindByUid(uid)) {
      // Each selected row goes through the same checks as a channel-info reduce request, the
      // excluded check included.
      ReduceChannels(std::string(row->cells[kColQsn]), percent);
    }
  }
}

void COstraRedeZidadorView::UseAllChannelsOfRows(const std::vector<std::uint64_t>& uids) {
  for (const std::uint64_t uid : uids) {
    if (const SGatewayRow* row = FindByUid(uid)) {
      UseAllChannels(std::string(row->cells[kColQsn]));
    }
  }
}

// Inserts with the excluded flag, GWStatus 0 and ChannelReduction 100, an unset group as 1 and an
// empty response address when it is not used; returns the new GatewayId from insert_id. On failure
// the error is logged and, when error is given, written there too.
std::optional<std::uint32_t> COstraRedeZidadorView::DBAddGW(const SGatewayDialogValues& values,
                                                            std::string* error) {
  try {
    db_.ensure();
    db::CMyQuery query(db_.handle());
    query.exec(db::Format(
        "INSERT INTO gateways (IPAddr, Flags, GWStatus, Name, SerialNumber, "
        "MaxSimultaneousChannels, GroupId, CustomerId, ChannelReduction, RadiusResponseIpAddr) "
        "VALUES('%s', %u, %u, '%s', '%s', %u, %u, %u, 100, '%s') ",
        query.escape(values.ip_address).c_str(), kExcludedFlag, 0U,
        query.escape(values.name).c_str(), query.escape(SerialWithQsn(values.serial)).c_str(),
        values.max_simultaneous, values.group_id.value_or(1), values.customer_id,
        query.escape(values.use_response_address ? values.response_address : "").c_str()));
    return static_cast<std::uint32_t>(query.query().insert_id());
  } catch (const std::exception& exception) {
    LogDbError("COstraRedeZidadorView::DBAddGW", exception);
    if (error != nullptr) {
      *error = db::ErrorLine("COstraRedeZidadorView::DBAddGW", exception);
    }
    return std::nullopt;
  }
}

void COstraRedeZidadorView::AdoptInModel(const SGatewayDialogValues& values, std::uint32_t id) {
  // A gateway that already reports has objects without an id: they count for its row,
  // its thresholds and its channel limit only once they carry the new row's values.
  std::lock_guard lock(links_.model.mutex());
  links_.model.AdoptGatewayId(values.serial, id);
  links_.model.ForEachGatewayOfSerial(values.serial, [&](channels::CGWObj& gateway) {
    gateway.group_id = values.group_id.value_or(1);
    gateway.customer_id = values.customer_id;
    gateway.response_address = values.use_response_address ? values.response_address : "";
    channels::ChannelModel::SetMaximum(gateway, static_cast<std::int32_t>(values.max_simultaneous));
  });
}

// Returns the error text on failure and nullopt on success; the new row shows "0" counters and the
// excluded marker, matching the stored Flags.
std::optional<std::string> COstraRedeZidadorView::AddGateway(const SGatewayDialogValues& values) {
  std::string error;
  const std::optional<std::uint32_t> id = DBAddGW(values, &error);
  if (!id) {
    return error;
  }
  AdoptInModel(values, *id);
  SGatewayRow& row = AppendRow();
  RowCells& cells = row.cells;
  cells[kColId] = db::Format("%u", *id);
  cells[kColName] = values.name;
  cells[kColQsn] = std::string(SerialWithoutQsn(values.serial));
  cells[kColIpAddress] = values.ip_address;
  cells[kColGroupId] = db::Format("%u", values.group_id.value_or(1));
  cells[kColCustomerId] = db::Format("%u", values.customer_id);
  cells[kColActiveCalls] = "0";
  cells[kColFreeChannels] = "0";
  cells[kColMaximumCtrls] = "0";
  cells[kColMaxSimultaneous] = db::Format("%u", values.max_simultaneous);
  cells[kColStatus] = kExcludedMarker;
  // "-" stands for no response address; DialogValues reads "-" back as not used.
  cells[kColRadiusResponseIp] = values.use_response_address && !values.response_address.empty()
                                    ? values.response_address
                                    : "-";
  IndexAppended(row);
  return std::nullopt;
}

// Existing rows are found by id with a linear search and only their cells rewritten; new rows are
// adopted in the model with group 1 and appended. Both end with zeroed counters and the excluded
// marker. Ids not found among existing rows are skipped.
void COstraRedeZidadorView::ShowImportedGateways(const std::vector<SImportedGatewayRow>& gateways) {
  if (gateways.empty()) {
    return;
  }
  bool reindex = false;
  for (const SImportedGatewayRow& gateway : gateways) {
    SGatewayRow* row = nullptr;
    const std::string id = db::Format("%u", gateway.id);
    if (gateway.existing) {
      const auto found = std::ranges::find_if(
          rows_, [&id](const SGatewayRow& line) { return line.cells[kColId] == id; });
      row_reads_ += rows_.size();
      if (found == rows_.end()) {
        continue;
      }
      row = &*found;
      MarkChanged(*row);
      reindex = true;  // its name or serial may have changed
    } else {
      SGatewayDialogValues values;
      values.serial = std::string(SerialWithoutQsn(gateway.serial));
      values.max_simultaneous = gateway.channels;
      values.customer_id = gateway.customer_id;
      AdoptInModel(values, gateway.id);
      row = &AppendRow();
      row->cells[kColId] = id;
      row->cells[kColGroupId] = "1";
      row->cells[kColCustomerId] = db::Format("%u", gateway.customer_id);
      row->cells[kColActiveCalls] = "0";
    }
    RowCells& cells = row->cells;
    cells[kColName] = gateway.name;
    cells[kColIpAddress] = gateway.ip_address;
    cells[kColQsn] = std::string(SerialWithoutQsn(gateway.serial));
    cells[kColFreeChannels] = "0";
    cells[kColMaximumCtrls] = "0";
    cells[kColMaxSimultaneous] = "0";
    cells[kColStatus] = kExcludedMarker;
    cells[kColRadiusResponseIp] = gateway.response_address.empty() ? "-" : gateway.response_address;
    // New rows are indexed one by one; existing ones are covered by the single Reindex after the
    // loop.
    if (!gateway.existing) {
      IndexAppended(*row);
    }
  }
  if (reindex) {
    Reindex();
  }
  // The import wrote them excluded from routing.
  GatewaysChanged();
}

// Reads the dialog values back from the cells: cells that do not start with digits give 0, and a
// "-" or empty response cell means no response address.
std::optional<SGatewayDialogValues> COstraRedeZidadorView::DialogValues(std::uint64_t uid) const {
  const SGatewayRow* row = FindRow(uid);
  if (row == nullptr) {
    return std::nullopt;
  }
  SGatewayDialogValues values;
  values.name = row->cells[kColName];
  values.ip_address = row->cells[kColIpAddress];
  values.serial = row->cells[kColQsn];
  values.max_simultaneous = CellNumber(row->cells[kColMaxSimultaneous]);
  values.group_id = CellNumber(row->cells[kColGroupId]);
  values.customer_id = CellNumber(row->cells[kColCustomerId]);
  const std::string& response = row->cells[kColRadiusResponseIp];
  values.use_response_address = !response.empty() && response != "-";
  values.response_address = values.use_response_address ? response : "";
  return values;
}

// Each group of columns that differs gets its own UPDATE; operation names the step that threw in
// the returned error. Example: changing only the customer id runs one UPDATE of CustomerId. An
// unknown uid returns nullopt, the same as success.
std::optional<std::string> COstraRedeZidadorView::EditGateway(std::uint64_t uid,
                                                              const SGatewayDialogValues& values) {
  SGatewayRow* row = FindByUid(uid);
  const std::optional<SGatewayDialogValues> old = DialogValues(uid);
  if (row == nullptr || !old) {
    return std::nullopt;
  }
  const std::uint32_t id = CellNumber(row->cells[kColId]);
  const std::string response = values.use_response_address ? values.response_address : "";
  const std::string serial = std::string(SerialWithoutQsn(values.serial));
  // The serial is compared without its QSN prefix, as the cell stores it.
  const bool address_changed = values.ip_address != old->ip_address || serial != old->serial;
  const bool response_changed = response != old->response_address;
  const char* operation = "COstraRedeZidadorView::DBUpdateGW";
  try {
    db_.ensure();
    // Any change to address, serial, name or response address writes the excluded flag and
    // GWStatus 0, so the gateway must be included again.
    if (address_changed || values.name != old->name || response_changed) {
      db_.execute(db::Format(
          "UPDATE gateways set IPAddr = '%s', Flags = %u, GWStatus = %u, Name = '%s', "
          "SerialNumber = '%s', RadiusResponseIpAddr = '%s' WHERE GatewayId = %u",
          db_.escape(values.ip_address).c_str(), kExcludedFlag, 0U, db_.escape(values.name).c_str(),
          db_.escape(SerialWithQsn(serial)).c_str(), db_.escape(response).c_str(), id));
      GatewaysChanged();
      row->cells[kColIpAddress] = values.ip_address;
      row->cells[kColQsn] = serial;
      row->cells[kColName] = values.name;
      row->cells[kColRadiusResponseIp] = response.empty() ? "-" : response;
      row->cells[kColStatus] = kExcludedMarker;
      if (address_changed) {
        // The maximum controllers cell is reset only when the address or serial changed.
        row->cells[kColMaximumCtrls] = "0";
      }
      if (response_changed) {
        std::lock_guard lock(links_.model.mutex());
        links_.model.ForEachGatewayOfSerial(
            serial, [&](channels::CGWObj& gateway) { gateway.response_address = response; });
      }
      MarkChanged(*row);
      // Needed because uid_by_serial_ and name_count_ are still keyed by the old serial and name.
      Reindex();  // serial or name may have changed
    }
    if (values.max_simultaneous != old->max_simultaneous) {
      operation = "COstraRedeZidadorView::DBUpdateMaxSimCtrls";
      db_.execute(
          db::Format("UPDATE gateways set MaxSimultaneousChannels = %u WHERE GatewayId = %u",
                     values.max_simultaneous, id));
      row->cells[kColMaxSimultaneous] = db::Format("%u", values.max_simultaneous);
      std::lock_guard lock(links_.model.mutex());
      links_.model.ForEachGatewayOfSerial(serial, [&](channels::CGWObj& gateway) {
        channels::ChannelModel::SetMaximum(gateway,
                                           static_cast<std::int32_t>(values.max_simultaneous));
      });
      MarkChanged(*row);
    }
    const std::uint32_t group = values.group_id.value_or(1);
    if (group != old->group_id.value_or(1)) {
      operation = "COstraRedeZidadorView::DBUpdateGroupId";
      db_.execute(db::Format("UPDATE gateways set GroupId = %u WHERE GatewayId = %u", group, id));
      row->cells[kColGroupId] = db::Format("%u", group);
      MarkChanged(*row);
    }
    if (values.customer_id != old->customer_id) {
      operation = "COstraRedeZidadorView::DBUpdateCustomerId";
      db_.execute(db::Format("UPDATE gateways set CustomerId = %u WHERE GatewayId = %u",
                             values.customer_id, id));
      row->cells[kColCustomerId] = db::Format("%u", values.customer_id);
      MarkChanged(*row);
    }
  } catch (const std::exception& error) {
    LogDbError(operation, error);
    return db::ErrorLine(operation, error);
  }
  return std::nullopt;
}

std::optional<std::string> COstraRedeZidadorView::DeleteGateways(
    const std::vector<std::uint64_t>& uids) {
  std::optional<std::string> message;
  const std::unordered_set<std::uint64_t> selected(uids.begin(), uids.end());
  // Walks from the end so erasing index i leaves the positions of rows still to visit unchanged.
  // Each deleted row's counted part leaves the totals, so RebuildSummary need not start over. A
  // failed delete keeps its row, and the text of the last failure is returned.
  for (std::size_t i = rows_.size(); i-- > 0;) {
    if (!selected.contains(rows_[i].uid)) {
      continue;
    }
    try {
      db_.ensure();
      db_.execute(db::Format("DELETE FROM gateways WHERE GatewayId = %u",
                             CellNumber(rows_[i].cells[kColId])));
      GatewaysChanged();
      const std::uint64_t uid = rows_[i].uid;
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
      if (const auto counted = counted_.find(uid); counted != counted_.end()) {
        totals_.free_channels -= counted->second.free_channels;
        totals_.active_calls -= counted->second.active_calls;
        totals_.maximum_ctrls -= counted->second.maximum_ctrls;
        counted_.erase(counted);
      }
      uncounted_rows_.erase(uid);
      order_changed_ = true;
    } catch (const std::exception& error) {
      LogDbError("COstraRedeZidadorView::DBDeleteGW", error);
      message = db::ErrorLine("COstraRedeZidadorView::DBDeleteGW", error);
    }
  }
  // Once after all erasures, since later rows shifted to new positions.
  Reindex();
  return message;
}

void COstraRedeZidadorView::Sort(int column) {
  // Columns outside 0..kColumnCount-1 are ignored; otherwise ClickSort gets the current state, the
  // rows are re-sorted and reindexed, and the new state is saved to the settings.
  if (column < 0 || column >= kColumnCount) {
    return;
  }
  sort_ = ClickSort(sort_, column);
  SortRows(rows_, sort_);
  Reindex();
  order_changed_ = true;
  app::SaveCallListViewSort(links_.store, EncodeSortState(sort_));
}

COstraRedeZidadorView::SDialogLists COstraRedeZidadorView::DialogLists() {
  SDialogLists lists;
  // Each list is filled on its own: a failed query keeps what was read so far and adds an error
  // line, and the other list is still tried.
  const auto fill = [&](const char* statement, const char* operation,
                        std::vector<std::uint32_t>& out) {
    try {
      db_.ensure();
      db::CMyQuery query(db_.handle());
      db::DbResult result(query.query(), statement);
      for (auto row = result.first(); row != nullptr; row = result.next()) {
        out.push_back(static_cast<std::uint32_t>(db::DbResult::asUnsigned(row, 0)));
      }
    } catch (const std::exception& error) {
      lists.errors.push_back(db::ErrorLine(operation, error));
    }
  };
  fill("SELECT GroupId FROM gatewaygroup", "CDlgEditGW::PopulateGroupId", lists.group_ids);
  fill("SELECT CustomerId FROM customer", "CDlgEditGW::PopulateCustomerId", lists.customer_ids);
  return lists;
}

std::optional<COstraRedeZidadorView::SRemoteValues> COstraRedeZidadorView::DBGetRemoteValues(
    std::uint64_t uid) {
  // nullopt for an unknown uid, a missing table row or a database error; the address comes from
  // the row's cell, the port and password from the table.
  const SGatewayRow* row = FindByUid(uid);
  if (row == nullptr) {
    return std::nullopt;
  }
  try {
    db_.ensure();
    db::CMyQuery query(db_.handle());
    db::DbResult result(query.query(),
                        db::Format("SELECT RemotePort, RemotePassword FROM gateways WHERE "
                                   "GatewayId = %d",
                                   static_cast<int>(CellNumber(row->cells[kColId]))));
    const auto first = result.first();
    if (first == nullptr) {
      return std::nullopt;
    }
    return SRemoteValues{row->cells[kColIpAddress],
                         static_cast<std::uint32_t>(db::DbResult::asUnsigned(first, 0)),
                         db::DbResult::field(first, 1)};
  } catch (const std::exception& error) {
    LogDbError("COstraRedeZidadorView::DBGetRemoteValues", error);
    return std::nullopt;
  }
}

}  // namespace cv::ui
