#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/net.h"
#include "core/enginehost/host_fixture.h"

// Every poll(2) of this program goes through here, so that a test can act in the moment a waiter
// looks at its client's connection, when it holds no lock: the call on `pollHookFd` runs
// `pollHook` once, after the real poll.
namespace {
std::atomic<int> pollHookFd{-1};
std::function<void()> pollHook;
}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
  static const auto real = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
  const int r = real(fds, n, timeout);
  int fd = n == 1 ? fds[0].fd : -1;
  if (fd >= 0 && pollHookFd.compare_exchange_strong(fd, -1)) pollHook();
  return r;
}

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kReserved = "decoy worker capacity reserved for other services";
constexpr const char* kSessionLimit = "module or source session limit reached";
constexpr const char* kStartRate = "module startup rate limit reached";
constexpr const char* kCapacity = "engine worker capacity reached";

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = NewIsolatedEngineHost(stop_.get_token(), "/bin/true");
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
  }
  // Admits n workers of a class, each for its own decoy and source, so that only the class and
  // slot rules apply.
  void Fill(const std::string& cls, int n) {
    for (int i = 0; i < n; ++i) {
      auto s = Try(cls + std::to_string(held_.size()), "10.0.0." + std::to_string(held_.size()), cls, {});
      ASSERT_TRUE(s) << s.error().Message();
      held_.push_back(std::move(*s));
    }
  }
  base::Result<AdmissionSlot> Try(const std::string& key, const std::string& source, const std::string& cls,
                                  const engineipc::Limits& limits = {}) {
    return EngineHostPeer::TryAcquireClass(*host_, key, source, cls, limits);
  }
  base::Result<AdmissionSlot> Acquire(const std::string& key, const std::string& source, const std::string& cls,
                                      const engineipc::Limits& limits = {}) {
    return EngineHostPeer::AcquireClass(*host_, key, source, cls, limits);
  }
  base::Result<AdmissionSlot> Queued(std::stop_token stop, const std::string& key, const std::string& source,
                                     const std::string& cls, const engineipc::Limits& limits = {},
                                     std::chrono::milliseconds wait = seconds(5), int conn = -1) {
    return EngineHostPeer::AcquireQueued(*host_, std::move(stop), key, source, cls, limits, wait, conn);
  }
  base::Result<AdmissionSlot> Reserve(const std::string& module_id, const engineipc::Limits& limits = {}) {
    return EngineHostPeer::ReserveSelectedModule(*host_, module_id, limits);
  }
  std::string Refusal(const std::string& key, const std::string& source, const std::string& cls,
                      engineipc::Limits limits = {}) {
    auto s = Try(key, source, cls, limits);
    return s ? "admitted" : s.error().Message();
  }

  std::stop_source stop_;
  std::unique_ptr<EngineHost> host_;
  std::vector<AdmissionSlot> held_;
};

TEST(SourceIdentity, AddressesAndPrefixes) {
  const struct {
    const char* address;
    const char* identity;
    const char* prefix;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64", "fe80::/64"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"not-an-address", "not-an-address", "not-an-address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceIdentity(c.address), c.identity) << c.address;
    EXPECT_EQ(SourcePrefix(c.address), c.prefix) << c.address;
    EXPECT_EQ(SourceIdentity(SourceIdentity(c.address)), SourceIdentity(c.address)) << c.address;
  }
}

TEST(AdmissionClass, RemoteLoginDecoysAreAuthentication) {
  Module telnet;
  telnet.id = "custom";
  telnet.engine = "telnet";
  telnet.endpoints = {{"tcp", 2323}};
  Module web;
  web.id = "web";
  web.endpoints = {{"udp", 22}, {"tcp", 8080}};
  Module adb;
  adb.id = "tv";
  adb.endpoints = {{"tcp", 5555}};
  EXPECT_EQ(AdmissionClass(telnet, "tcp"), kClassAuthentication);
  EXPECT_EQ(AdmissionClass(web, "tcp"), kClassGeneral);
  EXPECT_EQ(AdmissionClass(web, "ssh"), kClassAuthentication);
  EXPECT_EQ(AdmissionClass(adb, ""), kClassAuthentication);
}

