// Runs the built gateway_sim against a UDP socket on loopback and decodes what arrives with
// a decoder of its own, written from the datagram field table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes as a big-endian unsigned value, so the bytes 00 00 01 02 give 258; the caller
// must have four readable bytes at `at`.
std::uint32_t U32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}

// Reads a NUL-padded text field of fixed width: it stops at the first zero byte or after `field`
// bytes, whichever comes first. A 4-byte field holding "2.0" and a zero gives "2.0", and a full
// field with no zero gives all four bytes.
std::string Text(const std::uint8_t* at, std::size_t field) {
  std::size_t length = 0;
  while (length < field && at[length] != 0) {
    ++length;
  }
  return std::string(reinterpret_cast<const char*>(at), length);
}

// One record per carrier: technology from bytes 0 to 3, name from bytes 4 to 15, then the 32-bit
// words that follow.
struct Record {
  std::string technology;
  std::string name;
  std::vector<std::uint32_t> values;  // the 32-bit fields after the name, by offset 16, 20, ...
  // The offset is the byte offset inside the record, so 16 gives index 0 and 24 gives index 2. It
  // must be a multiple of 4 from 16 up to the record size minus 4.
  std::uint32_t at(std::size_t offset) const { return values[(offset - 16) / 4]; }
};

struct Datagram {
  std::string sender;  // dotted quad of the socket sender
  // Both prefix fields are filled only when Decode runs in proxy mode; otherwise they stay zero.
  std::uint32_t prefix_address = 0;
  std::uint32_t prefix_port = 0;
  std::string serial;
  std::string version;
  std::uint32_t type = 0;
  std::vector<Record> records;
  // The raw bytes are kept so that two runs with the same seed can be compared byte for byte.
  Bytes bytes;
};

// Decodes one datagram; fails the test when its length disagrees with its record count.
Datagram Decode(const Bytes& bytes, const sockaddr_in& from, bool proxy) {
  Datagram datagram;
  datagram.bytes = bytes;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  datagram.sender = text;
  const std::uint8_t* at = bytes.data();
  std::size_t size = bytes.size();
  // The 8-byte proxy prefix holds a 4-byte address and a 2-byte port; its last two bytes are
  // skipped unread.
  if (proxy) {
    EXPECT_GE(size, 8u);
    datagram.prefix_address = U32(at);
    datagram.prefix_port = (std::uint32_t{at[4]} << 8) | at[5];
    at += 8;
    size -= 8;
  }
  // The 36-byte header holds the serial at offset 0 (16 bytes), the version at 24 (4 bytes), the
  // type at 28 and the record count at 32; bytes 16 to 23 are not decoded.
  EXPECT_GE(size, 36u);
  datagram.serial = Text(at, 16);
  datagram.version = Text(at + 24, 4);
  datagram.type = U32(at + 28);
  const std::uint32_t count = U32(at + 32);
  // Type 1 records are 28 bytes long, which gives words at offsets 16, 20 and 24; every other type
  // uses 72 bytes, which gives words at 16 to 68. For example, two channel records make 36 + 2 ×
  // 28 = 92 bytes.
  const std::size_t record_size = datagram.type == 1 ? 28 : 72;
  EXPECT_EQ(size, 36 + count * record_size) << datagram.serial;
  // On a length mismatch only the header is returned, so the record loop never reads past the
  // received bytes.
  if (size != 36 + count * record_size) {
    return datagram;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* record = at + 36 + i * record_size;
    Record decoded{Text(record, 4), Text(record + 4, 12), {}};
    for (std::size_t offset = 16; offset < record_size; offset += 4) {
      decoded.values.push_back(U32(record + offset));
    }
    datagram.records.push_back(std::move(decoded));
  }
  return datagram;
}

struct SimulatorRun {
  int exit_code = -1;
  std::vector<Datagram> datagrams;
};

// Binds a receiver on 127.0.0.1, runs gateway_sim with `arguments` and the receiver's port,
// and collects everything that arrives while it runs.
SimulatorRun RunSimulator(const std::string& arguments, bool proxy = false) {
  // The port is left at zero, so the kernel picks a free loopback port; getsockname then reads
  // that port back for the command line.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 4 << 20 is 4 MiB.
  const int buffer_size = 4 << 20;  // room for bursts; the kernel caps it at rmem_max
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The command goes through the shell, so quoted arguments such as '26201;1:30' arrive as one
  // argument; the simulator's own output is discarded.
  const std::string command = std::string(GATEWAY_SIM_PATH) + " --port " +
                              std::to_string(ntohs(address.sin_port)) + " " + arguments +
                              " >/dev/null 2>&1";
  // system runs on another thread so that this thread can drain the socket while the simulator
  // sends. The lambda captures `command` by reference, and `command` lives until status.get()
  // below.
  std::future<int> status =
      std::async(std::launch::async, [&] { return std::system(command.c_str()); });
  SimulatorRun run;
  Bytes buffer(65536);
  bool finished = false;
  // The child's state is checked only when a 100 ms poll comes back empty. After the child is seen
  // finished, one more empty poll is needed before the loop breaks, so datagrams sent just before
  // exit are still read.
  while (true) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 100) > 0) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
      if (size > 0) {
        run.datagrams.push_back(Decode(Bytes(buffer.begin(), buffer.begin() + size), from, proxy));
      }
      // This skips the finish check, so a socket that keeps receiving is drained first.
      continue;
    }
    if (finished) {
      break;
    }
    finished = status.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // system returns a wait status; a child ended by a signal is reported as -1.
  const int code = status.get();
  run.exit_code = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  ::close(fd);
  return run;
}

