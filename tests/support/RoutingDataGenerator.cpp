/*
 * Fills the routing and gateway-system databases with random rows, changes them, and produces
 * random requests and gateway models, all driven by one rng_ seeded in the constructor. The same
 * seed gives the same data only when the calls come in the same order, since each call draws from
 * rng_. Names handed out are remembered in member lists so later rows and requests reuse them and
 * lookups mostly hit. Case changes, trailing blanks, quotes, NULL and wrongly keyed passwords, and
 * duplicate rows make the edge cases. Populate must run first, since Change, Requests and
 * ModelGateways pick from lists it fills.
 */
#include "support/RoutingDataGenerator.h"

#include <cctype>
#include <sstream>

namespace cv::test {

namespace {

std::string Quoted(db::DbConnection& connection, std::string_view text) {
  // The connection's own escaping keeps names such as o'neil inside one literal.
  return "'" + connection.escape(text) + "'";
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// Shown with its blanks and line ends visible.
std::string Visible(std::string_view text) {
  // Only \r and \n become escapes. The surrounding quotes make trailing blanks visible, e.g.
  // "23201 " shows its blank before the closing quote.
  std::string shown = "\"";
  for (const char c : text) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

}  // namespace

// Puts every field of a request on one line, so a failure message shows the whole request that
// caused it.
std::string Describe(const SGeneratedRequest& request) {
  std::ostringstream text;
  text << "source " << Visible(request.source_ip) << " user " << Visible(request.user_name)
       << " called " << Visible(request.called_number) << " calling "
       << Visible(request.calling_number) << " iMNP line " << Visible(request.imnp_line) << " LAIN "
       << Visible(request.lain) << " digits " << request.second_digits << " customer "
       << request.customer_id << " switches iMNP " << request.imnp_enabled << " prefix-as-code "
       << request.prefix_as_code << " customer-routing " << request.customer_routing
       << " precede-code " << request.precede_code;
  return text.str();
}

// Each numeric root gets four random digits, e.g. 4915 plus 0372, and each letter root five.
// Because these draws come first, the stems depend only on the seed.
RoutingDataGenerator::RoutingDataGenerator(std::uint32_t seed, std::string password_key)
    : seed_(seed), password_key_(std::move(password_key)), rng_(seed) {
  // Number stems: codes, carrier prefixes, customer prefixes and called numbers all begin
  // with one of them, so lookups mostly find rows, and overlap in many lengths.
  for (const char* root : {"4915", "4916", "4917", "4930", "4369", "4420", "3361", "3912"}) {
    stems_.push_back(root + Digits(4));
  }
  // Codes of iMNP answers may hold letters.
  for (const char* root : {"D2", "aB", "Xq7"}) {
    stems_.push_back(root + Digits(5));
  }
  // The fixed LAINs include one with a letter, one with a trailing blank and one of mixed case.
  for (const char* lain : {"26201", "26202", "26203", "2620A", "23201 ", "4a7Bc"}) {
    lains_.emplace_back(lain);
  }
}

int RoutingDataGenerator::Uniform(int low, int high) {
  // Both bounds are included: Uniform(0, 9) gives any of ten values.
  return std::uniform_int_distribution<int>(low, high)(rng_);
}

bool RoutingDataGenerator::Chance(double probability) {
  return std::bernoulli_distribution(probability)(rng_);
}

std::string RoutingDataGenerator::Digits(int count) {
  std::string digits;
  for (int i = 0; i < count; ++i) {
    digits += static_cast<char>('0' + Uniform(0, 9));
  }
  return digits;
}

// Each letter is flipped with probability one half, and each letter costs one draw from rng_, so
// the letters in a text shift every later random value.
std::string RoutingDataGenerator::CaseVaried(std::string text) {
  for (char& c : text) {
    if (std::isalpha(static_cast<unsigned char>(c)) && Chance(0.5)) {
      c = static_cast<char>(std::islower(static_cast<unsigned char>(c))
                                ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return text;
}

std::string RoutingDataGenerator::StemPrefix(int length) {
  const std::string& stem = Pick(stems_);
  // The length is capped at the stem's size. For example, a length of 8 on an eight-character stem
  // gives the whole stem, before its letters are case-varied.
  return CaseVaried(stem.substr(0, std::min<std::size_t>(length, stem.size())));
}

std::string RoutingDataGenerator::NewCode() {
  // 40% of codes have length 5, the rest 1 to 8.
  const int length = Chance(0.4) ? 5 : Uniform(1, 8);
  std::string code = StemPrefix(length);
  // A twin copies an existing code without its trailing blanks, so two rows can differ only in
  // blanks.
  const bool twin = !codes_.empty() && Chance(0.1);
  if (twin) {
    code = Pick(codes_);  // the code of another row again, as a blank-padded twin
    code.erase(code.find_last_not_of(' ') + 1);
  }
  // Trailing blanks only on codes of digits: two codes of one group and one length that
  // both match then order the same by bytes as by the column's collation.
  const bool digits_only =
      code.find_first_not_of("0123456789") == std::string::npos && !code.empty();
  // A twin gets trailing blanks 60% of the time, other codes 15%. The padding is one blank in 70%
  // of cases, else two.
  if (digits_only && Chance(twin ? 0.6 : 0.15)) {
    code += Chance(0.7) ? " " : "  ";
  }
  return code;
}

std::string RoutingDataGenerator::NewPrefix() {
  // A prefix of every number; none at first, so numbers without a carrier occur too.
  if (populated_ && Chance(0.1)) {
    return "";
  }
  return StemPrefix(Uniform(1, 7));
}

std::string RoutingDataGenerator::NewLain() {
  // Half the time a known LAIN is reused in varied case. Otherwise a new one is made (26 plus
  // three digits, or L, three digits and x) and remembered.
  if (Chance(0.5)) {
    return CaseVaried(Pick(lains_));
  }
  std::string lain = Chance(0.8) ? "26" + Digits(3) : "L" + Digits(3) + "x";
  lains_.push_back(lain);
  return lain;
}

std::string RoutingDataGenerator::NewSerial() {
  const std::string digits = Digits(4);
  const int kind = Uniform(0, 9);
  // Kind 0 to 6 gives QSN plus digits (70%), 7 and 8 the digits alone (20%), 9 a lowercase qsn
  // prefix (10%).
  return kind < 7 ? "QSN" + digits : kind < 9 ? digits : "qsn" + digits;
}

std::string RoutingDataGenerator::PriorityOrder() {
  std::string order;
  // Between 0 and 3 numbers from 1 to 8. A count of 0 gives the empty text, or ",," in the 5%
  // case.
  const int count = Uniform(0, 3);
  for (int i = 0; i < count; ++i) {
    if (i != 0) {
      order += Chance(0.1) ? ", " : ",";
    }
    order += Number(static_cast<std::uint64_t>(Uniform(1, 8)));
  }
  if (Chance(0.05)) {
    order += ",,";
  }
  return order;
}

std::string RoutingDataGenerator::Password(db::DbConnection& ostra) {
  // Kind 0 gives NULL (10%). Kinds 1 to 7 encrypt with the real key (70%). Kinds 8 and 9 use
  // another key (20%), so decryption with the real key fails. The result is an SQL expression and
  // goes into the statement unquoted.
  const int kind = Uniform(0, 9);
  if (kind == 0) {
    return "NULL";
  }
  const std::string key = kind < 8 ? password_key_ : std::string("Not-The-Key");
  return "AES_ENCRYPT(" + Quoted(ostra, "pw" + Digits(3)) + ", " + Quoted(ostra, key) + ")";
}

void RoutingDataGenerator::InsertGroupCode(db::DbConnection& routing, std::uint32_t group_id) {
  // One code in ten is a known LAIN stored with IsLAIN = 1.
  const bool is_lain = Chance(0.1);
  const std::string code = is_lain ? CaseVaried(Pick(lains_)) : NewCode();
  // The code is remembered even when INSERT IGNORE skips the row, so later twins and iMNP lines
  // may refer to it.
  codes_.push_back(code);
  const bool direct = Chance(0.3);
  routing.execute(
      "INSERT IGNORE INTO groupdetails (GroupId, Code, Label, DirectRoute, GroupFlag, IsLAIN) "
      "VALUES (" +
      Number(group_id) + ", " + Quoted(routing, code) + ", " +
      Quoted(routing, "Label" + Number(group_id) + "-" + Digits(2)) + ", " +
      Quoted(routing, direct ? "10.9." + Number(group_id) + "." + Digits(2) : "") + ", " +
      (Chance(0.15) ? "1" : "0") + ", " + (is_lain ? "1" : "0") + ")");
}

void RoutingDataGenerator::InsertCarrier(db::DbConnection& routing) {
  const std::string lain = NewLain();
  // Ids come from the generator's counter, not from the database. carriers_ keeps LAIN and sub id
  // for ModelGateways.
  const std::int32_t sub_id = Uniform(0, 3);
  const std::uint32_t id = next_carrier_id_++;
  routing.execute(
      "INSERT IGNORE INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, "
      "PrecedeNumberWithLAIN) VALUES (" +
      Number(id) + ", " + Quoted(routing, "Carrier " + Number(id)) + ", " + Quoted(routing, lain) +
      ", " + Number(static_cast<std::uint64_t>(sub_id)) + ", " + (Chance(0.4) ? "1" : "0") + ")");
  carriers_.push_back({lain, sub_id});
}

void RoutingDataGenerator::InsertCarrierPrefix(db::DbConnection& routing,
                                               std::uint32_t carrier_id) {
  // Priority is drawn from 1 to 3 and iMNPId from 1 to 4. Called from Change, carrier_id may name
  // a carrier that was deleted or has no row.
  routing.execute(
      "INSERT IGNORE INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId) VALUES (" +
      Number(carrier_id) + ", " + Quoted(routing, NewPrefix()) + ", " +
      Number(static_cast<std::uint64_t>(Uniform(1, 3))) + ", " +
      Number(static_cast<std::uint64_t>(Uniform(1, 4))) + ")");
}

void RoutingDataGenerator::InsertCustomer(db::DbConnection& routing) {
  const std::uint32_t id = next_customer_id_++;
  // Customer prefixes are compared as they are: some differ from a number's start only
  // in case or a trailing blank.
  std::string prefix = StemPrefix(3);
  if (Chance(0.05)) {
    prefix += ' ';
  }
  routing.execute(
      "INSERT INTO customer (CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, "
      "PriorityOrder) VALUES (" +
      Number(id) + ", " + Quoted(routing, "Customer " + Number(id)) + ", " +
      Quoted(routing, prefix) + ", " + Number(static_cast<std::uint64_t>(Uniform(0, 4))) + ", " +
      Quoted(routing, PriorityOrder()) + ")");
}

void RoutingDataGenerator::InsertNasSecret(db::DbConnection& routing, const std::string& ip) {
  routing.execute("INSERT INTO nassecrets (IPAddress, Secret) VALUES (" + Quoted(routing, ip) +
                  ", " + Quoted(routing, "secret-" + Digits(4)) + ")");
}

void RoutingDataGenerator::InsertAccessUser(db::DbConnection& routing) {
  // One name in ten contains a quote, to exercise escaping. 5% get a trailing blank. The table
  // stores a case-varied form, while users_ keeps the name as drawn.
  std::string name = Chance(0.1) ? "o'neil" + Digits(1) : "User" + Digits(2);
  if (Chance(0.05)) {
    name += ' ';
  }
  users_.push_back(name);
  routing.execute("INSERT IGNORE INTO accesstable (UserName, Password) VALUES (" +
                  Quoted(routing, CaseVaried(name)) + ", " + Quoted(routing, "pass-" + Digits(3)) +
                  ")");
}

void RoutingDataGenerator::InsertOstraUser(db::DbConnection& ostra) {
  // Several rows per user, in other cases, for other customers.
  const std::string name = Chance(0.6) && !users_.empty() ? Pick(users_) : "Sip" + Digits(1);
  users_.push_back(name);
  ostra.execute("INSERT INTO usertable (USER, SipRadiusPw, CustId) VALUES (" +
                Quoted(ostra, CaseVaried(name)) + ", " + Password(ostra) + ", " +
                Number(static_cast<std::uint64_t>(Uniform(1, 6))) + ")");
}

void RoutingDataGenerator::InsertGateway(db::DbConnection& routing) {
  const std::uint32_t id = next_gateway_id_++;
  const std::string serial = NewSerial();
  serials_.push_back(serial);
  // GWStatus is 0 for 70%, 1 for 20% and 2 for 10%. Flags is 0 for 60%, 4 for 20%, 5 and 1 for 10%
  // each. Only 4 and 5 pass the blocked-gateway lookup's Flags & 4 test.
  const int status = Uniform(0, 9);
  const int flags = Uniform(0, 9);
  routing.execute("INSERT INTO gateways (GatewayId, Name, SerialNumber, GWStatus, Flags) VALUES (" +
                  Number(id) + ", " + Quoted(routing, "gw" + Number(id)) + ", " +
                  Quoted(routing, serial) + ", " +
                  (status < 7   ? "0"
                   : status < 9 ? "1"
                                : "2") +
                  ", " +
                  (flags < 6   ? "0"
                   : flags < 8 ? "4"
                   : flags < 9 ? "5"
                               : "1") +
                  ")");
}

// Inserts per group 8 to 14 codes; then 12 carriers with 2 to 5 prefixes each, 7 customers, the
// NAS secrets, 12 access users, 16 gateway-system users and 24 gateways. populated_ is set last.
void RoutingDataGenerator::Populate(db::DbConnection& routing, db::DbConnection& ostra) {
  for (std::uint32_t group = 1; group <= groups_; ++group) {
    routing.execute("INSERT INTO gatewaygroup (GroupId, GroupName) VALUES (" + Number(group) +
                    ", " + Quoted(routing, "Group " + Number(group)) + ")");
    const int codes = Uniform(8, 14);
    for (int i = 0; i < codes; ++i) {
      InsertGroupCode(routing, group);
    }
  }
  for (int i = 0; i < 12; ++i) {
    InsertCarrier(routing);
    const int prefixes = Uniform(2, 5);
    for (int p = 0; p < prefixes; ++p) {
      // next_carrier_id_ - 1 is the id InsertCarrier just used.
      InsertCarrierPrefix(routing, next_carrier_id_ - 1);
    }
  }
  for (int i = 0; i < 7; ++i) {
    InsertCustomer(routing);
  }
  for (int i = 1; i <= 8; ++i) {
    // ips_ ends with ten addresses: indexes 0 to 7 are numeric, 8 is the IPv6 address in capitals,
    // and 9 has a trailing blank.
    ips_.push_back("10.0.0." + Number(static_cast<std::uint64_t>(i)));
  }
  ips_.push_back("FE80::A1");
  ips_.push_back("10.0.0.99 ");
  for (const std::string& ip : ips_) {
    InsertNasSecret(routing, ip);
  }
  // Indexes 1 and 8 each get a second secret, so two addresses have two rows.
  InsertNasSecret(routing, ips_[1]);  // a second row of one address
  InsertNasSecret(routing, ips_[8]);
  for (int i = 0; i < 12; ++i) {
    InsertAccessUser(routing);
  }
  for (int i = 0; i < 16; ++i) {
    InsertOstraUser(ostra);
  }
  for (int i = 0; i < 24; ++i) {
    InsertGateway(routing);
  }
  populated_ = true;
}

// Each step picks a table (cases 0 to 8) and an action. op, from 0 to 2, is the new sub id,
// overlap limit or GWStatus. ORDER BY RAND with a seed from rng_ makes the chosen row repeat for
// the same seed and table contents.
void RoutingDataGenerator::Change(db::DbConnection& routing, db::DbConnection& ostra, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string op = Number(static_cast<std::uint64_t>(Uniform(0, 2)));
    const int kind = Uniform(0, 2);  // 0 insert, 1 update, 2 delete
    switch (Uniform(0, 8)) {
      case 0:
        if (kind == 0) {
          InsertNasSecret(routing, Chance(0.5) ? Pick(ips_) : "10.0.1." + Digits(2));
        } else if (kind == 1) {
          routing.execute(
              "UPDATE nassecrets SET Secret = " + Quoted(routing, "changed-" + Digits(3)) +
              " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        } else {
          routing.execute("DELETE FROM nassecrets ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        }
        break;
      case 1:
        if (kind == 0) {
          InsertAccessUser(routing);
        } else if (kind == 1) {
          routing.execute(
              "UPDATE accesstable SET Password = " + Quoted(routing, "new-" + Digits(3)) +
              " WHERE UserName = " + Quoted(routing, CaseVaried(Pick(users_))));
        } else {
          routing.execute("DELETE FROM accesstable WHERE UserName = " +
                          Quoted(routing, CaseVaried(Pick(users_))));
        }
        break;
      case 2:
        if (kind == 0) {
          InsertOstraUser(ostra);
        } else if (kind == 1) {
          ostra.execute("UPDATE usertable SET SipRadiusPw = " + Password(ostra) +
                        ", CustId = " + Number(static_cast<std::uint64_t>(Uniform(1, 6))) +
                        " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        } else {
          ostra.execute("DELETE FROM usertable ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        }
        break;
      case 3:
        if (kind == 0) {
          InsertCarrier(routing);
          InsertCarrierPrefix(routing, next_carrier_id_ - 1);
        } else if (kind == 1) {
          routing.execute(
              "UPDATE IGNORE carriers SET PrecedeNumberWithLAIN = 1 - PrecedeNumberWithLAIN, "
              "CarrierSubId = " +
              op + " WHERE CarrierId = " +
              Number(static_cast<std::uint64_t>(Uniform(1, static_cast<int>(next_carrier_id_)))));
        } else {
          routing.execute(
              "DELETE FROM carriers WHERE CarrierId = " +
              Number(static_cast<std::uint64_t>(Uniform(1, static_cast<int>(next_carrier_id_)))));
        }
        break;
      case 4:
        if (kind == 0) {
          InsertCarrierPrefix(
              routing, static_cast<std::uint32_t>(Uniform(1, static_cast<int>(next_carrier_id_))));
        } else if (kind == 1) {
          routing.execute("UPDATE carrierprefix SET Priority = " +
                          Number(static_cast<std::uint64_t>(Uniform(1, 3))) +
                          ", iMNPId = " + Number(static_cast<std::uint64_t>(Uniform(1, 4))) +
                          " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        } else {
          routing.execute("DELETE FROM carrierprefix ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        }
        break;
      case 5:
        if (kind == 0) {
          InsertGroupCode(routing,
                          static_cast<std::uint32_t>(Uniform(1, static_cast<int>(groups_))));
        } else if (kind == 1) {
          routing.execute("UPDATE groupdetails SET GroupFlag = 1 - GroupFlag, DirectRoute = " +
                          Quoted(routing, Chance(0.5) ? "" : "10.8.0." + Digits(2)) +
                          ", IsLAIN = " + (Chance(0.2) ? "1" : "0") +
                          ", Label = " + Quoted(routing, "Relabel" + Digits(2)) +
                          " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        } else {
          routing.execute("DELETE FROM groupdetails ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        }
        break;
      case 6:
        if (kind == 0) {
          InsertCustomer(routing);
        } else if (kind == 1) {
          routing.execute("UPDATE customer SET CustomerPrefix = " + Quoted(routing, StemPrefix(3)) +
                          ", PriorityOrder = " + Quoted(routing, PriorityOrder()) +
                          ", MaxOverlapChannels = " + op + " ORDER BY RAND(" + Digits(4) +
                          ") LIMIT 1");
        } else {
          routing.execute("DELETE FROM customer ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        }
        break;
      case 7:
        if (kind == 0) {
          InsertGateway(routing);
        } else if (kind == 1) {
          routing.execute("UPDATE gateways SET GWStatus = " + op + ", Flags = " +
                          (Chance(0.5) ? "0" : "4") + " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        } else {
          routing.execute("DELETE FROM gateways ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        }
        break;
      // Case 8 changes a key in place, which can collide with or split rows that lookups join or
      // group on.
      default:
        // A key changed in place: an address, a user name or a code in another case.
        if (kind == 0) {
          routing.execute(
              "UPDATE nassecrets SET IPAddress = " + Quoted(routing, CaseVaried(Pick(ips_))) +
              " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        } else if (kind == 1) {
          routing.execute("UPDATE IGNORE groupdetails SET Code = " + Quoted(routing, NewCode()) +
                          " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        } else {
          routing.execute(
              "UPDATE IGNORE carrierprefix SET Prefix = " + Quoted(routing, NewPrefix()) +
              " ORDER BY RAND(" + Digits(4) + ") LIMIT 1");
        }
        break;
    }
  }
}

std::string RoutingDataGenerator::CalledNumber() {
  const int kind = Uniform(0, 99);
  // 2% empty, 8% random digits of 3 to 12. The rest start with a stem prefix of 3 to 8 and get 0
  // to 6 more digits.
  if (kind < 2) {
    return "";
  }
  if (kind < 10) {
    return Digits(Uniform(3, 12));  // mostly no prefix, no code
  }
  std::string number = StemPrefix(Uniform(3, 8));
  if (number.find_first_not_of("0123456789") != std::string::npos && Chance(0.7)) {
    number = Pick(stems_).substr(0, 4);  // letters mostly stay in iMNP answers
  }
  return number + Digits(Uniform(0, 6));
}

std::string RoutingDataGenerator::ImnpLine() {
  const int kind = Uniform(0, 99);
  std::string routing_number;
  // 10% are fixed malformed lines, picked from ten entries.
  if (kind < 10) {
    static const char* const odd[] = {
        "",   " \r\n", "R",    "R123", "R,77", "Rabc,1,2,x", "R4915,0,1,  42\r\n",
        "\n", "R,,,",  "R12,3"};
    return odd[Uniform(0, 9)];
  }
  // Otherwise the routing number is, by kind: 10 to 24 an unknown number starting with 99; 25 to
  // 69 a known code in varied case followed by more digits; the rest a stem prefix with digits.
  // When no code exists, kinds 25 to 69 also take the last branch.
  if (kind < 25) {
    routing_number = "99" + Digits(Uniform(1, 6));  // no such code
  } else if (kind < 70 && !codes_.empty()) {
    // The code of the number's carrier, then the number.
    std::string code = Pick(codes_);
    code.erase(code.find_last_not_of(' ') + 1);
    routing_number = CaseVaried(code) + (Chance(0.8) ? CalledNumber() : Digits(Uniform(0, 6)));
  } else {
    routing_number = StemPrefix(Uniform(2, 8)) + Digits(Uniform(0, 5));
  }
  // The line is R or A, the routing number, ",0,1," and a number from 1 to 99999, with CRLF in 30%
  // of cases.
  std::string line = std::string(1, Chance(0.5) ? 'R' : 'A') + routing_number + ",0,1," +
                     Number(static_cast<std::uint64_t>(Uniform(1, 99999)));
  if (Chance(0.3)) {
    line += "\r\n";
  }
  return line;
}

std::vector<SGeneratedRequest> RoutingDataGenerator::Requests(std::size_t count) {
  // The count entries start default-constructed and are filled in place, one request after
  // another.
  std::vector<SGeneratedRequest> requests(count);
  for (SGeneratedRequest& request : requests) {
    // 80% of source addresses are known ones in varied case, 5% of those with a trailing blank.
    // The rest are unknown 192.168.1 addresses.
    if (Chance(0.8)) {
      request.source_ip = CaseVaried(Pick(ips_));
      if (Chance(0.05)) {
        request.source_ip += ' ';
      }
    } else {
      request.source_ip = "192.168.1." + Digits(2);
    }
    if (Chance(0.85) && !users_.empty()) {
      request.user_name = CaseVaried(Pick(users_));
      if (Chance(0.05)) {
        request.user_name += ' ';
      }
    } else {
      request.user_name = "nobody" + Digits(2);
    }
    request.called_number = CalledNumber();
    request.calling_number = "4930" + Digits(6);
    request.imnp_line = ImnpLine();
    const int lain = Uniform(0, 9);
    // Draws 0 to 7 give a known LAIN (80%), 8 gives 99999 (10%), and 9 gives empty (10%).
    request.lain = lain < 8 ? CaseVaried(Pick(lains_)) : lain < 9 ? "99999" : "";
    request.second_digits = Uniform(1, 9);
    request.customer_id = static_cast<std::uint32_t>(Uniform(0, 6));
    request.imnp_enabled = Chance(0.2);
    request.prefix_as_code = Chance(0.6);
    request.customer_routing = Chance(0.4);
    request.precede_code = Chance(0.5);
  }
  return requests;
}

std::vector<SModelGateway> RoutingDataGenerator::ModelGateways() {
  std::vector<Carrier> carriers = carriers_;
  // The extra carrier 99999 exists in no table, so gateways reporting it must match nothing.
  carriers.push_back({"99999", 0});  // reported, but in no table
  std::vector<SModelGateway> gateways;
  for (const Carrier& carrier : carriers) {
    const int count = Uniform(1, 4);
    for (int i = 0; i < count; ++i) {
      // row is a 1-based index into serials_ and also becomes the gateway id. 30% of QSN serials
      // lose their prefix.
      const std::uint32_t row =
          static_cast<std::uint32_t>(Uniform(1, static_cast<int>(serials_.size())));
      std::string serial = serials_[row - 1];
      if (serial.starts_with("QSN") && Chance(0.3)) {
        serial.erase(0, 3);
      }
      SModelGateway gateway;
      gateway.lain = CaseVaried(carrier.lain);
      gateway.sub_id = carrier.sub_id;
      gateway.serial = CaseVaried(serial);
      gateway.gateway_id = row;
      gateway.group_id =
          Chance(0.4) ? 1 : static_cast<std::uint32_t>(Uniform(1, static_cast<int>(groups_)));
      gateway.customer_id = static_cast<std::uint32_t>(Uniform(1, 6));
      gateway.channels = Uniform(0, 8);
      // Active channels never exceed the channel count.
      gateway.active = Uniform(0, gateway.channels);
      gateway.extra_channels = Uniform(0, 2);
      gateway.ip_address = "10.1.0." + Number(static_cast<std::uint64_t>(gateways.size() + 1));
      if (Chance(0.2)) {
        gateway.response_address =
            "10.2.0." + Number(static_cast<std::uint64_t>(gateways.size() + 1));
      }
      gateways.push_back(std::move(gateway));
    }
  }
  return gateways;
}

std::vector<std::string> RoutingDataGenerator::Serials() {
  std::vector<std::string> serials;
  for (const std::string& serial : serials_) {
    serials.push_back(serial);
    // Each serial appears as stored, with its QSN prefix toggled and in varied case. For example,
    // QSN1234 also gives 1234, while qsn1234 gives QSNqsn1234, since starts_with is
    // case-sensitive. The empty text and a bare QSN are added at the end.
    serials.push_back(serial.starts_with("QSN") ? serial.substr(3) : "QSN" + serial);
    serials.push_back(CaseVaried(serial));
  }
  serials.push_back("");
  serials.push_back("QSN");
  return serials;
}

}  // namespace cv::test
