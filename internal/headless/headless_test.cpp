#include "headless/headless.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "base/file.h"
#include "core/config/config.h"
#include "dashboard/testing.h"
#include "testpeer/testpeer.h"

// Every block that the watched thread frees is searched for the watched secret: a block that
// still holds it is a copy left behind in freed memory.
namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::thread::id> g_watched;
std::atomic<int> g_unwiped{0};
constexpr std::string_view kWatchedSecret = "correct horse battery";

void Inspect(void* p) noexcept {
  if (p == nullptr || !g_watching.load(std::memory_order_relaxed) || std::this_thread::get_id() != g_watched.load()) {
    return;
  }
  if (::memmem(p, ::malloc_usable_size(p), kWatchedSecret.data(), kWatchedSecret.size()) != nullptr) ++g_unwiped;
}

}  // namespace

// The C library's allocator serves both, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace headless {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;

std::string Read(const std::string& path) {
  auto text = base::ReadFileLimited(path, 1 << 22, "too large");
  return text ? *text : "<" + text.error().Message() + ">";
}

TEST(HeadlessOptions, LoadValidateSave) {
  testpeer::TempDir dir;
  auto none = LoadOptions(dir.Path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Port, 0);
  EXPECT_TRUE(none->Cert.empty());

  struct Case {
    Options o;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.Port = 65535}, ""},
      {{.Port = 65536}, "dashboard port must be 0–65535"},
      {{.Port = -1}, "dashboard port must be 0–65535"},
      {{.Cert = "/a.pem"}, "custom HTTPS requires both --cert and --key"},
      {{.Cert = "/a.pem", .Key = "a.key"}, "certificate paths must be absolute paths without control characters"},
      {{.Cert = "/a\x7f.pem", .Key = "/a.key"}, "certificate paths must be absolute paths without control characters"},
      {{.Cert = "/a.pem", .Key = "/a.key"}, ""},
      // Two bytes of a file name, which a stored path may hold.
      {{.Cert = "/certs/\xc2\x85.pem", .Key = "/certs/\xc2\x85.key"}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.o.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << json::Encode(c.o);
  }
  ASSERT_TRUE(SaveOptions(dir.Path(), {.Port = 8443}));
  EXPECT_EQ(Read(dir / "headless.json"), "{\n  \"port\": 8443\n}");
  EXPECT_EQ(LoadOptions(dir.Path())->Port, 8443);
  EXPECT_FALSE(SaveOptions(dir.Path(), {.Port = 70000}));
  EXPECT_EQ(LoadOptions(dir.Path())->Port, 8443);

  std::ofstream(dir / "headless.json") << "{\"port\": 1" << std::string(16384 - 11, ' ') << "}";
  EXPECT_EQ(fs::file_size(dir / "headless.json"), 16384u);
  EXPECT_TRUE(LoadOptions(dir.Path()));
  std::ofstream(dir / "headless.json") << "{\"port\": 1" << std::string(16385 - 11, ' ') << "}";
  EXPECT_EQ(LoadOptions(dir.Path()).error().Message(), "invalid headless settings");
}