// Returns the first datagram with this serial and type, or nullptr if there is none. The pointer
// stays valid only while `run` lives.
const Datagram* Find(const SimulatorRun& run, const std::string& serial, std::uint32_t type) {
  for (const Datagram& datagram : run.datagrams) {
    if (datagram.serial == serial && datagram.type == type) {
      return &datagram;
    }
  }
  return nullptr;
}

// The demo farm: six gateways, each from its own address, with both reports whose
// figures are consistent: free + active = channels, connected = attempts - unconnected.
TEST(GatewaySimTest, OnceSendsTheDemoFarmFromEachGatewaysAddress) {
  // Twelve datagrams are expected: six gateways, each sending one type 1 and one type 2 datagram.
  const SimulatorRun run = RunSimulator("--once");
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.datagrams.size(), 12u);
  const std::map<std::string, std::vector<std::string>> carriers = {
      {"0001", {"26201;1", "26202;1"}}, {"0002", {"26201;1", "26202;1", "26203;1"}},
      {"0003", {"26203;1", "26201;2"}}, {"0004", {"26201;1", "26202;1", "26203;1"}},
      {"0005", {"26202;1", "26203;1"}}, {"0006", {"26201;1", "26202;1"}}};
  int gateway = 11;
  for (const auto& [serial, names] : carriers) {
    SCOPED_TRACE(serial);
    const Datagram* channels = Find(run, serial, 1);
    const Datagram* statistics = Find(run, serial, 2);
    ASSERT_TRUE(channels && statistics);
    EXPECT_EQ(channels->sender, "127.0.0." + std::to_string(gateway++));
    EXPECT_EQ(statistics->sender, channels->sender);
    EXPECT_EQ(channels->version, "2.0");
    ASSERT_EQ(channels->records.size(), names.size());
    ASSERT_EQ(statistics->records.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Record& channel = channels->records[i];
      EXPECT_EQ(channel.technology, "gsm");
      EXPECT_EQ(channel.name, names[i]);
      EXPECT_GE(channel.at(16), 1u);
      EXPECT_EQ(channel.at(20) + channel.at(24), channel.at(16));
      const Record& statistic = statistics->records[i];
      EXPECT_EQ(statistic.name, names[i]);
      // Unconnected calls are the sum of the words at 20 and 28, attempts are at 32, and connected
      // calls are at 16.
      const std::uint32_t unconnected = statistic.at(20) + statistic.at(28);
      EXPECT_LE(unconnected, statistic.at(32));
      EXPECT_EQ(statistic.at(16), statistic.at(32) - unconnected);  // counter A: connected
      // The words at 48 and 52 must each lie between 1 and 31.
      for (const std::size_t level : {48u, 52u}) {
        EXPECT_GE(statistic.at(level), 1u);
        EXPECT_LE(statistic.at(level), 31u);
      }
    }
  }
}

