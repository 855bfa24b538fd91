#pragma once

// The routing lookups answered by one SQL statement per call, as the routing thread ran
// them before the routing tables moved into memory. Tests hold the in-memory snapshot
// against it: both must give the same answer for every request.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "db/DbConnection.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/RoutingLookups.h"

namespace cv::test {

// The WHERE condition of the iMNP code lookup: the routing number and every prefix of it
// down to 3 characters (only the whole number when it is shorter than 4). The numbers are
// passed through `escape` first.
template <class Escape>
std::string ImnpCodeCondition(std::string_view routing_number, Escape&& escape) {
  std::string condition = "Code='" + escape(routing_number) + "'";
  for (std::string_view candidate = routing_number; candidate.size() >= 4;) {
    candidate.remove_suffix(1);
    condition += " OR Code='" + escape(candidate) + "'";
  }
  return condition;
}

class ReferenceLookups final : public routing::IRoutingLookups {
 public:
  // `routing` is the routing database, `ostra` the gateway system's; `password_key` is
  // SipRadiusPasswordKey. Both connections are used on the caller's thread only.
  ReferenceLookups(db::DbConnection& routing, db::DbConnection& ostra, std::string password_key,
                   app::Logger log = app::Logger());

  std::optional<std::string_view> NasSecret(std::string_view source_ip) const override;
  std::string_view UserPassword(std::string_view user_name) const override;
  std::string_view OstraUserPassword(std::string_view user_name) const override;
  std::optional<std::uint16_t> ImnpId(std::string_view number) const override;
  bool CheckCalledNumber(std::string_view number, int digits, std::string& target,
                         routing::GroupMap& groups, int& direct_route_flag) const override;
  bool Carriers(std::string_view number, std::string_view lain,
                std::vector<routing::SCarrierPrefixInfo>& rows) const override;
  routing::SImnpResult ProcessiMNPResponse(std::string_view line) const override;
  bool IsBlocked(std::string_view serial) const override;

  // The customer table's rows in CustomerId order (channels in use 0).
  std::vector<channels::SCustomerInfo> Customers() const;

  // Statements that failed so far. A failed statement answers "not found", which would
  // hide a difference, so tests expect none.
  int errors() const { return errors_; }

 private:
  template <class Work>
  bool Run(db::DbConnection& connection, const char* operation, Work&& work) const;
  // Keeps a returned text alive as long as this object.
  std::string_view Keep(std::string text) const;

  db::DbConnection* routing_;
  db::DbConnection* ostra_;
  std::string password_key_;
  app::Logger log_;
  mutable int errors_ = 0;
  mutable std::deque<std::string> kept_;
  mutable std::vector<std::string> blocked_;
};

}  // namespace cv::test