TEST(HeadlessUnit, TextQuotingAndInstall) {
  testpeer::TempDir dir;
  const std::string launcher = dir / "my 100% $app/vellastone-dashboard";
  auto unit = Unit(launcher, dir / "data");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("ExecStart=\"" + dir.Path() + "/my 100%% $$app/vellastone-dashboard\" --headless-supervisor "
                       "--data \"" + dir.Path() + "/data\"\nRestart=on-failure\n"),
            std::string::npos)
      << *unit;
  EXPECT_TRUE(unit->starts_with("# Managed by Vellastone Linux setup\n[Unit]\n"));
  EXPECT_TRUE(unit->ends_with("\n[Install]\nWantedBy=default.target\n"));
  EXPECT_EQ(Unit("relative", dir / "data").error().Message(),
            "service paths must be absolute and contain no control characters");

  // systemctl stand-in: records its arguments.
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/systemctl") << "#!/bin/sh\necho \"$@\" >> " << dir.Path() << "/systemctl.log\n";
  fs::permissions(bin + "/systemctl", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  base::Fd out(::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(InstallService(launcher, dir / "data", out.get()));
  ASSERT_TRUE(InstallService(launcher, dir / "data", out.get()));  // the same text again
  EXPECT_EQ(Read(dir / "config/systemd/user/vellastone-headless.service"), *unit);
  EXPECT_EQ(Read(dir / "systemctl.log"),
            "--user daemon-reload\n--user enable --now vellastone-headless.service\n"
            "--user daemon-reload\n--user enable --now vellastone-headless.service\n");
  auto other = InstallService(launcher, dir / "other", out.get());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), dir.Path() +
                                         "/config/systemd/user/vellastone-headless.service already configures a "
                                         "different location; review and remove that registration before installing "
                                         "another");
  EXPECT_EQ(Read(dir / "config/systemd/user/vellastone-headless.service"), *unit);

  std::ofstream(bin + "/systemctl") << "#!/bin/sh\nexit 1\n";
  fs::remove(dir / "config/systemd/user/vellastone-headless.service");
  auto failed = InstallService(launcher, dir / "data", out.get());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("saved " + dir.Path() +
                                                   "/config/systemd/user/vellastone-headless.service, but systemctl "
                                                   "could not enable it: exit status 1; use a normal SSH login"))
      << failed.error().Message();
  EXPECT_FALSE(InspectStartup().userSession);
  EXPECT_EQ(InspectStartup().detail, "no systemd user session");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

// A stand-in for the dashboard program: each start appends a line to starts.log, then the program
// exits at once.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "dashboard";
    std::ofstream(exe_) << "#!/bin/sh\necho \"$@\" >> " << dir_.Path() << "/starts.log\n";
    fs::permissions(exe_, fs::perms::owner_all);
    data_ = dir_ / "data";
    fs::create_directories(data_);
  }
  size_t Starts() {
    const std::string log = Read(dir_ / "starts.log");
    return log.starts_with("<") ? 0 : static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  testpeer::TempDir dir_;
  std::string exe_, data_;
};

TEST_F(SupervisorTest, RestartsADashboardThatExitsAndHoldsItsLock) {
  std::FILE* out = std::tmpfile();
  std::jthread supervisor([&](std::stop_token stop) { EXPECT_TRUE(Supervise(stop, data_, exe_, out)); });
  EXPECT_TRUE(testpeer::WaitUntil([&] { return Starts() == 1; }, 3s));
  EXPECT_EQ(Read(dir_ / "starts.log"), "--headless --data " + data_ + "\n");
  auto second = Supervise(std::stop_token(), data_, exe_, out);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another headless supervisor is already running");
  EXPECT_TRUE(testpeer::WaitUntil([&] { return Starts() == 2; }, 8s));
  supervisor.request_stop();
  supervisor.join();
  std::fclose(out);
}

