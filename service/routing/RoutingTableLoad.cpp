/*
 * Reads each routing table from MySQL into the in-memory structures that snapshots share.
 * RowStream fetches the rows of one statement one at a time. Each loader copies the text it keeps
 * into the table's pool and builds that table's indexes. It returns a shared pointer to const, so
 * snapshots that did not reload a table can share it.
 */
#include "service/routing/RoutingTableLoad.h"

#include <mysql++/mysql++.h>

#include <algorithm>
#include <charconv>

#include "db/GatewaySerial.h"
#include "db/Sql.h"

namespace cv::routing {

using namespace parts;

namespace {

// The rows of one statement, fetched one at a time.
class RowStream {
 public:
  RowStream(db::CMyQuery& query, const std::string& statement)
      : query_(query.query()), result_(query_.use(statement.c_str(), statement.size())) {}

  bool next() {
    row_ = result_.fetch_raw_row();
    if (row_ == nullptr) {
      // The end of the rows, or a connection that broke off while they came.
      if (query_.errnum() != 0) {
        // Throwing makes a broken stream a failed load instead of a short table that would look
        // complete.
        throw mysqlpp::BadQuery(query_.error(), static_cast<int>(query_.errnum()));
      }
      return false;
    }
    // The lengths give each field's exact size, so text() needs no terminating zero.
    lengths_ = result_.fetch_lengths();
    return true;
  }

  bool isNull(int column) const { return row_[column] == nullptr; }
  // "" for NULL.
  std::string_view text(int column) const {
    // The view points into the row buffer, which the next fetch replaces; callers copy what they
    // keep.
    return isNull(column) ? std::string_view{} : std::string_view(row_[column], lengths_[column]);
  }
  // 0 for NULL.
  template <class Number>
  Number number(int column) const {
    // Text that does not start with a digit, or that overflows Number, leaves 0: "12abc" gives 12,
    // and "-3" read as unsigned gives 0.
    Number value = 0;
    const std::string_view digits = text(column);
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
  }

