#pragma once

// The routing tables in memory. A snapshot is built whole by the refresher and never
// changed afterwards, so the routing thread reads it without a lock; the refresher swaps in
// a new one after every refresh. Keys compare the way the tables' columns do (ASCII case
// folded, trailing blanks ignored), so a lookup finds what the SQL statement would find.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "app/Settings.h"
#include "service/channels/ChannelModel.h"
#include "service/routing/RoutingLookups.h"

namespace cv::routing {

// The tables a snapshot holds; a refresh reloads the ones that changed.
enum RoutingTable : unsigned {
  kNasSecretsTable = 1u << 0,
  kAccessTable = 1u << 1,
  kOstraUserTable = 1u << 2,  // usertable of the gateway system's database
  kCarriersTable = 1u << 3,   // carriers and carrierprefix
  kGroupDetailsTable = 1u << 4,
  kCustomerTable = 1u << 5,
  kGatewaysTable = 1u << 6,  // the blocked-gateway list
  kAllRoutingTables = (1u << 7) - 1,
};

class RoutingSnapshot final : public IRoutingLookups {
 public:
  std::optional<std::string_view> NasSecret(std::string_view source_ip) const override;
  std::string_view UserPassword(std::string_view user_name) const override;
  std::string_view OstraUserPassword(std::string_view user_name) const override;
  std::optional<std::uint16_t> ImnpId(std::string_view number) const override;
  bool CheckCalledNumber(std::string_view number, int digits, std::string& target, GroupMap& groups,
                         int& direct_route_flag) const override;
  bool Carriers(std::string_view number, std::string_view lain,
                std::vector<SCarrierPrefixInfo>& rows) const override;
  SImnpResult ProcessiMNPResponse(std::string_view line) const override;
  bool IsBlocked(std::string_view serial) const override;
  // gateways: whether the serial number (compared without a leading "QSN") is in routing
  // (GWStatus 0 and no Flags & 4), as the routing rules' SIM choice asks.
  bool IsActiveGateway(std::string_view serial) const;

  // The customer rows as loaded (for the channel model's customer table).
  const std::vector<channels::SCustomerInfo>& customers() const;

  // Rows held, for the operator's view and the memory figures.
  std::size_t rowCount() const;
  // When the data was last read completely (seconds since 1970; 0: never).
  std::int64_t loadedAt() const;

  // Implementation: the refresher builds snapshots (tables it did not reload are shared
  // with the previous snapshot).
  struct Tables;
  explicit RoutingSnapshot(std::shared_ptr<const Tables> tables);
  const std::shared_ptr<const Tables>& tables() const;

 private:
  std::shared_ptr<const Tables> tables_;
};

struct SRoutingDataLinks {
  app::SDatabaseParams routing;  // the routing database
  app::SDatabaseParams ostra;    // the gateway system's database (usertable)
  std::string password_key;      // SipRadiusPasswordKey
  std::int64_t check_interval = 14400;
  // Called on the refresher's thread after a snapshot with new customer rows was swapped
  // in (and once after the first load): the owner puts them into the channel model.
  std::function<void(const std::vector<channels::SCustomerInfo>&)> customers_changed;
  app::Logger logger = app::Logger();
};

// Loads the snapshot and keeps it fresh on a thread of its own with its own connections:
// a cheap change check per table every poll interval, a reload of the tables that changed,
// one swap. While the database is unreachable the last snapshot stays in use; the log says
// so once, and the data is read again as soon as the database answers.
class RoutingDataRefresher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{250};

  explicit RoutingDataRefresher(SRoutingDataLinks links);
  ~RoutingDataRefresher();  // stops the thread

  RoutingDataRefresher(const RoutingDataRefresher&) = delete;
  RoutingDataRefresher& operator=(const RoutingDataRefresher&) = delete;

  // Reads every table on the caller's thread (before the routing ports open). False when a
  // database could not be read; the snapshot then holds what could be read, and the
  // refresher thread reads the rest once the database answers.
  bool loadInitial();
  // Starts the polling thread.
  void start();
  void stop();

  // The current snapshot; never null (empty before the first load). Any thread.
  std::shared_ptr<const RoutingSnapshot> current() const;

  // Changes made through the program itself: reloads `tables` now and returns once the new
  // snapshot is in (true), or after `limit` (false: the change shows with the next poll).
  // Any thread but the refresher's.
  bool refreshNow(unsigned tables, std::chrono::milliseconds limit = std::chrono::seconds(2));

  // How often one table was read since the refresher was made (one RoutingTable bit).
  std::uint64_t reloadCount(RoutingTable table) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::routing