TEST_F(SupervisorTest, QuietWhileAnUpdateTransactionIsYoung) {
  fs::create_directories(data_ + "/app-updates");
  const std::string transaction = data_ + "/app-updates/transaction.json";
  std::ofstream(transaction) << "{}";
  // Written 57 s ago: the first steps keep still; the one after 60 s starts a dashboard.
  struct utimbuf times {};
  times.actime = times.modtime = ::time(nullptr) - 57;
  ASSERT_EQ(::utime(transaction.c_str(), &times), 0);
  std::FILE* out = std::tmpfile();
  const auto begun = std::chrono::steady_clock::now();
  std::jthread supervisor([&](std::stop_token stop) { EXPECT_TRUE(Supervise(stop, data_, exe_, out)); });
  EXPECT_TRUE(testpeer::WaitUntil([&] { return Starts() == 1; }, 12s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 3s);
  supervisor.request_stop();
  supervisor.join();
  std::fclose(out);
}

TEST(HeadlessClient, ServiceErrorsAndSizeLimit) {
  testpeer::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
  dashboard::testing::FakeService service(dir.Path());
  auto route = [&](const std::string& pattern, int status, std::string body) {
    service.Handle(pattern, [status, body](httpserver::Request&, httpserver::Response& res) -> boost::asio::awaitable<void> {
      res.SetStatus(status);
      res.Write(body);
      co_return;
    });
  };
  route("GET /conflict", 409, R"({"error":"x"})");
  route("GET /broken", 500, "oops");
  route("GET /empty-error", 400, R"({"error":""})");
  route("GET /big", 200, "\"" + std::string((2 << 20) - 2, 'a') + "\"");
  route("GET /bigger", 200, "\"" + std::string((2 << 20) - 1, 'a') + "\"");
  service.Handle("POST /echo", [](httpserver::Request& req, httpserver::Response& res) -> boost::asio::awaitable<void> {
    json::Value v = json::Value::object();
    v["type"] = req.Header("Content-Type");
    v["body"] = req.body;
    httpserver::WriteJson(res, 200, v);
    co_return;
  });
  service.Start();
  Client client(dir.Path());
  json::Value out;
  EXPECT_EQ(client.Call("GET", "/conflict", nullptr, &out).error().Message(), "x");
  EXPECT_EQ(client.Call("GET", "/broken", nullptr, nullptr).error().Message(), "service returned HTTP 500");
  EXPECT_EQ(client.Call("GET", "/empty-error", nullptr, nullptr).error().Message(), "service returned HTTP 400");
  EXPECT_TRUE(client.Call("GET", "/big", nullptr, &out));
  EXPECT_EQ(out.get<std::string>().size(), (2u << 20) - 2);
  EXPECT_EQ(client.Call("GET", "/bigger", nullptr, &out).error().Message(), "service response is too large");
  json::Value in = json::Value::object();
  in["a"] = 1;
  ASSERT_TRUE(client.Call("POST", "/echo", &in, &out));
  EXPECT_EQ(out["type"], "application/json");
  EXPECT_EQ(out["body"], R"({"a":1})");
  service.Stop();
  EXPECT_TRUE(client.Call("GET", "/conflict", nullptr, nullptr).error().Message().starts_with(
      "cannot reach the monitoring service: "));
}

TEST(HeadlessSources, SuggestionAndSplitting) {
  EXPECT_EQ(SuggestedSource("203.0.113.9 52000 192.168.1.5 22", "192.168.1.0/24"), "203.0.113.9");
  EXPECT_EQ(SuggestedSource("::ffff:192.168.1.7 52000 192.168.1.5 22", "192.168.1.0/24"), "192.168.1.7");
  EXPECT_EQ(SuggestedSource("127.0.0.1 52000 127.0.0.1 22", "192.168.1.0/24"), "192.168.1.0/24");
  EXPECT_EQ(SuggestedSource("fe80::1 52000 fe80::2 22", "192.168.1.0/24"), "192.168.1.0/24");
  EXPECT_EQ(SuggestedSource("203.0.113.9 52000", "192.168.1.0/24"), "192.168.1.0/24");
  EXPECT_EQ(SuggestedSource("", "10.0.0.0/8"), "10.0.0.0/8");
  EXPECT_EQ(SplitSources(" 192.168.1.7, ,192.168.1.0/24 ,192.168.1.7,"),
            (std::vector<std::string>{"192.168.1.7", "192.168.1.0/24"}));
}

// The service as the dialogue sees it: a status, the onboarding state, and every call recorded.
class FakeAPI : public API {
 public:
  base::Status Call(std::string_view method, std::string_view path, const json::Value* in, json::Value* out) override {
    calls.push_back(std::string(method) + " " + std::string(path));
    bodies.push_back(in ? *in : json::Value());
    if (path == "/api/v1/status") {
      *out = json::ToValue(status);
      return {};
    }
    if (path == "/api/v1/onboarding") {
      *out = json::Value::object();
      (*out)["state"] = onboarding;
      return {};
    }
    if (auto it = failures.find(std::string(path)); it != failures.end()) return base::Fail(it->second);
    return {};
  }
  void Forget() {
    calls.clear();
    bodies.clear();
  }
  // The calls that change something.
  std::vector<std::string> Saves() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (!c.starts_with("GET ")) out.push_back(c);
    }
    return out;
  }
  json::Value Body(const std::string& call) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == call) return bodies[i];
    }
    return json::Value();
  }

  Status status;
  std::string onboarding = "pending";
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;
  std::vector<json::Value> bodies;
};

