#pragma once

// Reading the routing tables into snapshot parts, one statement per part (carriers and
// carrierprefix joined in one). Each runs on the given query and throws what the database
// throws; the rows are streamed, not stored, so a large table costs only its part.

#include <memory>
#include <string_view>

#include "db/CMyQuery.h"
#include "service/routing/RoutingTables.h"

namespace cv::routing {

std::shared_ptr<const parts::TextTable> LoadNasSecrets(db::CMyQuery& query);
std::shared_ptr<const parts::TextTable> LoadAccessTable(db::CMyQuery& query);
// The gateway system's usertable: every user's "password@customer;..." list, the passwords
// decrypted with `password_key`.
std::shared_ptr<const parts::TextTable> LoadOstraUsers(db::CMyQuery& query,
                                                       std::string_view password_key);
std::shared_ptr<const parts::CarrierTable> LoadCarriers(db::CMyQuery& query);
std::shared_ptr<const parts::GroupTable> LoadGroupDetails(db::CMyQuery& query);
std::shared_ptr<const parts::CustomerRows> LoadCustomers(db::CMyQuery& query);
std::shared_ptr<const parts::BlockedGateways> LoadBlockedGateways(db::CMyQuery& query);
std::shared_ptr<const parts::BlockedGateways> LoadActiveGateways(db::CMyQuery& query);

}  // namespace cv::routing
