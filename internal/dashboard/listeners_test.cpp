#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/file.h"
#include "base/net.h"
#include "base/process.h"
#include "core/config/config.h"
#include "dashboard/dashboard.h"
#include "dashboard/testing.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

const core::Network kHome{.name = "vs-d0", .address = "192.0.2.10", .cidr = "192.0.2.0/24", .fingerprint = "v2:home",
                          .gateway = "192.0.2.1", .gatewayMac = "02:00:00:00:00:01", .verified = true};

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Status([this] {
      std::lock_guard lock(mu_);
      json::Value v = json::Value::object();
      v["config"] = json::ToValue(cfg_);
      v["accountRevision"] = revision_;
      return v;
    });
    cfg_ = testing::RemoteConfig("vs-d0", {"192.0.2.10"});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    listeners_.reset();
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    service_.Stop();
  }

  base::Status Open(int port, const std::vector<std::string>& ips = {"127.0.0.1", "::1", "192.0.2.10"},
                    bool preview = false) {
    server_ = New(dir_.Path(), EmbeddedAssets(), preview);
    server_->networks = [] { return std::vector<core::Network>{kHome}; };
    auto pair = core::CertificateWithName(dir_.Path(), "dashboard", "", {"localhost"}, ips);
    if (!pair) return std::unexpected(pair.error());
    auto l = NewListeners(*server_, port, *pair, io_.get_executor());
    if (!l) return std::unexpected(l.error());
    listeners_ = std::move(*l);
    return {};
  }
  core::Config Config() {
    std::lock_guard lock(mu_);
    return cfg_;
  }

  testing::TempDir dir_;
  testing::FakeService service_{dir_.Path()};
  std::mutex mu_;
  core::Config cfg_;
  std::string revision_ = "rev-1";
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listeners> listeners_;
};

TEST_F(ListenersTest, LoopbackPorts) {
  EXPECT_EQ(Open(-1).error().Message(), "invalid dashboard port");
  EXPECT_EQ(Open(70000).error().Message(), "invalid dashboard port");

  const std::vector<int64_t> reserved = ReservedPorts(core::Config{});
  EXPECT_NE(std::find(reserved.begin(), reserved.end(), 47843), reserved.end());
  for (const auto& m : core::DefaultConfig().modules) {
    for (const auto& ep : m.endpoints) EXPECT_NE(std::find(reserved.begin(), reserved.end(), ep.port), reserved.end());
  }
  EXPECT_EQ(Open(47843).error().Message(), "port 47843 is reserved for a decoy or remote HTTPS; use automatic selection");
  const int64_t decoy = core::DefaultConfig().modules.front().endpoints.front().port;
  EXPECT_EQ(Open(static_cast<int>(decoy)).error().Message(),
            fmt::format("port {} is reserved for a decoy or remote HTTPS; use automatic selection", decoy));

  ASSERT_TRUE(Open(0));
  const int port = listeners_->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(std::find(reserved.begin(), reserved.end(), port), reserved.end());
  EXPECT_EQ(json::Encode(server_->Access()),
            fmt::format(R"({{"mode":"local","localUrl":"http://localhost:{}"}})", port));
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto r = base::RunCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                               fmt::format("http://{}:{}/api/health", host, port)},
                              10s, 4096);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "200") << host;
  }
  listeners_->Close();

  // A requested port whose IPv6 twin is taken fails with that error.
  auto taken = base::Listen(fmt::format("[::1]:{}", port));
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(Open(port).error().Message(), fmt::format("listen tcp [::1]:{}: bind: address already in use", port));
}

TEST_F(ListenersTest, AccessModes) {
  service_.Start();
  ASSERT_TRUE(Open(0, {"127.0.0.1"}));
  const std::string local = "http://localhost:" + std::to_string(listeners_->Port());
  struct Case {
    const char* name;
    void (*edit)(core::Config&);
    AccessInfo want;
  } cases[] = {
      {"disabled", [](core::Config& c) { c.remoteManagement.enabled = false; }, {"local", local, "", ""}},
      {"not the approved network", [](core::Config& c) { c.networkFingerprint = "v2:elsewhere"; },
       {"blocked", local, "", "Remote access is waiting for the approved network."}},
      {"certificate without the address", [](core::Config&) {},
       {"error", local, "",
        "Remote dashboard could not listen on 192.0.2.10:47843: HTTPS certificate does not cover this address; reopen "
        "the application to refresh a generated certificate, or supply a matching custom certificate"}},
  };
  for (const auto& c : cases) {
    core::Config cfg = Config();
    c.edit(cfg);
    listeners_->Refresh(cfg);
    EXPECT_EQ(server_->Access(), c.want) << c.name << ": " << json::Encode(server_->Access());
  }
  service_.Stop();
  listeners_->Refresh(Config());
  EXPECT_EQ(server_->Access(), (AccessInfo{"blocked", local, "", "Remote access is waiting for the monitoring service."}));
}