TEST_F(AdmissionTest, ClassesKeepPlacesForTheOthers) {
  Fill(kClassGeneral, 6);
  EXPECT_EQ(Refusal("x", "10.1.0.1", kClassGeneral), kReserved);
  Fill(kClassAuthentication, 1);
  EXPECT_EQ(host_->ActiveWorkers(), 7);
  held_.clear();

  Fill(kClassUDP, 2);
  EXPECT_EQ(Refusal("x", "10.1.0.1", kClassUDP), kReserved);
  Fill(kClassGeneral, 4);
  EXPECT_EQ(Refusal("x", "10.1.0.1", kClassGeneral), kReserved);
  held_.clear();

  Fill(kClassAuthentication, 6);
  Fill(kClassGeneral, 2);
  EXPECT_EQ(Refusal("x", "10.1.0.1", kClassGeneral), kCapacity);
  EXPECT_EQ(Refusal("x", "10.1.0.1", kClassAuthentication), kReserved);
  held_.clear();
  EXPECT_EQ(host_->ActiveWorkers(), 0);
}

TEST_F(AdmissionTest, SessionsOfOneDecoyAndOneSource) {
  for (int i = 0; i < 6; ++i) {
    auto s = Try("d" + std::to_string(i), i % 2 ? "2001:db8:1:2::5" : "2001:db8:1:2::9", "");
    ASSERT_TRUE(s);
    held_.push_back(std::move(*s));
  }
  // Same /64: a seventh worker of that source is refused; another /64 is not.
  EXPECT_EQ(Refusal("other", "2001:db8:1:2::77", ""), kSessionLimit);
  EXPECT_EQ(Refusal("other", "2001:db8:1:3::1", ""), "admitted");
  held_.clear();

  engineipc::Limits one;
  one.maxSessions = 1;
  auto first = Try("single", "192.0.2.7", kClassGeneral, one);
  ASSERT_TRUE(first);
  EXPECT_EQ(Refusal("single", "192.0.2.8", kClassGeneral, one), kSessionLimit);
  // An IPv4-mapped address is the same source.
  for (int i = 0; i < 5; ++i) held_.push_back(*Try("m" + std::to_string(i), "192.0.2.7", "", {}));
  EXPECT_EQ(Refusal("m9", "::ffff:192.0.2.7", ""), kSessionLimit);

  engineipc::Limits bad;
  bad.maxSessions = 5;
  EXPECT_EQ(Refusal("x", "", "", bad), "module resource limits are outside the allowed range");
  EXPECT_EQ(host_->Rejections(), 0) << "tryAcquireClass counts nothing";
}

TEST_F(AdmissionTest, StartRateOfOneSource) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(Try("d", "192.0.2.7", "", {})) << i;
  EXPECT_EQ(Refusal("d", "192.0.2.7", ""), kStartRate);
  EXPECT_EQ(Refusal("d", "192.0.2.8", ""), "admitted");
  std::this_thread::sleep_for(milliseconds(1010));
  EXPECT_EQ(Refusal("d", "192.0.2.7", ""), "admitted") << "a new window opens after a second";
}

TEST_F(AdmissionTest, AtMost1024SourcesInTheStartWindows) {
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(Try("d", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "", {}));
  }
  EXPECT_EQ(Refusal("d", "10.9.9.9", ""), kStartRate);
  EXPECT_EQ(Refusal("d", "10.0.0.1", ""), "admitted");
}

TEST_F(AdmissionTest, AQueuedSessionGetsAFreedPlace) {
  engineipc::Limits one;
  one.maxSessions = 1;
  auto first = Queued(stop_.get_token(), "d", "192.0.2.7", kClassGeneral, one);
  ASSERT_TRUE(first);
  auto second = std::async(std::launch::async, [&] {
    return Queued(stop_.get_token(), "d", "192.0.2.8", kClassGeneral, one);
  });
  EXPECT_EQ(second.wait_for(milliseconds(200)), std::future_status::timeout);
  first->release();
  EXPECT_EQ(second.wait_for(milliseconds(500)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(host_->Rejections(), 0);
}

TEST_F(AdmissionTest, AWaitThatRunsOutIsCountedOnce) {
  for (int i = 0; i < 6; ++i) held_.push_back(*Try("d" + std::to_string(i), "192.0.2.7", "", {}));
  const auto start = std::chrono::steady_clock::now();
  auto s = Queued(stop_.get_token(), "d9", "192.0.2.7", "", {}, milliseconds(1500));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), kSessionLimit);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1500));
  EXPECT_EQ(host_->Rejections(), 1);
  EXPECT_TRUE(host_->Coverage()["limited"]);
}

