#pragma once

// Seeded random routing data for comparing the in-memory routing tables with the SQL
// lookups: rows for both databases (on their real schemas), random changes made the way
// an outside tool makes them, requests that mostly hit the data, and the gateways of a
// channel model that reports the generated carriers. One std::mt19937 drives everything,
// so a seed reproduces a run.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "db/DbConnection.h"

namespace cv::test {

struct SGeneratedRequest {
  std::string source_ip;
  std::string user_name;
  std::string called_number;
  std::string calling_number;
  std::string imnp_line;  // an iMNP server's answer line (also odd ones)
  std::string lain;       // for the carrier lookup by LAIN
  int second_digits = 5;  // a second code length for the group lookup
  std::uint32_t customer_id = 0;
  // The run-time switches of this request.
  bool imnp_enabled = false;
  bool prefix_as_code = false;
  bool customer_routing = false;
  bool precede_code = false;
};
std::string Describe(const SGeneratedRequest& request);

// One gateway channel object of the channel model.
struct SModelGateway {
  std::string lain;
  std::int32_t sub_id = 0;
  std::string serial;
  std::uint32_t gateway_id = 0;
  std::uint32_t group_id = 1;
  std::uint32_t customer_id = 1;
  std::int32_t channels = 0;
  std::int32_t active = 0;
  std::int32_t extra_channels = 0;
  std::string ip_address;
  std::string response_address;
};

class RoutingDataGenerator {
 public:
  // SipRadiusPasswordKey is `password_key`; some passwords are encrypted with another key.
  RoutingDataGenerator(std::uint32_t seed, std::string password_key);

  std::uint32_t seed() const { return seed_; }

  // Fills the routing tables of `routing` and the usertable of `ostra` (both empty).
  void Populate(db::DbConnection& routing, db::DbConnection& ostra);
  // `count` random inserts, updates and deletes across all those tables.
  void Change(db::DbConnection& routing, db::DbConnection& ostra, int count);

  std::vector<SGeneratedRequest> Requests(std::size_t count);
  // Gateways reporting the carriers generated so far (and one carrier of no table).
  std::vector<SModelGateway> ModelGateways();
  // Serial numbers as gateways report them (with and without "QSN", other cases).
  std::vector<std::string> Serials();

 private:
  struct Table;
  int Uniform(int low, int high);
  bool Chance(double probability);
  template <class T>
  const T& Pick(const std::vector<T>& values) {
    return values[static_cast<std::size_t>(Uniform(0, static_cast<int>(values.size()) - 1))];
  }
  std::string Digits(int count);
  std::string CaseVaried(std::string text);
  std::string StemPrefix(int length);
  std::string NewCode();
  std::string NewPrefix();
  std::string NewLain();
  std::string NewSerial();
  std::string PriorityOrder();
  std::string Password(db::DbConnection& ostra);
  std::string ImnpLine();
  std::string CalledNumber();

  void InsertGroupCode(db::DbConnection& routing, std::uint32_t group_id);
  void InsertCarrier(db::DbConnection& routing);
  void InsertCarrierPrefix(db::DbConnection& routing, std::uint32_t carrier_id);
  void InsertCustomer(db::DbConnection& routing);
  void InsertNasSecret(db::DbConnection& routing, const std::string& ip);
  void InsertAccessUser(db::DbConnection& routing);
  void InsertOstraUser(db::DbConnection& ostra);
  void InsertGateway(db::DbConnection& routing);

  std::uint32_t seed_;
  std::string password_key_;
  std::mt19937 rng_;

  // Values that requests and changes draw from; rows deleted later stay here as misses.
  std::vector<std::string> stems_;
  std::vector<std::string> codes_;
  std::vector<std::string> lains_;
  struct Carrier {
    std::string lain;
    std::int32_t sub_id = 0;
  };
  std::vector<Carrier> carriers_;
  std::vector<std::string> ips_;
  std::vector<std::string> users_;
  std::vector<std::string> serials_;  // as stored
  std::uint32_t groups_ = 6;
  std::uint32_t next_carrier_id_ = 1;
  std::uint32_t next_customer_id_ = 1;
  std::uint32_t next_gateway_id_ = 1;
  bool populated_ = false;
};

}  // namespace cv::test
