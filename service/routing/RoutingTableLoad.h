#pragma once

// Reading the routing tables into snapshot parts, one statement per part (carriers and
// carrierprefix joined in one). Each runs on the given query and throws what the database
// throws; the rows are streamed, not stored, so a large table costs only its part.

#include <memory>
#include <string_view>

#include "db/CMyQuery.h"
#include "service/routing/RoutingTables.h"

namespace cv::routing {

std::shared_ptr<const TextTable> LoadNasSecrets(db::CMyQuery& query);
std::shared_ptr<const TextTable> LoadAccessTable(db::CMyQuery& query);
// The gateway system's usertable: every user's "password@customer;..." list, the passwords
// decrypted with `password_key`.
std::shared_ptr<const TextTable> LoadOstraUsers(db::CMyQuery& query, std::string_view password_key);
std::shared_ptr<const CarrierTable> LoadCarriers(db::CMyQuery& query);
std::shared_ptr<const GroupTable> LoadGroupDetails(db::CMyQuery& query);
std::shared_ptr<const CustomerRows> LoadCustomers(db::CMyQuery& query);
std::shared_ptr<const BlockedGateways> LoadBlockedGateways(db::CMyQuery& query);

}  // namespace cv::routing