const core::Network kHome{.name = "eth0", .address = "192.168.1.5", .cidr = "192.168.1.0/24",
                          .fingerprint = "v2:0123456789abcdef0123456789abcdef", .gateway = "192.168.1.1",
                          .verified = true};
const core::Network kOffice{.name = "eth1", .address = "10.1.0.5", .cidr = "10.1.0.0/16",
                            .fingerprint = "v2:fedcba9876543210fedcba9876543210", .gateway = "10.1.0.1",
                            .verified = true};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.status.config = core::DefaultConfig();
    api_.status.networks = {
        kHome,
        {.name = "lo", .address = "127.0.0.1", .cidr = "127.0.0.0/8", .fingerprint = "v2:x", .verified = true},
        {.name = "wan", .address = "203.0.113.4", .cidr = "203.0.113.0/24", .fingerprint = "v2:y", .verified = true},
        {.name = "eth2", .address = "192.168.9.5", .cidr = "192.168.9.0/24", .fingerprint = "", .verified = false},
        kOffice,
    };
  }
  // Runs the dialogue on the answers (one per line); the printed text is kept in out_.
  base::Result<Choices> Run(const std::string& answers, Startup startup = {.userSession = false,
                                                                           .detail = "no systemd user session"}) {
    std::FILE* in = fmemopen(const_cast<char*>(answers.data()), answers.size(), "r");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    base::Result<Choices> result = base::Fail("not run");
    {
      Terminal term(in, out);
      result = headless::Setup(api_, term, ssh_, startup, checks_);
    }
    std::fclose(out);
    std::fclose(in);
    out_.assign(buf, len);
    std::free(buf);
    return result;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + 1)) ++n;
    return n;
  }
  // The stored configuration of an earlier setup on the home network, with remote access from one
  // address and its account.
  core::Config& Onboarded() {
    core::Config& stored = api_.status.config;
    stored.onboarded = true;
    stored.bindAddress = kHome.address;
    stored.bindInterface = kHome.name;
    stored.networkFingerprint = kHome.fingerprint;
    stored.allowedNetworks = {"192.168.1.0/24"};
    stored.remoteManagement = {.port = 0, .enabled = true, .allowedSources = {"192.168.1.7"}};
    api_.status.accountExists = true;
    api_.status.accountName = "owner";
    api_.onboarding = "completed";
    return stored;
  }
  core::Config Sent(const std::string& call) const {
    core::Config cfg;
    EXPECT_TRUE(json::FromValue(api_.Body(call), cfg, false)) << call;
    return cfg;
  }

  FakeAPI api_;
  std::string ssh_ = "203.0.113.9 52000 192.168.1.5 22";
  std::vector<ExtraCheck> checks_;
  std::string out_;
};

