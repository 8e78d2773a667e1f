#include "core/inventory/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "core/inventory/dns.h"
#include "core/inventory/inventory_fixture.h"
#include "core/network/network.h"

namespace core {
namespace {

TEST(Neighbors, TheMacIsTheLinkLayerAddressOfTheBindInterface) {
  struct Case {
    const char* line;
    const char* ip;
    const char* mac;
  } cases[] = {
      {"192.168.1.20 dev eth0 lladdr 3C:22:FB:0A:0B:0C STALE", "192.168.1.20", "3c:22:fb:0a:0b:0c"},
      {"fe80::1%eth0 dev eth0 lladdr 0:1:2:3:4:5 router REACHABLE", "fe80::1", "00:01:02:03:04:05"},
      // An IPv6 address holds what looks like a MAC; only the link-layer field counts.
      {"2001:db8:1:2:3:4:5:6 dev eth0 lladdr 00:11:22:33:44:55 DELAY", "2001:db8:1:2:3:4:5:6", "00:11:22:33:44:55"},
      {"2001:db8:1:2:3:4:5:6 dev eth0 FAILED", nullptr, nullptr},
      {"192.168.1.21 dev eth0  INCOMPLETE", nullptr, nullptr},
      {"192.168.1.22 dev eth1 lladdr 00:11:22:33:44:55 STALE", nullptr, nullptr},
      {"192.168.1.23 dev eth0 lladdr 00:00:00:00:00:00 STALE", nullptr, nullptr},
      {"192.168.1.24 dev eth0 lladdr 01:00:5e:00:00:fb STALE", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto n = ParseNeighbor(c.line, "eth0");
    if (c.ip == nullptr) {
      EXPECT_FALSE(n) << c.line;
      continue;
    }
    ASSERT_TRUE(n) << c.line;
    EXPECT_EQ(n->ip, c.ip);
    EXPECT_EQ(n->mac, c.mac);
  }
  EXPECT_FALSE(ParseNeighbor(cases[0].line, ""));
}

TEST(Observations, EntriesLastFiveMinutesOnTheirNetwork) {
  ObservationTable table;
  const base::Time t = base::Now();
  ASSERT_TRUE(table.NoteNeighbor("192.168.1.20", "00:11:22:33:44:55", "Maker", "net", t));
  ASSERT_TRUE(table.NoteName("192.168.1.20", "printer.local", "net", t));
  EXPECT_EQ(table.Identity("192.168.1.20", "net", t.Add(std::chrono::minutes(5))),
            (ObservedIdentity{"00:11:22:33:44:55", "printer.local", "Maker"}));
  EXPECT_EQ(table.Identity("192.168.1.20", "net", t.Add(std::chrono::seconds(301))), ObservedIdentity{});
  EXPECT_EQ(table.Identity("192.168.1.20", "other", t), ObservedIdentity{});
  // The same MAC keeps the name; another MAC starts afresh.
  EXPECT_EQ(table.NoteNeighbor("192.168.1.20", "00:11:22:33:44:55", "Maker", "net", t)->name, "printer.local");
  EXPECT_EQ(table.NoteNeighbor("192.168.1.20", "3e:22:fb:0a:0b:0c", "Maker", "net", t)->name, "");
  // A locally administered MAC shows no vendor even when one was stored.
  EXPECT_EQ(table.Identity("192.168.1.20", "net", t).vendor, "");
  table.Expire(t.Add(std::chrono::minutes(6)));
  EXPECT_EQ(table.size(), 0u);
}

TEST(Observations, AFullTableTakesNoNewAddresses) {
  ObservationTable table;
  const base::Time t = base::Now();
  for (size_t i = 0; i < ObservationTable::kCapacity; ++i) {
    ASSERT_TRUE(table.NoteNeighbor("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "00:11:22:33:44:55",
                                   "", "net", t));
  }
  // The neighbour pass stops even for a known address; mDNS still refreshes one.
  EXPECT_FALSE(table.NoteNeighbor("10.0.0.1", "00:11:22:33:44:55", "", "net", t));
  EXPECT_TRUE(table.NoteName("10.0.0.1", "known", "net", t));
  EXPECT_FALSE(table.NoteName("10.99.0.1", "new", "net", t));
}

class PassiveTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    cfg_ = std::make_shared<Config>();
    cfg_->bindInterface = "eth0";
    cfg_->bindAddress = "192.168.1.10";
    cfg_->allowedNetworks = {"192.168.1.0/24"};
    cfg_->networkFingerprint = kNet;
  }
  PassiveDiscovery Discovery() {
    return PassiveDiscovery(*store_, [this] { return std::shared_ptr<const Config>(cfg_); }, table_);
  }
  std::shared_ptr<Config> cfg_;
  ObservationTable table_;
};

TEST_F(PassiveTest, ANeighbourPassRecordsTheBindInterfacesNeighbours) {
  constexpr char kListing[] =
      "192.168.1.20 dev eth0 lladdr 00:1b:a9:12:34:56 STALE\n"
      "192.168.1.21 dev eth0 lladdr 3e:22:fb:0a:0b:0c REACHABLE\n"
      "10.9.9.9 dev eth0 lladdr 00:11:22:33:44:55 STALE\n"
      "192.168.1.22 dev eth1 lladdr 00:11:22:33:44:66 STALE\n";
  LoadVendors(BuiltinVendorList());
  PassiveDiscovery d = Discovery();
  d.RefreshNeighborsFrom(kListing);
  const auto devices = Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(store_->Devices().size(), 2u);
  const ObservedIdentity printer = d.Identity("192.168.1.20");
  EXPECT_EQ(printer.mac, "00:1b:a9:12:34:56");
  EXPECT_EQ(printer.vendor, "Brother industries, LTD.");
  for (const auto& dev : devices) {
    EXPECT_EQ(dev.sources, std::vector<std::string>{"neighbor-cache"});
    EXPECT_TRUE(dev.lastSeen.IsZero());
  }
  // Without a bind interface nothing is recorded.
  cfg_->bindInterface.clear();
  ObservationTable fresh;
  PassiveDiscovery(*store_, [this] { return std::shared_ptr<const Config>(cfg_); }, fresh)
      .RefreshNeighborsFrom(kListing);
  EXPECT_EQ(fresh.size(), 0u);
}

TEST(Dns, TheServiceQueryIsOneQuestion) {
  const std::string q = MdnsServiceQuery();
  ASSERT_EQ(q.size(), 46u);
  const std::string header("\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  EXPECT_EQ(q.substr(0, 12), header);
  EXPECT_EQ(q.substr(12, 30), std::string("\x09_services\x07_dns-sd\x04_udp\x05local\x00", 30));
  EXPECT_EQ(q.substr(42), std::string("\x00\x0c\x80\x01", 4));
}

// Owner name labels, then type, class, TTL and the address.
std::string Record(const std::string& labels, uint16_t type, const std::string& address) {
  std::string r = labels;
  r += static_cast<char>(type >> 8);
  r += static_cast<char>(type & 0xff);
  r += std::string("\x80\x01\x00\x00\x00\x78", 6);
  r += static_cast<char>(0);
  r += static_cast<char>(address.size());
  return r + address;
}

TEST(Dns, AnswersNameTheirAddresses) {
  std::string m("\x00\x00\x84\x00\x00\x00\x00\x02\x00\x00\x00\x01", 12);
  m += Record(std::string("\x07printer\x05local\x00", 15), 1, std::string("\xc0\xa8\x01\x14", 4));
  m += Record(std::string("\x05other\x05local\x00", 13), 1, std::string("\xc0\xa8\x01\x63", 4));
  m += Record(std::string("\x07printer\x05local\x00", 15), 28, std::string("\xfd\x00", 2) + std::string(13, '\0') + "\x20");
  const auto records = MessageAddresses(m);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].name, "printer.local.");
  EXPECT_EQ((*records)[0].address, "192.168.1.20");
  EXPECT_EQ((*records)[1].address, "192.168.1.99");
  EXPECT_EQ((*records)[2].address, "fd00::20");
  EXPECT_FALSE(MessageAddresses(m.substr(0, m.size() - 3)));
  EXPECT_FALSE(MessageAddresses("not dns"));
}

