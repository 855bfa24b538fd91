/*
 * Answers each routing lookup with one SQL statement on either the routing or the gateway-system
 * connection. Every statement runs inside Run, which counts and logs each error line the operation
 * reports. Texts returned as views are stored by Keep, so they stay valid for the object's
 * lifetime. Where several rows can match, the ORDER BY clauses fix which row's values end up in
 * the answer. The mutable members let the const lookups record errors and keep texts.
 */
#include "support/ReferenceLookups.h"

#include <algorithm>
#include <functional>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/GatewaySerial.h"
#include "db/Operation.h"
#include "db/Sql.h"

// The statements are the routing thread's former ones, escaping and first-row/last-row
// rules included. Where a statement left the row order to the server, an ORDER BY with the
// tie-breaker that IRoutingLookups documents (or the order the server's index gives anyway)
// makes the undefined order fixed, so the snapshot has one answer to match.

namespace cv::test {

namespace {

using db::DbResult;
using routing::SCarrierPrefixInfo;
using routing::SImnpResult;

// A count beyond the text's length gives the whole text, e.g. Prefix("491", 5) is "491".
std::string_view Prefix(std::string_view text, std::size_t count) {
  return text.substr(0, std::min(count, text.size()));
}

}  // namespace

ReferenceLookups::ReferenceLookups(db::DbConnection& routing, db::DbConnection& ostra,
                                   std::string password_key, app::Logger log)
    : routing_(&routing), ostra_(&ostra), password_key_(std::move(password_key)), log_(log) {}

template <class Work>
bool ReferenceLookups::Run(db::DbConnection& connection, const char* operation, Work&& work) const {
  // Returns RunOperation's result. The error callback counts and logs each line it is given.
  return db::RunOperation(connection, operation, std::forward<Work>(work),
                          [this](const std::string& line) {
                            ++errors_;
                            log_.log(line);
                          });
}

// A deque never moves its elements on emplace_back, so views returned earlier stay valid as more
// texts are kept.
std::string_view ReferenceLookups::Keep(std::string text) const {
  return kept_.emplace_back(std::move(text));
}

std::optional<std::string_view> ReferenceLookups::NasSecret(std::string_view source_ip) const {
  std::optional<std::string_view> secret;
  // No row leaves secret empty. When an address has several rows, ordering by SecretId takes the
  // one with the lowest id.
  Run(*routing_, "CRadiusSrvThread::DBGetNASSecret", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    db::Format("select Secret from nassecrets where IPAddress = '%s' "
                               "order by SecretId",
                               query.escape(source_ip).c_str()));
    if (const auto row = result.first()) {
      secret = Keep(DbResult::field(row, 0));
    }
  });
  return secret;
}

// Unlike NasSecret this always returns a view, kept by Keep, holding whatever field gives for the
// first row.
std::string_view ReferenceLookups::UserPassword(std::string_view user_name) const {
  std::string password;
  Run(*routing_, "CRadiusSrvThread::DBGetUserPassword", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    db::Format("select Password from accesstable where UserName = '%s'",
                               query.escape(user_name).c_str()));
    password = DbResult::field(result.first(), 0);
  });
  return Keep(std::move(password));
}

std::string_view ReferenceLookups::OstraUserPassword(std::string_view user_name) const {
  std::string list;
  Run(*ostra_, "CRadiusSrvThread::DBGetOstraUserPassword", [&](db::CMyQuery& query) {
    // GROUP_CONCAT joins each matching user's decrypted password and customer id as
    // password@CustId, separated by ';' in UserId order. CONCAT yields NULL where AES_DECRYPT does
    // (NULL column or another key), and GROUP_CONCAT skips NULLs, so such rows drop out.
    DbResult result(
        query.query(),
        db::Format("SELECT GROUP_CONCAT(CONCAT(AES_DECRYPT(SipRadiusPw, '%s'), '@', CustId) "
                   "ORDER BY UserId SEPARATOR ';') FROM usertable WHERE USER = '%s'",
                   query.escape(password_key_).c_str(), query.escape(user_name).c_str()));
    list = DbResult::field(result.first(), 0);
  });
  return Keep(std::move(list));
}