TEST_F(ListenersTest, PreviewNeverListensRemotely) {
  service_.Start();
  ASSERT_TRUE(Open(0, {"192.0.2.10"}, /*preview=*/true));
  listeners_->Refresh(Config());
  EXPECT_EQ(server_->Access().mode, "preview");
  EXPECT_EQ(server_->Access().detail, "The development preview only accepts local connections.");
}

// The test thread moves into a network namespace of its own holding the management address;
// sockets made on this thread, and the programs it starts, live there.
class RemoteListenerTest : public ListenersTest {
 protected:
  void SetUp() override {
    ListenersTest::SetUp();
    original_ = base::Fd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(original_.Valid());
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    for (const char* cmd : {"ip link set lo up", "ip link add vs-d0 type veth peer name vs-d0-peer",
                            "ip addr add 192.0.2.10/24 dev vs-d0", "ip link set vs-d0 up", "ip link set vs-d0-peer up"}) {
      auto r = base::RunCommand({"sh", "-c", cmd}, 10s, 4096);
      ASSERT_TRUE(r && r->status.Success()) << cmd;
    }
  }
  void TearDown() override {
    ListenersTest::TearDown();
    if (original_.Valid()) {
      EXPECT_EQ(::setns(original_.get(), CLONE_NEWNET), 0);
    }
  }

  std::string Curl(const std::string& path) {
    auto r = base::RunCommand({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                               "https://192.0.2.10:47843" + path},
                              10s, 4096);
    return r ? r->out : "";
  }
  // A plain TCP connection to the remote port, which the server keeps waiting for a handshake.
  static base::Fd Connect() {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = base::SocketAddress::Parse("192.0.2.10:47843");
    if (::connect(fd.get(), addr->get(), addr->len) != 0) return base::Fd();
    return fd;
  }
  // True when the server closes the connection within the time.
  static bool Closed(const base::Fd& fd, std::chrono::milliseconds wait) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::read(fd.get(), &c, 1) <= 0;
  }

  base::Fd original_;
};

TEST_F(RemoteListenerTest, FollowsTheConfiguration) {
  service_.Start();
  ASSERT_TRUE(Open(0));
  listeners_->Refresh(Config());
  EXPECT_EQ(json::Encode(server_->Access()),
            fmt::format(R"({{"mode":"remote","localUrl":"http://localhost:{}","remoteUrl":"https://192.0.2.10:47843"}})",
                        listeners_->Port()));
  EXPECT_EQ(Curl("/api/session"), "200");
  // Only TLS 1.2 and later.
  auto handshake = [](const char* version) {
    auto r = base::RunCommand({"sh", "-c",
                               std::string("openssl s_client -connect 192.0.2.10:47843 -cipher DEFAULT@SECLEVEL=0 ") +
                                   version + " </dev/null 2>&1"},
                              10s, 1 << 16);
    return r ? r->out : "";
  };
  const std::string modern = handshake("-tls1_2"), old = handshake("-tls1_1");
  EXPECT_NE(modern.find("Protocol  : TLSv1.2"), std::string::npos) << modern;
  EXPECT_EQ(modern.find("Cipher is (NONE)"), std::string::npos) << modern;
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;

  // The same configuration, paused or with unfamiliar networks allowed, keeps the listener.
  base::Fd kept = Connect();
  ASSERT_TRUE(kept.Valid());
  core::Config paused = Config();
  paused.monitoringPaused = true;
  paused.allowUnfamiliarNetworks = true;
  listeners_->Refresh(paused);
  EXPECT_FALSE(Closed(kept, 300ms));

  // A new account revision closes the listener with its connections and opens it again.
  {
    std::lock_guard lock(mu_);
    revision_ = "rev-2";
  }
  listeners_->Refresh(Config());
  EXPECT_TRUE(Closed(kept, 1s));
  EXPECT_EQ(server_->Access().mode, "remote");
  EXPECT_EQ(Curl("/api/session"), "200");

  // Another approved network takes the address away.
  base::Fd dropped = Connect();
  ASSERT_TRUE(dropped.Valid());
  core::Config moved = Config();
  moved.networkFingerprint = "v2:elsewhere";
  listeners_->Refresh(moved);
  EXPECT_TRUE(Closed(dropped, 1s));
  EXPECT_EQ(server_->Access().mode, "blocked");
  EXPECT_FALSE(Connect().Valid());

  // A port taken by another program leaves the record in error.
  auto squatter = base::Listen("192.0.2.10:47843");
  ASSERT_TRUE(squatter);
  listeners_->Refresh(Config());
  EXPECT_EQ(server_->Access().mode, "error");
  EXPECT_EQ(server_->Access().detail,
            "Remote dashboard could not listen on 192.0.2.10:47843: listen tcp 192.0.2.10:47843: bind: address already in use");
}

}  // namespace
}  // namespace dashboard
