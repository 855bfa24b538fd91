#include "service/routing/RoutingLookups.h"

#include <charconv>
#include <exception>

#include "db/CMyQuery.h"
#include "db/DbResult.h"
#include "db/Operation.h"
#include "db/Sql.h"
#include "service/channels/ChannelModel.h"

namespace cv::routing {

namespace {

using db::DbResult;

// Runs one lookup on a live connection; a database error is logged with the operation's
// name and reported as false.
template <class Work>
bool RunLookup(db::DbConnection& connection, const app::Logger& log, const char* operation,
               Work&& work) {
  return db::RunOperation(connection, operation, std::forward<Work>(work),
                          [&log](const std::string& line) { log.log(line); });
}

std::string_view TrimRight(std::string_view text, std::string_view characters) {
  const auto end = text.find_last_not_of(characters);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

std::string_view Prefix(std::string_view text, std::size_t count) {
  return text.substr(0, std::min(count, text.size()));
}

}  // namespace

std::uint32_t ParseUnsigned(std::string_view text) {
  std::uint32_t value = 0;
  const auto start = text.find_first_not_of(' ');
  if (start != std::string_view::npos) {
    std::from_chars(text.data() + start, text.data() + text.size(), value);
  }
  return value;
}

std::optional<SImnpAnswerLine> ParseImnpAnswerLine(std::string_view line) {
  line = TrimRight(line, " \r\n");
  if (line.empty()) {
    return std::nullopt;
  }
  SImnpAnswerLine parsed;
  const std::string_view rest = line.substr(1);
  parsed.routing_number = rest.substr(0, rest.find(','));
  const auto last_comma = line.rfind(',');
  if (last_comma != std::string_view::npos) {
    parsed.request_number = ParseUnsigned(line.substr(last_comma + 1));
  }
  return parsed;
}

std::optional<std::string> RoutingLookups::DBGetNASSecret(std::string_view source_ip) {
  std::optional<std::string> secret;
  RunLookup(routing_, log_, "CRadiusSrvThread::DBGetNASSecret", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    db::Format("select Secret from nassecrets where IPAddress = '%s'",
                               query.escape(source_ip).c_str()));
    if (const auto row = result.first()) {
      secret = DbResult::field(row, 0);
    }
  });
  return secret;
}

std::string RoutingLookups::DBGetUserPassword(std::string_view user_name) {
  std::string password;
  RunLookup(routing_, log_, "CRadiusSrvThread::DBGetUserPassword", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    db::Format("select Password from accesstable where UserName = '%s'",
                               query.escape(user_name).c_str()));
    password = DbResult::field(result.first(), 0);
  });
  return password;
}

std::string RoutingLookups::DBGetOstraUserPassword(std::string_view key,
                                                   std::string_view user_name) {
  std::string list;
  RunLookup(ostra_, log_, "CRadiusSrvThread::DBGetOstraUserPassword", [&](db::CMyQuery& query) {
    DbResult result(
        query.query(),
        db::Format("SELECT GROUP_CONCAT(CONCAT(AES_DECRYPT(SipRadiusPw, '%s'), '@', CustId) "
                   "SEPARATOR ';') FROM usertable WHERE USER = '%s'",
                   query.escape(key).c_str(), query.escape(user_name).c_str()));
    list = DbResult::field(result.first(), 0);
  });
  return list;
}

std::optional<std::uint16_t> RoutingLookups::DBGetiMNP(std::string_view number) {
  std::optional<std::uint16_t> imnp_id;
  RunLookup(routing_, log_, "CRadiusSrvThread::DBGetiMNP", [&](db::CMyQuery& query) {
    DbResult result(
        query.query(),
        db::Format("SELECT DISTINCT iMNPId FROM carrierprefix WHERE INSTR('%s', Prefix)=1",
                   query.escape(number).c_str()));
    if (const auto row = result.first()) {
      imnp_id = static_cast<std::uint16_t>(DbResult::asUnsigned(row, 0));
    }
  });
  return imnp_id;
}

bool RoutingLookups::CheckCalledNumber(std::string_view number, int digits, std::string& target,
                                       GroupMap& groups, int& direct_route_flag) {
  bool found = false;
  RunLookup(routing_, log_, "CRadiusSrvThread::CheckCalledNumber", [&](db::CMyQuery& query) {
    const std::string_view code = Prefix(number, static_cast<std::size_t>(std::max(digits, 0)));
    DbResult result(query.query(),
                    db::Format("SELECT GroupId, Label, DirectRoute, GroupFlag FROM groupdetails "
                               "WHERE Code='%s'",
                               query.escape(code).c_str()));
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      groups[static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0))] = DbResult::field(row, 1);
      target = DbResult::field(row, 2);
      direct_route_flag = static_cast<int>(DbResult::asInt(row, 3));
      found = true;
    }
  });
  return found;
}