std::optional<std::uint16_t> ReferenceLookups::ImnpId(std::string_view number) const {
  std::optional<std::uint16_t> imnp_id;
  Run(*routing_, "CRadiusSrvThread::DBGetiMNP", [&](db::CMyQuery& query) {
    // INSTR(number, Prefix)=1 holds when the prefix starts the number. ORDER BY CarrierId, Prefix
    // LIMIT 1 fixes which row answers when several prefixes match.
    DbResult result(query.query(),
                    db::Format("SELECT iMNPId FROM carrierprefix WHERE INSTR('%s', Prefix)=1 "
                               "ORDER BY CarrierId, Prefix LIMIT 1",
                               query.escape(number).c_str()));
    if (const auto row = result.first()) {
      imnp_id = static_cast<std::uint16_t>(DbResult::asUnsigned(row, 0));
    }
  });
  return imnp_id;
}

bool ReferenceLookups::CheckCalledNumber(std::string_view number, int digits, std::string& target,
                                         routing::GroupMap& groups, int& direct_route_flag) const {
  bool found = false;
  Run(*routing_, "CRadiusSrvThread::CheckCalledNumber", [&](db::CMyQuery& query) {
    // A negative digits count is treated as 0. For example, number 4915123 with digits 4 looks up
    // Code 4915.
    const std::string_view code = Prefix(number, static_cast<std::size_t>(std::max(digits, 0)));
    DbResult result(query.query(),
                    db::Format("SELECT GroupId, Label, DirectRoute, GroupFlag FROM groupdetails "
                               "WHERE Code='%s' ORDER BY GroupId",
                               query.escape(code).c_str()));
    // Every row adds its label to groups, but target and direct_route_flag are overwritten, so
    // they come from the row with the highest GroupId. groups is not cleared first, so earlier
    // entries remain.
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      groups[static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0))] = DbResult::field(row, 1);
      target = DbResult::field(row, 2);
      direct_route_flag = static_cast<int>(DbResult::asInt(row, 3));
      found = true;
    }
  });
  return found;
}

bool ReferenceLookups::Carriers(std::string_view number, std::string_view lain,
                                std::vector<SCarrierPrefixInfo>& rows) const {
  rows.clear();
  Run(*routing_, "CRadiusSrvThread::DBGetLAIN", [&](db::CMyQuery& query) {
    // Without a LAIN, the statement finds carriers whose prefix starts the number. With a LAIN it
    // finds every prefix row of carriers with that LAIN, whatever the number. Both orders put the
    // lowest Priority first.
    const std::string statement =
        lain.empty()
            ? db::Format(
                  "SELECT carriers.LAIN, carriers.CarrierSubId, carriers.PrecedeNumberWithLAIN, "
                  "carrierprefix.Priority FROM carriers, carrierprefix WHERE carriers.CarrierId "
                  "= carrierprefix.CarrierId AND INSTR('%s', carrierprefix.Prefix)=1 ORDER BY "
                  "Priority ASC, carrierprefix.CarrierId, carrierprefix.Prefix",
                  query.escape(number).c_str())
            : db::Format(
                  "SELECT carriers.LAIN, carriers.CarrierSubId, carriers.PrecedeNumberWithLAIN, "
                  "carrierprefix.Priority FROM carriers, carrierprefix WHERE carriers.CarrierId "
                  "= carrierprefix.CarrierId AND carriers.LAIN='%s' ORDER BY Priority ASC, "
                  "carrierprefix.CarrierId, carrierprefix.Prefix",
                  query.escape(lain).c_str());
    DbResult result(query.query(), statement);
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      rows.push_back({.LAIN = DbResult::field(row, 0),
                      .SubId = static_cast<std::int32_t>(DbResult::asInt(row, 1)),
                      .PrecedeNumberWithLAIN = DbResult::asInt(row, 2) != 0,
                      .Priority = static_cast<std::int32_t>(DbResult::asInt(row, 3))});
    }
  });
  // rows was cleared at the start, so true means this call found rows.
  return !rows.empty();
}