 private:
  // query_ is declared before result_, so it is bound before result_'s initializer uses it.
  mysqlpp::Query& query_;
  mysqlpp::UseQueryResult result_;
  MYSQL_ROW row_ = nullptr;
  const unsigned long* lengths_ = nullptr;
};

// Key and text of each row; the first row of a key wins, as the lookups read the first.
std::shared_ptr<const TextTable> LoadTexts(db::CMyQuery& query, const std::string& statement) {
  auto table = std::make_shared<TextTable>();
  RowStream rows(query, statement);
  while (rows.next()) {
    // The key is checked before copying so that a duplicate costs no pool space; the statement's
    // ORDER BY decides which row comes first.
    if (table->rows.contains(rows.text(0))) {
      continue;
    }
    const std::string_view key = table->pool.add(rows.text(0));
    table->rows.emplace(key, table->pool.add(rows.text(1)));
  }
  return table;
}

}  // namespace

std::shared_ptr<const TextTable> LoadNasSecrets(db::CMyQuery& query) {
  return LoadTexts(query, "SELECT IPAddress, Secret FROM nassecrets ORDER BY SecretId");
}

std::shared_ptr<const TextTable> LoadAccessTable(db::CMyQuery& query) {
  return LoadTexts(query, "SELECT UserName, Password FROM accesstable ORDER BY AccessTableId");
}

std::shared_ptr<const TextTable> LoadOstraUsers(db::CMyQuery& query,
                                                std::string_view password_key) {
  // The key is escaped before it goes into the statement. Each user gets one text of
  // "password@customer" pairs joined by ';'.
  return LoadTexts(
      query, db::Format("SELECT USER, GROUP_CONCAT(CONCAT(AES_DECRYPT(SipRadiusPw, '%s'), '@', "
                        "CustId) SEPARATOR ';') FROM usertable GROUP BY USER",
                        query.escape(password_key).c_str()));
}

std::shared_ptr<const CarrierTable> LoadCarriers(db::CMyQuery& query) {
  auto table = std::make_shared<CarrierTable>();
  RowStream rows(query,
                 "SELECT carrierprefix.Prefix, carrierprefix.Priority, carrierprefix.iMNPId, "
                 "carriers.CarrierId, carriers.LAIN, carriers.CarrierSubId, "
                 "carriers.PrecedeNumberWithLAIN FROM carrierprefix LEFT JOIN carriers ON "
                 "carriers.CarrierId = carrierprefix.CarrierId ORDER BY carrierprefix.CarrierId, "
                 "carrierprefix.Prefix");
  while (rows.next()) {
    const auto index = static_cast<std::uint32_t>(table->rows.size());
    CarrierRow& row = table->rows.emplace_back();
    row.priority = rows.number<std::int32_t>(1);
    row.imnp_id = static_cast<std::uint16_t>(rows.number<std::uint64_t>(2));
    // The LEFT JOIN keeps prefixes that have no carriers row; their carrier columns are NULL.
    row.has_carrier = !rows.isNull(3);
    row.lain = table->pool.add(rows.text(4));
    row.sub_id = static_cast<std::int32_t>(rows.number<std::int64_t>(5));
    row.precede_number = rows.number<std::int64_t>(6) != 0;

    const std::string_view prefix = rows.text(0);
    auto found = table->by_prefix.find(prefix);
    if (found == table->by_prefix.end()) {
      // A prefix's first row, the lowest index, becomes `first`, the row ImnpId reads.
      found = table->by_prefix.emplace(table->pool.add(prefix), CarrierTable::PrefixRows{index, {}})
                  .first;
      // prefix_lengths grows to the longest prefix so that lookups skip lengths no prefix has.
      if (table->prefix_lengths.size() <= prefix.size()) {
        table->prefix_lengths.resize(prefix.size() + 1);
      }
      table->prefix_lengths[prefix.size()] = true;
    }
    // Rows without a carrier still register their prefix for ImnpId but are never offered as
    // carriers.
    if (row.has_carrier) {
      found->second.with_carrier.push_back(index);
      table->by_lain[row.lain].push_back(index);
    }
  }
  for (auto& [lain, indexes] : table->by_lain) {
    // A stable sort keeps load order among equal priorities, as Carriers does for number lookups.
    std::stable_sort(indexes.begin(), indexes.end(), [&table](std::uint32_t a, std::uint32_t b) {
      return table->rows[a].priority < table->rows[b].priority;
    });
  }
  return table;
}

std::shared_ptr<const GroupTable> LoadGroupDetails(db::CMyQuery& query) {
  auto table = std::make_shared<GroupTable>();
  RowStream rows(query,
                 "SELECT GroupId, Code, Label, DirectRoute, GroupFlag, IsLAIN FROM groupdetails "
                 "ORDER BY GroupId, Code");
  while (rows.next()) {
    GroupRow row{.group_id = rows.number<std::uint32_t>(0),
                 .flag = rows.number<std::int32_t>(4),
                 .is_lain = rows.number<std::int64_t>(5) != 0,
                 .code = table->pool.add(rows.text(1)),
                 .label = table->pool.add(rows.text(2)),
                 .direct_route = table->pool.add(rows.text(3))};
    // Rows are appended in GroupId, Code order; the lookups take the last one.
    table->by_code[row.code].push_back(row);
    ++table->row_count;
  }
  return table;
}

std::shared_ptr<const CustomerRows> LoadCustomers(db::CMyQuery& query) {
  auto customers = std::make_shared<CustomerRows>();
  RowStream rows(query,
                 "SELECT CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, "
                 "PriorityOrder FROM customer ORDER BY CustomerId");
  while (rows.next()) {
    customers->push_back({.CustomerId = rows.number<std::uint32_t>(0),
                          .CustomerName = std::string(rows.text(1)),
                          .CustomerPrefix = std::string(rows.text(2)),
                          .MaxOverlapChannels = rows.number<std::uint32_t>(3),
                          .PriorityOrder = std::string(rows.text(4))});
  }
  return customers;
}

std::shared_ptr<const BlockedGateways> LoadBlockedGateways(db::CMyQuery& query) {
  auto blocked = std::make_shared<BlockedGateways>();
  RowStream rows(query,
                 "select SerialNumber, Flags from gateways WHERE GWStatus != 0 or Flags & 4 != 0");
  while (rows.next()) {
    // Keys are stored without the leading "QSN", the form IsBlocked and IsActiveGateway look up.
    blocked->emplace(db::SerialWithoutQsn(rows.text(0)));
  }
  return blocked;
}

std::shared_ptr<const BlockedGateways> LoadActiveGateways(db::CMyQuery& query) {
  auto active = std::make_shared<BlockedGateways>();
  RowStream rows(query,
                 "select SerialNumber, Flags from gateways WHERE GWStatus = 0 and Flags & 4 = 0 "
                 "order by SerialNumber");
  while (rows.next()) {
    active->emplace(db::SerialWithoutQsn(rows.text(0)));
  }
  return active;
}

}  // namespace cv::routing