bool RoutingLookups::DBGetLAIN(std::string_view number, std::string_view lain,
                               std::vector<SCarrierPrefixInfo>& rows) {
  rows.clear();
  RunLookup(routing_, log_, "CRadiusSrvThread::DBGetLAIN", [&](db::CMyQuery& query) {
    const std::string statement =
        lain.empty()
            ? db::Format(
                  "SELECT carriers.LAIN, carriers.CarrierSubId, carriers.PrecedeNumberWithLAIN, "
                  "carrierprefix.Priority FROM carriers, carrierprefix WHERE carriers.CarrierId "
                  "= carrierprefix.CarrierId AND INSTR('%s', carrierprefix.Prefix)=1 ORDER BY "
                  "Priority ASC",
                  query.escape(number).c_str())
            : db::Format(
                  "SELECT carriers.LAIN, carriers.CarrierSubId, carriers.PrecedeNumberWithLAIN, "
                  "carrierprefix.Priority FROM carriers, carrierprefix WHERE carriers.CarrierId "
                  "= carrierprefix.CarrierId AND carriers.LAIN='%s' ORDER BY Priority ASC",
                  query.escape(lain).c_str());
    DbResult result(query.query(), statement);
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      rows.push_back({.LAIN = DbResult::field(row, 0),
                      .SubId = static_cast<std::int32_t>(DbResult::asInt(row, 1)),
                      .PrecedeNumberWithLAIN = DbResult::asInt(row, 2) != 0,
                      .Priority = static_cast<std::int32_t>(DbResult::asInt(row, 3))});
    }
  });
  return !rows.empty();
}

void RoutingLookups::DBGetCustomerInfo() {
  RunLookup(routing_, log_, "CRadiusSrvThread::DBGetCustomerInfo", [&](db::CMyQuery& query) {
    DbResult result(query.query(),
                    "SELECT CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, "
                    "PriorityOrder FROM customer");
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      const auto id = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0));
      std::lock_guard lock(ChannelModelLock());
      SCustomerInfo& customer = CustomerTable()[id];
      customer.CustomerId = id;
      customer.PriorityOrder = DbResult::field(row, 4);
      customer.CustomerPrefix = DbResult::field(row, 2);
      customer.CustomerName = DbResult::field(row, 1);
      customer.MaxOverlapChannels = static_cast<std::uint32_t>(DbResult::asUnsigned(row, 3));
      customer.ChannelsInUse = 0;
    }
  });
}

SImnpResult RoutingLookups::ProcessiMNPResponse(std::string_view line) {
  SImnpResult outcome;
  const auto parsed = ParseImnpAnswerLine(line);
  if (!parsed) {
    return outcome;  // an empty line: nothing found
  }
  outcome.request_number = parsed->request_number;
  const std::string_view routing_number = parsed->routing_number;
  outcome.unknown_code = Prefix(routing_number, 5);
  std::size_t code_length = 0;
  bool found = false;
  const bool ok =
      RunLookup(routing_, log_, "CRadiusSrvThread::ProcessiMNPResponse", [&](db::CMyQuery& query) {
        const std::string condition = ImnpCodeCondition(
            routing_number, [&](std::string_view text) { return query.escape(text); });
        DbResult result(query.query(),
                        db::Format("SELECT GroupId, Label, DirectRoute, GroupFlag, IsLAIN, Code, "
                                   "Length(Code) FROM groupdetails WHERE %s ORDER BY "
                                   "Length(Code) DESC",
                                   condition.c_str()));
        for (auto row = result.first(); row != nullptr; row = result.next()) {
          outcome.groups[static_cast<std::uint32_t>(DbResult::asUnsigned(row, 0))] =
              DbResult::field(row, 1);
          outcome.target = DbResult::field(row, 2);
          outcome.direct_route_flag = static_cast<int>(DbResult::asInt(row, 3));
          outcome.code = DbResult::field(row, 5);
          outcome.lain = DbResult::asInt(row, 4) != 0 ? outcome.code : std::string();
          code_length = static_cast<std::size_t>(DbResult::asUnsigned(row, 6));
          found = true;
        }
      });
  if (!ok) {
    outcome.status = kImnpDatabaseError;
  } else if (found) {
    outcome.status = kImnpCodeFound;
    outcome.number = routing_number.substr(std::min(code_length, routing_number.size()));
  } else {
    outcome.status = kImnpUnknownCode;
    outcome.number = routing_number.substr(std::min<std::size_t>(5, routing_number.size()));
  }
  log_.logf("[Detail] iMNP Response: %s", std::string(line).c_str());
  return outcome;
}

}  // namespace cv::routing