// A name server's socket on port 53 of a loopback address, and a resolv.conf naming it.
struct TestNameServer {
  explicit TestNameServer(const char* address) {
    char tmpl[] = "/tmp/vs-resolv-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    conf = tmpl;
    if (!base::WriteFileAtomic(conf, std::string("nameserver ") + address + "\n")) return;
    socket = base::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    bound = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~TestNameServer() {
    if (!conf.empty()) ::unlink(conf.c_str());
  }
  std::string conf;
  base::Fd socket;
  bool bound = false;
};

// Names are the device's own text: UTF-8 and spaces stay as they were sent.
TEST(Dns, NamesKeepTheirText) {
  std::string m("\x00\x00\x84\x00\x00\x00\x00\x03\x00\x00\x00\x00", 12);
  m += Record("\x0fJ\xc3\xbcrgens-iPhone\x05local" + std::string(1, '\0'), 1, std::string("\xc0\xa8\x01\x14", 4));
  m += Record("\x0eLiving Room TV\x05local" + std::string(1, '\0'), 1, std::string("\xc0\xa8\x01\x15", 4));
  // Control bytes keep their escape: a name cannot break a line or drive a terminal.
  m += Record("\x07TV\n\x1b[2J\x05local" + std::string(1, '\0'), 1, std::string("\xc0\xa8\x01\x16", 4));
  const auto records = MessageAddresses(m);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].name, "J\xc3\xbcrgens-iPhone.local.");
  EXPECT_EQ((*records)[1].name, "Living Room TV.local.");
  EXPECT_EQ((*records)[2].name, "TV\\010\\027[2J.local.");

  // A reverse lookup answered by a name server on a loopback address of its own.
  TestNameServer ns("127.0.0.3");
  ASSERT_TRUE(ns.bound);
  const base::Fd& server = ns.socket;
  std::jthread answer([&server] {
    pollfd p{server.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    char query[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(server.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return;
    // The question back, one PTR answer pointing at it.
    std::string reply(query, static_cast<size_t>(n));
    reply[2] = static_cast<char>(reply[2] | 0x80);
    reply[7] = 1;
    const std::string name = "\x0fJ\xc3\xbcrgens-iPhone\x03lan" + std::string(1, '\0');
    reply += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x3c\x00", 11) + static_cast<char>(name.size()) + name;
    (void)::sendto(server.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  EXPECT_EQ(ReverseName("192.168.1.20", std::chrono::milliseconds(3000), ns.conf), "J\xc3\xbcrgens-iPhone.lan");
}

TEST(Dns, MulticastNeedsAnExistingInterface) {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(DiscoveryMulticastInterface(fd.get(), "no-such-if0"));
  EXPECT_TRUE(DiscoveryMulticastInterface(fd.get(), "lo"));
}

TEST(Dns, AReverseLookupGivesUpAtItsDeadline) {
  // A name server that never answers: the lookup ends empty, on time.
  const auto start = std::chrono::steady_clock::now();
  TestNameServer silent("127.0.0.1");
  EXPECT_EQ(ReverseName("192.168.1.20", std::chrono::milliseconds(300), silent.conf), "");
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(silent.bound);
  EXPECT_LT(spent, std::chrono::seconds(5));
}

}  // namespace
}  // namespace core
