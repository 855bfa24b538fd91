/*
 * Maps the selector names that operators write in templates to qualified database columns, and
 * each SIM-related table to the id column its row is found by. Both are small fixed arrays
 * searched linearly for an exact, case-sensitive match, and an unknown name gives nothing.
 */
#include "service/rules/SelectorNames.h"

#include <array>
#include <utility>

namespace cv::rules {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Two names can share a column: sim.lain and carrier.lain both give carriers.lain.
constexpr std::array<Pair, 22> kSelectorNames{{
    {"sim.info1", "simcards.userinfo1"},
    {"sim.info2", "simcards.userinfo2"},
    {"sim.imsi", "simcards.imsi"},
    {"sim.lain", "carriers.lain"},
    {"sim.color", "custdefinedcolors.colorname"},
    {"sim.position", "simcards.position"},
    {"sim.ownnumber", "simcards.ownnumber"},
    {"sim.serial", "simcards.serialnumber"},
    {"port.number", "ctrls.ctrlno"},
    {"port.info", "ctrls.ctrlinfo"},
    {"port.rssi", "ctrls.rssi"},
    {"port.addr", "ctrls.portaddr"},
    {"gateway.name", "gateways.name"},
    {"gateway.ip", "gateways.ipaddr"},
    {"gateway.serial", "gateways.serialnumber"},
    {"gateway.info1", "gateways.gwuserinfo1"},
    {"gateway.info2", "gateways.gwuserinfo2"},
    {"carrier.name", "carriers.carriername"},
    {"carrier.servicecenter", "carriers.scnumber"},
    {"carrier.smscenter", "carriers.smscnumber"},
    {"carrier.lain", "carriers.lain"},
    {"carrier.subid", "carriers.carriersubid"},
}};

// SimKey in the rule run holds the chosen SIM's id for each of these tables. A table added here
// without a case there is skipped as id 0.
constexpr std::array<Pair, 5> kSimTables{{
    {"simcards", "simid"},
    {"ctrls", "ctrlid"},
    {"carriers", "carrierid"},
    {"gateways", "gatewayid"},
    {"custdefinedcolors", "autoid"},
}};

// Returns the first entry whose key equals the name exactly, so a duplicate key later in the array
// is never reached.
template <std::size_t N>
std::optional<std::string_view> Find(const std::array<Pair, N>& table, std::string_view key) {
  for (const Pair& pair : table) {
    if (pair.first == key) {
      return pair.second;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> SelectorColumn(std::string_view name) {
  return Find(kSelectorNames, name);
}

std::optional<std::string_view> SimTableKey(std::string_view table) {
  return Find(kSimTables, table);
}

}  // namespace cv::rules