TEST_F(SetupTest, FirstRunWithRemoteAccess) {
  const std::string answers =
      "0\n9\nx\n2\n"                  // network: three refusals, then the office network
      "\n"                            // keep the inventory current
      "maybe\n YES \n"                // port instructions: a refusal, then yes
      "\n"                            // remote access: yes
      "1023\n65536\n\n"               // port: two refusals, then the default
      "\n"                            // allowed sources: the SSH client
      "a\nowner\n"                    // login name: too short, then owner
      "short\n"                       // password of 5 bytes
      "correct horse\tbattery\n"      // a control character
      "correct horse battery\nwrong horse battery\n"  // no match
      "correct horse battery\ncorrect horse battery\n"
      "\n"                            // sharing: no
      "n\n"                           // manual module updates
      "\n"                            // start the first scan
      "\n";                           // save
  auto choices = Run(answers);
  ASSERT_TRUE(choices) << choices.error().Message() << "\n" << out_;
  EXPECT_FALSE(choices->background);
  EXPECT_TRUE(choices->portInstructions);
  EXPECT_NE(out_.find("  1. eth0  192.168.1.5  (network 192.168.1.0/24, gateway 192.168.1.1)\n"
                      "  2. eth1  10.1.0.5  (network 10.1.0.0/16, gateway 10.1.0.1)\n"
                      "Network number [1]: "),
            std::string::npos)
      << out_;
  EXPECT_EQ(Count("Choose one of the listed network numbers."), 3u);
  EXPECT_EQ(Count("Enter y or n."), 1u);
  EXPECT_EQ(Count("Choose a port from 1024 to 65535."), 2u);
  EXPECT_EQ(Count("Use a login name of 2–80 characters."), 1u);
  EXPECT_EQ(Count("Use a password of 12–72 bytes."), 1u);
  EXPECT_EQ(Count("Use a password without control characters."), 1u);
  EXPECT_EQ(Count("Passwords did not match."), 1u);
  EXPECT_EQ(Count("Remote login name [admin]: "), 2u);  // the name is not asked again after a mismatch
  EXPECT_NE(out_.find("Allowed client IPs or CIDRs (comma separated) [203.0.113.9]: "), std::string::npos);
  EXPECT_NE(out_.find("\n[8/8] Review and save\n" + [] {
    std::string rule;
    for (int i = 0; i < 48; ++i) rule += "─";
    return rule;
  }() + "\n  Network       10.1.0.5 on eth1 (10.1.0.0/16)\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("  Dashboard     https://10.1.0.5:47843\n  Login         owner\n  Allowed       203.0.113.9\n"),
            std::string::npos);
  EXPECT_NE(out_.find("  Startup       This terminal\n"), std::string::npos);
  EXPECT_EQ(out_.find("correct horse"), std::string::npos);

  EXPECT_EQ(api_.Saves(), (std::vector<std::string>{"POST /api/v1/account/setup", "POST /api/v1/onboarding/complete",
                                                    "POST /api/v1/onboarding/discovery"}));
  EXPECT_EQ(api_.Body("POST /api/v1/account/setup")["username"], "owner");
  EXPECT_EQ(api_.Body("POST /api/v1/onboarding/discovery")["action"], "scan");
  const core::Config cfg = Sent("POST /api/v1/onboarding/complete");
  EXPECT_TRUE(cfg.onboarded);
  EXPECT_EQ(cfg.bindAddress, "10.1.0.5");
  EXPECT_EQ(cfg.bindInterface, "eth1");
  EXPECT_EQ(cfg.networkFingerprint, kOffice.fingerprint);
  EXPECT_EQ(cfg.allowedNetworks, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_TRUE(cfg.remoteManagement.enabled);
  EXPECT_EQ(cfg.remoteManagement.port, 47843);
  EXPECT_EQ(cfg.remoteManagement.allowedSources, std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(cfg.updateMode, "manual");
  ASSERT_TRUE(cfg.sharing);
  EXPECT_FALSE(cfg.sharing->enabled);
  EXPECT_EQ(cfg.sharing->profile, "minimal");
  for (const auto& n : cfg.notifications) EXPECT_FALSE(n.kind == "desktop" && n.enabled);
}

TEST_F(SetupTest, RerunKeepsWhatItDoesNotAsk) {
  core::Config& stored = Onboarded();
  stored.allowedNetworks = {"192.168.1.0/24", "192.168.2.0/24"};
  const std::string answers =
      "\n"   // the stored network
      "\n"   // no port instructions (default on a re-run)
      "\n"   // remote access stays on
      "\n"   // the default port 47843, which keeps the stored 0
      "\n"   // the stored sources
      "\n"   // keep the credentials
      "\n"   // the background service
      "\n";  // save
  auto choices = Run(answers, {.userSession = true, .linger = false, .canEnable = false, .uid = 1000});
  ASSERT_TRUE(choices) << choices.error().Message() << "\n" << out_;
  EXPECT_FALSE(choices->portInstructions);
  EXPECT_TRUE(choices->background);
  EXPECT_FALSE(choices->boot);
  EXPECT_NE(out_.find("Your history, module choices and notification settings will be kept."), std::string::npos);
  EXPECT_NE(out_.find("An administrator can enable this with: sudo loginctl enable-linger 1000"), std::string::npos);
  EXPECT_NE(out_.find("Your first scan has already been handled. Existing inventory is kept."), std::string::npos);
  EXPECT_NE(out_.find("  Startup       Background service (during login)\n"), std::string::npos);
  EXPECT_NE(out_.find("  Login         owner\n"), std::string::npos);
  EXPECT_EQ(api_.Saves(), std::vector<std::string>{"PUT /api/v1/config"});
  const core::Config cfg = Sent("PUT /api/v1/config");
  EXPECT_EQ(cfg.allowedNetworks, stored.allowedNetworks);
  EXPECT_EQ(cfg.remoteManagement.port, 0);
  EXPECT_EQ(cfg.remoteManagement.allowedSources, std::vector<std::string>{"192.168.1.7"});
}

// A re-run on what an earlier release stored: a host name and a login name that new input may not
// hold now are taken as they are, the name again with a new password.
TEST_F(SetupTest, RerunTakesWhatAnEarlierReleaseStored) {
  const std::string hostname = "nas." + std::string(64, 'x') + ".local";
  for (core::Module& m : Onboarded().modules) {
    if (m.id == "ssh") m.persona["hostname"] = hostname;
  }
  api_.status.accountName = "owner\xc2\x8d";
  const std::string answers =
      "\n\n\n\n\n"  // the stored network, no port instructions, remote access, its port and sources
      "y\n"          // replace the credentials
      "\n"           // the stored login name
      "correct horse battery\ncorrect horse battery\n"
      "\n";          // save
  auto choices = Run(answers);
  ASSERT_TRUE(choices) << choices.error().Message() << "\n" << out_;
  EXPECT_EQ(Count("Use a login name of 2–80 characters."), 0u);
  EXPECT_EQ(api_.Saves(), (std::vector<std::string>{"POST /api/v1/account/configure", "PUT /api/v1/config"}));
  EXPECT_EQ(api_.Body("POST /api/v1/account/configure")["username"], "owner\xc2\x8d");
  for (const core::Module& m : Sent("PUT /api/v1/config").modules) {
    if (m.id == "ssh") {
      EXPECT_EQ(m.persona.Get("hostname"), hostname);
    }
  }
}

TEST_F(SetupTest, CancellingSavesNothing) {
  struct Case {
    std::string answers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "setup cancelled: EOF"},
      {"2\n\n\nn\n", "setup cancelled: EOF"},
      {"2\n\n\nn\n\n\n\nn\n", "setup cancelled; no configuration or account changes were saved"},
      {std::string(5000, 'x') + "\n", "input is too long"},
  };
  for (const auto& c : cases) {
    api_.Forget();
    auto choices = Run(c.answers);
    ASSERT_FALSE(choices) << c.answers;
    EXPECT_EQ(choices.error().Message(), c.error);
    EXPECT_TRUE(api_.Saves().empty());
  }
  api_.status.networks.clear();
  api_.Forget();
  auto none = Run("\nn\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "setup cancelled; no verified private network was approved");
  EXPECT_EQ(std::count(api_.calls.begin(), api_.calls.end(), "GET /api/v1/status"), 2);
}

TEST_F(SetupTest, SavingFailuresAndTheSkippedScan) {
  checks_ = {[](const core::Config&) { return base::Status(); }};
  api_.failures["/api/v1/onboarding/complete"] = "stale revision";
  const std::string local_only = "1\n\n\nn\n\n\nn\n\n";
  auto failed = Run(local_only);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "configuration was not saved: stale revision; run --setup again (a newly created account is retained)");
  api_.failures.clear();
  api_.Forget();
  auto skipped = Run(local_only);
  ASSERT_TRUE(skipped) << skipped.error().Message() << out_;
  EXPECT_NE(out_.find("  Dashboard     Local access only\n"), std::string::npos);
  EXPECT_EQ(api_.Body("POST /api/v1/onboarding/discovery")["action"], "skip");
  checks_ = {[](const core::Config&) { return base::Status(base::Fail("custom HTTPS certificate is not currently valid")); }};
  api_.Forget();
  auto refused = Run(local_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "custom HTTPS certificate is not currently valid");
  EXPECT_TRUE(api_.Saves().empty());
}

TEST(HeadlessSetup, NoCopyOfThePasswordOutlivesItsUse) {
  testpeer::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
  dashboard::testing::FakeService service(dir.Path());
  Status status;
  status.config = core::DefaultConfig();
  status.networks = {kHome};
  service.Status([status] { return json::ToValue(status); });
  std::mutex mu;
  std::string received;
  service.Handle("POST /api/v1/account/setup", [&](httpserver::Request& req, httpserver::Response& res) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      received = json::Parse(req.body)->value("password", "");
    }
    httpserver::WriteJson(res, 200, json::Value::object());
    co_return;
  });
  for (const char* path : {"POST /api/v1/onboarding/complete", "POST /api/v1/onboarding/discovery"}) {
    service.Handle(path, [](httpserver::Request&, httpserver::Response& res) -> boost::asio::awaitable<void> {
      httpserver::WriteJson(res, 200, json::Value::object());
      co_return;
    });
  }
  service.Start();

  // The answers come through a pipe into a stream buffer of the test's own, as typed lines come
  // into the terminal's.
  const std::string answers = "\n\n\n\n\n\nowner\n" + std::string(kWatchedSecret) + "\n" + std::string(kWatchedSecret) +
                              "\n\n\n\n\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  ::close(fds[1]);
  std::FILE* in = ::fdopen(fds[0], "r");
  static char buffer[4096];
  std::setvbuf(in, buffer, _IOFBF, sizeof buffer);
  char* printed = nullptr;
  size_t printed_len = 0;
  std::FILE* out = open_memstream(&printed, &printed_len);

  Client client(dir.Path());
  base::Result<Choices> choices = base::Fail("not run");
  g_watched = std::this_thread::get_id();
  g_watching = true;
  {
    Terminal term(in, out);
    choices = headless::Setup(client, term, "", {.userSession = false, .detail = "no systemd user session"}, {});
  }
  g_watching = false;
  std::fclose(out);
  const std::string shown(printed, printed_len);
  std::free(printed);
  ASSERT_TRUE(choices) << choices.error().Message() << "\n" << shown;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received, kWatchedSecret);
  }
  EXPECT_EQ(g_unwiped, 0);
  EXPECT_EQ(::memmem(buffer, sizeof buffer, kWatchedSecret.data(), kWatchedSecret.size()), nullptr);
  std::fclose(in);
}

}  // namespace
}  // namespace headless