TEST_F(AdmissionTest, AFreedPlaceGoesToTheSourceHoldingFewest) {
  Fill("", 7);
  held_.push_back(*Try("a", "192.0.2.7", "", {}));
  auto busy = std::async(std::launch::async, [&] { return Queued(stop_.get_token(), "x", "192.0.2.7", "", {}); });
  std::this_thread::sleep_for(milliseconds(100));
  auto idle = std::async(std::launch::async, [&] { return Queued(stop_.get_token(), "y", "192.0.2.8", "", {}); });
  std::this_thread::sleep_for(milliseconds(100));
  held_.erase(held_.begin());
  ASSERT_EQ(idle.wait_for(milliseconds(500)), std::future_status::ready);
  auto later = idle.get();
  EXPECT_TRUE(later) << "the later source, holding none, goes first";
  EXPECT_EQ(busy.wait_for(milliseconds(100)), std::future_status::timeout);
  held_.erase(held_.begin());
  ASSERT_EQ(busy.wait_for(milliseconds(500)), std::future_status::ready);
  EXPECT_TRUE(busy.get());
}

// A connected pair standing for a client connection: the service's end and the client's.
struct Connection {
  base::Fd service, client;
  Connection() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    service.reset(fds[0]);
    client.reset(fds[1]);
  }
  // The service's end reads the end of input: the session was asked to give way.
  bool InputEnded() const {
    char c;
    return ::recv(service.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
};

TEST_F(AdmissionTest, ASessionGivesWayToASourceThatHasNone) {
  engineipc::Limits two;
  two.maxSessions = 2;
  Connection first, second, other;
  const auto admit = [&](const char* source, const Connection& c, std::chrono::milliseconds wait) {
    return Queued(stop_.get_token(), "d", source, kClassGeneral, two, wait, c.service.get());
  };
  auto a1 = admit("192.0.2.7", first, seconds(1));
  ASSERT_TRUE(a1);
  std::this_thread::sleep_for(milliseconds(100));
  auto a2 = admit("192.0.2.7", second, seconds(1));
  ASSERT_TRUE(a2);
  auto b = std::async(std::launch::async, [&] { return admit("192.0.2.8", other, seconds(15)); });
  // Young sessions keep their places.
  EXPECT_EQ(b.wait_for(seconds(4)), std::future_status::timeout);
  EXPECT_FALSE(first.InputEnded());
  // Then the oldest session of the source that holds both gives way, and only that one.
  for (int i = 0; i < 100 && !first.InputEnded(); ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_TRUE(first.InputEnded());
  EXPECT_FALSE(second.InputEnded());
  EXPECT_FALSE(other.InputEnded());
  // Its place goes to the waiting source once its session has ended.
  EXPECT_EQ(b.wait_for(milliseconds(200)), std::future_status::timeout);
  a1->release();
  ASSERT_EQ(b.wait_for(milliseconds(500)), std::future_status::ready);
  EXPECT_TRUE(b.get());
  EXPECT_EQ(host_->Rejections(), 0);
}

// A source that holds many places, running and waiting, gives way at once to a source that holds
// none (its own waiters do not make it), and the freed place goes to the newcomer before that
// source's own waiters.
TEST_F(AdmissionTest, ACrowdedSourceGivesWayAtOnce) {
  engineipc::Limits one;
  one.maxSessions = 1;
  std::stop_source give_up;
  Connection running, newcomer;
  auto held = Queued(stop_.get_token(), "d", "192.0.2.7", kClassGeneral, one, seconds(1), running.service.get());
  ASSERT_TRUE(held);
  std::vector<Connection> crowd(4);
  std::vector<std::future<base::Result<AdmissionSlot>>> crowded;
  for (auto& c : crowd) {
    crowded.push_back(std::async(std::launch::async, [&] {
      return Queued(give_up.get_token(), "d", "192.0.2.7", kClassGeneral, one, seconds(20), c.service.get());
    }));
  }
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(running.InputEnded()) << "a source gave way to its own waiters";
  auto next = std::async(std::launch::async, [&] {
    return Queued(stop_.get_token(), "d", "192.0.2.8", kClassGeneral, one, seconds(20), newcomer.service.get());
  });
  // Well before the 5 s after which a session that holds two more gives way.
  for (int i = 0; i < 80 && !running.InputEnded(); ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_TRUE(running.InputEnded()) << "the crowded source's session did not give way at once";
  held->release();
  ASSERT_EQ(next.wait_for(milliseconds(500)), std::future_status::ready);
  auto place = next.get();
  EXPECT_TRUE(place) << "the freed place went to the crowded source's own waiters";
  for (auto& f : crowded) EXPECT_EQ(f.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(newcomer.InputEnded());
  give_up.request_stop();
  for (auto& f : crowded) EXPECT_EQ(f.wait_for(seconds(2)), std::future_status::ready);
}

// Sessions that a source has waiting before they reach the host (in the service's intake, while
// others fill the host's queue) make it as crowded as sessions waiting here: with many of them its
// session gives way at once to a source that holds none, where alone it keeps its place for 5 s.
TEST_F(AdmissionTest, SessionsWaitingBeforeTheHostCountTowardACrowd) {
  engineipc::Limits one;
  one.maxSessions = 1;
  for (const int64_t elsewhere : {0, 12}) {
    EngineHostOptions options;
    options.waitingElsewhere = [elsewhere](const std::string& source) -> int64_t {
      return source == "192.0.2.7" ? elsewhere : 0;
    };
    auto host = NewIsolatedEngineHost(stop_.get_token(), "/bin/true", options);
    ASSERT_TRUE(host) << host.error().Message();
    Connection running, newcomer;
    auto held = EngineHostPeer::AcquireQueued(**host, stop_.get_token(), "d", "192.0.2.7", kClassGeneral, one,
                                              seconds(1), running.service.get());
    ASSERT_TRUE(held);
    std::stop_source give_up;
    auto next = std::async(std::launch::async, [&] {
      return EngineHostPeer::AcquireQueued(**host, give_up.get_token(), "d", "192.0.2.8", kClassGeneral, one,
                                           seconds(20), newcomer.service.get());
    });
    for (int i = 0; i < 40 && !running.InputEnded(); ++i) std::this_thread::sleep_for(milliseconds(25));
    EXPECT_EQ(running.InputEnded(), elsewhere > 0) << elsewhere << " waiting before the host";
    give_up.request_stop();
    next.wait();
  }
}

// A TCP connection on loopback: the service's end and the client's.
struct TCPConnection {
  base::Fd service, client;
  TCPConnection() {
    auto listener = base::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener);
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const base::SocketAddress at = base::SocketAddress::Local(listener->get());
    EXPECT_EQ(::connect(client.get(), at.get(), at.len), 0);
    service.reset(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// A client that has gone ends its waiting session at once, uncounted, and takes no place: one
// that closed without a word (a TCP client's close sends a FIN, which raises no hang-up) or reset
// its connection. One that closed or shut down its sending side after its request has said what
// it will: it waits on and is admitted when a place frees.
TEST_F(AdmissionTest, AWaiterWhoseClientHasGoneGoesAndOneThatSpokeWaits) {
  enum class End { kClose, kHalfClose, kReset };
  const struct {
    const char* name;
    bool tcp;
    const char* request;
    End end;
    bool gone;
  } cases[] = {
      {"unix close", false, "", End::kClose, true},
      {"tcp close", true, "", End::kClose, true},
      {"tcp half-close", true, "", End::kHalfClose, true},
      {"tcp reset after a request", true, "PING\r\n", End::kReset, true},
      {"tcp close after a request", true, "PING\r\n", End::kClose, false},
      {"tcp half-close after a request", true, "PING\r\n", End::kHalfClose, false},
  };
  Fill("", 8);
  for (const auto& c : cases) {
    base::Fd service, client;
    if (c.tcp) {
      TCPConnection tcp;
      service = std::move(tcp.service);
      client = std::move(tcp.client);
    } else {
      Connection unix_pair;
      service = std::move(unix_pair.service);
      client = std::move(unix_pair.client);
    }
    ASSERT_TRUE(base::WriteAll(client.get(), c.request)) << c.name;
    auto waiting = std::async(std::launch::async, [&] {
      return Queued(stop_.get_token(), "x", "192.0.2.9", "", {}, seconds(10), service.get());
    });
    EXPECT_EQ(waiting.wait_for(milliseconds(200)), std::future_status::timeout) << c.name;
    if (c.end == End::kHalfClose) {
      ::shutdown(client.get(), SHUT_WR);
    } else {
      if (c.end == End::kReset) {
        const linger abort{1, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      client.reset();
    }
    if (c.gone) {
      ASSERT_EQ(waiting.wait_for(milliseconds(500)), std::future_status::ready) << c.name;
      auto left = waiting.get();
      ASSERT_FALSE(left) << c.name;
      EXPECT_EQ(left.error().Message(), "decoy client left before its turn") << c.name;
      continue;
    }
    EXPECT_EQ(waiting.wait_for(milliseconds(500)), std::future_status::timeout) << c.name << " stopped waiting";
    held_.pop_back();
    ASSERT_EQ(waiting.wait_for(milliseconds(500)), std::future_status::ready) << c.name;
    auto admitted = waiting.get();
    ASSERT_TRUE(admitted) << c.name << ": " << admitted.error().Message();
    held_.push_back(std::move(*admitted));
  }
  EXPECT_EQ(host_->Rejections(), 0);
  EXPECT_EQ(host_->ActiveWorkers(), 8);
}

// A place given to a waiter while it looks at its client, holding no lock, is taken at once,
// not at the next 25 ms retry: the grant wakes only that waiter, and it was not waiting then.
TEST_F(AdmissionTest, APlaceGrantedWhileTheWaiterLooksAtItsClientIsTakenAtOnce) {
  Fill("", 8);
  TCPConnection c;
  std::promise<void> granted;
  auto waiting = std::async(std::launch::async, [&] {
    return Queued(stop_.get_token(), "x", "192.0.2.9", "", {}, seconds(10), c.service.get());
  });
  EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
  pollHook = [&] {
    held_.pop_back();
    granted.set_value();
  };
  pollHookFd = c.service.get();
  granted.get_future().wait();
  ASSERT_EQ(waiting.wait_for(milliseconds(15)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(AdmissionTest, TheQueueIsBounded) {
  Fill("", 8);
  std::stop_source give_up;
  std::vector<std::future<base::Result<AdmissionSlot>>> waiters;
  const auto wait = [&](const std::string& source) {
    const std::string key = "q" + std::to_string(waiters.size());
    waiters.push_back(std::async(std::launch::async, [&, key, source] {
      return Queued(give_up.get_token(), key, source, "", {}, seconds(30));
    }));
  };
  for (int i = 0; i < 32; ++i) wait("192.0.2.1");
  std::this_thread::sleep_for(milliseconds(300));
  auto past_share = Queued(give_up.get_token(), "q", "192.0.2.1", "", {});
  EXPECT_EQ(past_share.error().Message(), kCapacity);
  EXPECT_EQ(host_->Rejections(), 1);
  for (int i = 0; i < 30; ++i) wait("192.0.2.2");
  for (int i = 0; i < 2; ++i) wait("192.0.2.3");
  std::this_thread::sleep_for(milliseconds(300));
  auto past_all = Queued(give_up.get_token(), "q", "192.0.2.4", "", {});
  EXPECT_EQ(past_all.error().Message(), kCapacity);
  EXPECT_EQ(host_->Rejections(), 2);
  // Ending the caller's context ends every wait with its error, uncounted.
  give_up.request_stop();
  for (auto& w : waiters) EXPECT_EQ(w.get().error().Message(), kCanceled);
  EXPECT_EQ(host_->Rejections(), 2);
}

TEST_F(AdmissionTest, AStoppedHostAdmitsNothing) {
  held_.push_back(*Try("d", "192.0.2.7", "", {}));
  auto selected = Reserve("chosen", {});
  ASSERT_TRUE(selected);
  stop_.request_stop();
  EXPECT_EQ(Refusal("x", "", ""), "engine host is stopped");
  EXPECT_EQ(Queued(std::stop_token(), "x", "", "", {}).error().Message(), "engine host is stopped");
  host_->Close();
  EXPECT_EQ(Reserve("y", {}).error().Message(), "selected module session limit reached");
  // Releases still work, and leave nothing counted.
  held_.clear();
  selected->release();
  EXPECT_EQ(host_->ActiveWorkers(), 0);
  EXPECT_TRUE(host_->ReleaseIdle());
}

TEST_F(AdmissionTest, SelectedDecoysShareTheModuleCount) {
  engineipc::Limits two;
  two.maxSessions = 2;
  auto plain = Try("chosen", "192.0.2.7", "", two);
  ASSERT_TRUE(plain);
  auto routed = Reserve("chosen", two);
  ASSERT_TRUE(routed);
  EXPECT_EQ(Reserve("chosen", two).error().Message(), "selected module session limit reached");
  EXPECT_EQ(host_->Rejections(), 0);
  routed->release();
  EXPECT_TRUE(Reserve("chosen", two));
}

TEST_F(AdmissionTest, SelfTestsShareTheValidationKey) {
  for (int i = 0; i < 4; ++i) held_.push_back(*Acquire("validation", "", "", {}));
  auto fifth = Acquire("validation", "", "", {});
  EXPECT_EQ(fifth.error().Message(), kSessionLimit);
  EXPECT_EQ(host_->Rejections(), 1);
}

}  // namespace
}  // namespace core