SImnpResult ReferenceLookups::ProcessiMNPResponse(std::string_view line) const {
  SImnpResult outcome;
  const auto parsed = routing::ParseImnpAnswerLine(line);
  if (!parsed) {
    return outcome;  // an empty line: nothing found
  }
  outcome.request_number = parsed->request_number;
  const std::string_view routing_number = parsed->routing_number;
  // unknown_code is always the first five characters of the routing number, whatever the outcome.
  outcome.unknown_code = Prefix(routing_number, 5);
  std::size_t code_length = 0;
  bool found = false;
  const bool ok = Run(*routing_, "CRadiusSrvThread::ProcessiMNPResponse", [&](db::CMyQuery& query) {
    const std::string condition = ImnpCodeCondition(
        routing_number, [&](std::string_view text) { return query.escape(text); });
    // Code last: two codes of one group and one length can both match when one of them
    // ends in blanks.
    DbResult result(query.query(),
                    db::Format("SELECT GroupId, Label, DirectRoute, GroupFlag, IsLAIN, Code, "
                               "Length(Code) FROM groupdetails WHERE %s ORDER BY "
                               "Length(Code) DESC, GroupId, Code",
                               condition.c_str()));
    // Each row overwrites the scalar fields, so they end with the last row. With length
    // descending, that is the shortest matching code, ties broken by GroupId and then Code. Every
    // matching group's label is collected.
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      outcome.groups[static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0))] =
          DbResult::field(row, 1);
      outcome.target = DbResult::field(row, 2);
      outcome.direct_route_flag = static_cast<int>(DbResult::asInt(row, 3));
      outcome.code = DbResult::field(row, 5);
      // LAIN is the matched code only when the row's IsLAIN flag is set; otherwise it is empty.
      outcome.lain = DbResult::asInt(row, 4) != 0 ? outcome.code : std::string();
      code_length = static_cast<std::size_t>(DbResult::asUnsigned(row, 6));
      found = true;
    }
  });
  // A failed statement is reported as a database error rather than as an unknown code. When a code
  // is found, the number is the routing number after that code's length. Otherwise the first five
  // characters are dropped, e.g. 991234567 gives 4567.
  if (!ok) {
    outcome.status = routing::kImnpDatabaseError;
  } else if (found) {
    outcome.status = routing::kImnpCodeFound;
    outcome.number = routing_number.substr(std::min(code_length, routing_number.size()));
  } else {
    outcome.status = routing::kImnpUnknownCode;
    outcome.number = routing_number.substr(std::min<std::size_t>(5, routing_number.size()));
  }
  return outcome;
}

bool ReferenceLookups::IsBlocked(std::string_view serial) const {
  // The blocked list is reloaded on every call. It holds gateways with a nonzero GWStatus or with
  // flag bit 4 set.
  blocked_.clear();
  Run(*routing_, "CRadiusSrvThread::DBGetBlockedGWArray", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    "select SerialNumber, Flags from gateways WHERE GWStatus != 0 or Flags & 4 "
                    "!= 0 order by SerialNumber");
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      blocked_.emplace_back(db::SerialWithoutQsn(DbResult::field(row, 0)));
    }
  });
  // The server returns rows in its collation order, which can differ from byte order, and
  // binary_search needs byte order. std::less<> compares the stored strings directly with the
  // value SerialWithoutQsn returns.
  std::sort(blocked_.begin(), blocked_.end());
  return std::binary_search(blocked_.begin(), blocked_.end(), db::SerialWithoutQsn(serial),
                            std::less<>());
}

// Only the five customer columns are read, in CustomerId order.
std::vector<channels::SCustomerInfo> ReferenceLookups::Customers() const {
  std::vector<channels::SCustomerInfo> customers;
  Run(*routing_, "CRadiusSrvThread::DBGetCustomerInfo", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    "SELECT CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, "
                    "PriorityOrder FROM customer ORDER BY CustomerId");
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      customers.push_back(
          {.CustomerId = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0)),
           .CustomerName = DbResult::field(row, 1),
           .CustomerPrefix = DbResult::field(row, 2),
           .MaxOverlapChannels = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 3)),
           .PriorityOrder = DbResult::field(row, 4)});
    }
  });
  return customers;
}

}  // namespace cv::test