// A farm file with the less common records: proxy prefix, old version text, a bare cdma
// LAIN, a fixed gateway-wide active count and a VoIP profile summing the carriers.
TEST(GatewaySimTest, FarmFileRecordsAndProxyPrefix) {
  cv::test::TempDir dir;
  // Each farm line gives a serial, a source address or "-", the carriers and optional settings.
  // Blank lines are included, and text from "#" onward is a comment.
  const auto farm = dir.write("farm.txt",
                              "# serial source carriers settings\n"
                              "GW-A 127.0.0.50 26201;1:8@20,umts/26202;3:4  wide=5 voip=SIP-A\n"
                              "\n"
                              "GW-B - cdma/31000:2   # next free address: 127.0.0.51\n");
  const SimulatorRun run = RunSimulator(
      "--once --proxy --gateway-port 4000 --protocol-version 1.0 "
      "--source-base 127.0.0.50 --farm " +
          farm.string(),
      true);
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.datagrams.size(), 4u);
  for (const Datagram& datagram : run.datagrams) {
    EXPECT_EQ(datagram.version, "1.0");
    EXPECT_EQ(datagram.prefix_port, 4000u);
    EXPECT_EQ(datagram.prefix_address, datagram.serial == "GW-A" ? 0x7f000032u : 0x7f000033u);
  }
  const Datagram* channels = Find(run, "GW-A", 1);
  const Datagram* statistics = Find(run, "GW-A", 2);
  ASSERT_TRUE(channels && statistics);
  ASSERT_EQ(channels->records.size(), 3u);
  EXPECT_EQ(channels->records[1].technology, "umts");
  EXPECT_EQ(channels->records[1].name, "26202;3");
  // The third channel record comes from wide=5. Its channels, 12, are the two carriers' 8 and 4
  // added together; active is 5, and free is 12 − 5 = 7.
  const Record& wide = channels->records[2];
  EXPECT_EQ(wide.name, "41");
  EXPECT_EQ(wide.at(16), 12u);
  EXPECT_EQ(wide.at(24), 5u);
  EXPECT_EQ(wide.at(20), 7u);

  ASSERT_EQ(statistics->records.size(), 3u);
  const Record& voip = statistics->records[2];
  EXPECT_EQ(voip.technology, "voip");
  EXPECT_EQ(voip.name, "SIP-A");
  // At each listed counter offset, the VoIP record must equal the sum of the two carrier records.
  for (const std::size_t counter : {16u, 20u, 24u, 28u, 32u, 44u}) {
    EXPECT_EQ(voip.at(counter),
              statistics->records[0].at(counter) + statistics->records[1].at(counter))
        << "offset " << counter;
  }
  EXPECT_GT(voip.at(64), 0u);  // round-trip delay

  const Datagram* cdma = Find(run, "GW-B", 1);
  ASSERT_TRUE(cdma);
  ASSERT_EQ(cdma->records.size(), 1u);
  EXPECT_EQ(cdma->records[0].technology, "cdma");
  EXPECT_EQ(cdma->records[0].name, "31000");
}

// Over many simulated rounds the window differences give the configured ASR and ACD the
// way the server computes them, and the same seed gives the same datagrams.
TEST(GatewaySimTest, CountersGiveTheConfiguredAsrAndAcdReproducibly) {
  // The test expects seven statistics datagrams from these 601 rounds at one report per 100.
  const std::string arguments =
      "--serials GW1 --carriers '26201;1:30' --asr 30 --acd 60 --load 0.6 --interval 0.002 "
      "--sim-step 10 --rounds 601 --statistics-every 100 --seed 7";
  const SimulatorRun first = RunSimulator(arguments);
  ASSERT_EQ(first.exit_code, 0);
  std::vector<const Record*> samples;
  for (const Datagram& datagram : first.datagrams) {
    if (datagram.type == 2) {
      samples.push_back(&datagram.records.at(0));
    }
  }
  ASSERT_EQ(samples.size(), 7u);
  // The window runs from the second sample to the last one, so the first sample is left out of the
  // differences.
  const Record& oldest = *samples[1];
  const Record& newest = *samples.back();
  // ASR is the connected share of the attempts: 600 calls with 420 unconnected give (1 − 0.7) ×
  // 100 = 30. ACD divides the growth of the word at 44 by the connected calls.
  const double calls = newest.at(32) - oldest.at(32);
  const double unconnected = (newest.at(20) - oldest.at(20)) + (newest.at(28) - oldest.at(28));
  ASSERT_GT(calls, 500);
  EXPECT_NEAR((1 - unconnected / calls) * 100, 30, 4);
  EXPECT_NEAR((newest.at(44) - oldest.at(44)) / (calls - unconnected), 60, 6);

  // A second run with the same seed must produce the same datagrams in the same order.
  const SimulatorRun again = RunSimulator(arguments);
  ASSERT_EQ(again.datagrams.size(), first.datagrams.size());
  for (std::size_t i = 0; i < first.datagrams.size(); ++i) {
    EXPECT_EQ(again.datagrams[i].bytes, first.datagrams[i].bytes) << "datagram " << i;
  }
}

// Refused set-ups end with exit code 2 before anything is sent.
TEST(GatewaySimTest, RefusesBadSetups) {
  // Each set-up runs the simulator on its own, and each must end with exit code 2 and no datagram
  // received.
  cv::test::TempDir dir;
  const auto long_carrier = dir.write("long.txt", "GW1 - 262010000000;1:4\n");
  const auto outside = dir.write("outside.txt", "GW1 10.0.0.1 26201;1:4\n");
  for (const std::string& arguments :
       {std::string("--once --host 192.0.2.1"),
        std::string("--once --farm ") + long_carrier.string(),
        std::string("--once --farm ") + outside.string(),
        std::string("--once --count 2 --serial-format 'QSN%s'"),
        std::string("--once --serials ABCDEFGHIJKLMNOPQ"),
        std::string("--once --override NOPE:asr=20"),
        std::string("--once --protocol-version 10.00"), std::string("--once --asr 120")}) {
    SCOPED_TRACE(arguments);
    const SimulatorRun run = RunSimulator(arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.datagrams.empty());
  }
}

}  // namespace
