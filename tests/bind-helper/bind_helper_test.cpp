// The port helper as a program: started as root with its policy it becomes the approved
// account, keeps only the right to bind low ports and serves only the approved program; the
// monitoring service, run as that account, gets its decoys' ports below 1024 through it.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "binder/protocol.h"
#include "support/decoy_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  return base::ReadFileLimited(path, 256 << 20, "too large").value_or("");
}

std::string StatusField(pid_t pid, const std::string& key) {
  for (const std::string& l : base::Split(Read("/proc/" + std::to_string(pid) + "/status"), '\n')) {
    if (l.starts_with(key + ":")) return std::string(base::TrimSpace(l.substr(key.size() + 1)));
  }
  return "";
}

class BindHelper : public testsupport::DecoyTest {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "the helper is started as root";
    DecoyTest::SetUp();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    // The account reaches its data directory and the workers' folder inside the test's own.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(chown(data_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(chown((root_ + "/tmp").c_str(), uid_, gid_), 0);
    as_account_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                   "--clear-groups", "--"};
  }
  void TearDown() override {
    helper_.reset();
    DecoyTest::TearDown();
  }

  // A policy for the account and the client program at path.
  json::Value Policy(const std::vector<std::string>& addresses, const std::string& client) {
    auto real = base::RealPath(client);
    EXPECT_TRUE(real) << client;
    return {{"uid", uid_},
            {"gid", gid_},
            {"socket", data_ + "/binding.sock"},
            {"addresses", addresses},
            {"clientExecutable", real.value_or("")},
            {"clientSha256", base::Sha256Hex(Read(client))}};
  }
  std::string WritePolicy(const json::Value& policy) {
    const std::string path = root_ + "/policy.json";
    EXPECT_TRUE(base::WriteFileAtomic(path, json::Write(policy, 2)));
    return path;
  }

  base::Child SpawnHelper(std::vector<std::string> args, const std::vector<std::string>& launcher = {}) {
    args.insert(args.begin(), Bin("vellastone-bind-helper"));
    args.insert(args.begin(), launcher.begin(), launcher.end());
    base::SpawnOptions o;
    o.path = args.front();
    o.args = args;
    o.err.mode = base::SpawnOptions::Stdio::kAppendFile;
    o.err.path = root_ + "/helper.err";
    ::unlink(o.err.path.c_str());
    auto c = base::Spawn(o);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  // A start that must fail: its exit status and what it printed.
  std::pair<int, std::string> FailedStart(std::vector<std::string> args, const std::vector<std::string>& launcher = {}) {
    base::Child c = SpawnHelper(std::move(args), launcher);
    auto st = c.WaitFor(10s);
    EXPECT_TRUE(st && *st) << "the helper kept running";
    return {st && *st ? (*st)->code : -1, Read(root_ + "/helper.err")};
  }
  // Starts the helper and waits until its filter is in force, which comes right before it
  // serves.
  void StartHelper(const json::Value& policy) {
    helper_.emplace(SpawnHelper({"--policy", WritePolicy(policy)}));
    for (int i = 0; i < 200 && StatusField(helper_->Pid(), "Seccomp") != "2"; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(StatusField(helper_->Pid(), "Seccomp"), "2") << Read(root_ + "/helper.err");
  }

  // vs-bind-client with args, as the account unless told otherwise; its one line.
  std::string Client(const std::vector<std::string>& args, bool as_account = true,
                     const std::string& exe = VS_BIND_CLIENT) {
    std::vector<std::string> cmd = as_account ? as_account_ : std::vector<std::string>{};
    cmd.push_back(exe);
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = base::RunCommand(cmd, 20s, 1 << 16);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::string(base::TrimSpace(r->out)) : "";
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<std::string> as_account_;
  std::optional<base::Child> helper_;
};

constexpr char kIdentity[] =
    "identity: Port helper is running, but could not verify the monitoring service. Reopen the latest Vellastone "
    "from Applications and repair port access";

TEST_F(BindHelper, StartsOnlyAsRootWithACompletePolicy) {
  const json::Value policy = Policy({"127.0.0.1:80"}, VS_BIND_CLIENT);
  const std::string path = WritePolicy(policy);
  EXPECT_EQ(FailedStart({"--policy", path}, as_account_),
            std::make_pair(1, std::string("binding helper requires administrator installation\n")));
  EXPECT_EQ(FailedStart({"--policy", root_ + "/none.json"}),
            std::make_pair(1, "open " + root_ + "/none.json: no such file or directory\n"));
  EXPECT_EQ(FailedStart({"-managed"}), std::make_pair(1, std::string("Apple-managed services are macOS only\n")));
  auto [bad_flag, usage] = FailedStart({"--polcy", path});
  EXPECT_EQ(bad_flag, 2);
  EXPECT_NE(usage.find("Administrator-owned binding policy"), std::string::npos) << usage;

  // The client identity and the group are checked once the socket exists: a leftover socket
  // of an earlier run is replaced, and the new one is gone again after the refusal.
  struct Case {
    const char* member;
    json::Value value;
    std::string want;
  } cases[] = {
      {"clientSha256", std::string(63, 'a'), "reapprove standard ports to install client identity policy\n"},
      {"clientExecutable", "", "reapprove standard ports to install client identity policy\n"},
      {"gid", 0, "reapprove standard ports to install a non-root group policy\n"},
      {"gid", 4294967295u, "reapprove standard ports to install a non-root group policy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    {
      base::Fd leftover(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/binding.sock", data_.c_str());
      ASSERT_EQ(::bind(leftover.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    json::Value p = policy;
    p[c.member] = c.value;
    EXPECT_EQ(FailedStart({"--policy", WritePolicy(p)}), std::make_pair(1, c.want));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ + "/binding.sock")));
  }
}

TEST_F(BindHelper, ServesTheApprovedProgramAloneAsTheApprovedAccount) {
  StartHelper(Policy({"127.0.0.1:80", "udp 127.0.0.1:53"}, VS_BIND_CLIENT));
  const pid_t pid = helper_->Pid();
  struct stat st {};
  ASSERT_EQ(lstat((data_ + "/binding.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid_);
  const std::string uid = std::to_string(uid_), gid = std::to_string(gid_);
  EXPECT_EQ(StatusField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusField(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(StatusField(pid, "Groups"), "");
  EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(pid, "Seccomp"), "2");
  // Not dumpable: the system hands its /proc entries to root.
  struct stat proc {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, 0u);
  auto caps = base::RunCommand({"/usr/sbin/getpcaps", std::to_string(pid)}, 10s, 4096);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->out, std::to_string(pid) + ": cap_net_bind_service=ep\n");

  EXPECT_EQ(Client({"check", data_}), "ready");
  // The account cannot bind port 80 itself; the helper's socket arrives instead.
  EXPECT_EQ(Client({"tcp", "127.0.0.1:80", data_}), "ok 127.0.0.1:80 listening");
  EXPECT_EQ(Client({"udp", "127.0.0.1:53", data_}), "ok 127.0.0.1:53 bound");
  EXPECT_EQ(Client({"tcp", "127.0.0.1:81", data_}),
            "error: listen tcp 127.0.0.1:81: bind: permission denied; port helper: port not approved; update standard "
            "port access for the current network");

  // Another account (root included), and the same program from another file.
  EXPECT_EQ(Client({"check", data_}, false), kIdentity);
  const std::string copy = root_ + "/vs-bind-client";
  fs::copy_file(VS_BIND_CLIENT, copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  EXPECT_EQ(Client({"check", data_}, true, copy), kIdentity);
  EXPECT_EQ(Client({"tcp", "127.0.0.1:80", data_}, true, copy),
            "error: listen tcp 127.0.0.1:80: bind: permission denied; port helper: Port helper is running, but could "
            "not verify the monitoring service. Reopen the latest Vellastone from Applications and repair port access");

  // The helper keeps nothing it passed on: its own listener is its one socket, once it has seen the
  // last caller close (it waits for that after its reply).
  std::vector<std::string> sockets;
  for (int i = 0; i < 100; ++i) {
    sockets.clear();
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      if (const std::string target = fs::read_symlink(e.path()); target.starts_with("socket:")) sockets.push_back(target);
    }
    if (sockets.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sockets.size(), 1u) << json::Value(sockets);
}

// Malformed, overlong, unfinished and silent requests are answered or dropped in their time,
// and the helper goes on serving.
TEST_F(BindHelper, BadRequestsLeaveTheHelperServing) {
  StartHelper(Policy({"127.0.0.1:80"}, VS_BIND_CLIENT));
  auto raw = [&](const std::vector<std::string>& args) {
    std::vector<std::string> a = {"raw", data_};
    a.insert(a.end(), args.begin(), args.end());
    const std::vector<std::string> parts = base::Split(Client(a), '|');
    EXPECT_EQ(parts.size(), 3u);
    return parts.size() == 3 ? std::make_pair(parts[0] + "|" + parts[1], std::stoll(parts[2])) : std::make_pair(std::string(), 0ll);
  };
  EXPECT_EQ(raw({"check\r\n"}).first, "error:policy-denied|0");
  EXPECT_EQ(raw({"127.0.0.1:80 \n"}).first, "error:policy-denied|0");
  EXPECT_EQ(raw({std::string(300, 'x') + "\n"}).first, "|0");
  EXPECT_EQ(raw({"check", "half"}).first, "|0");
  const auto [silent, ms] = raw({""});
  EXPECT_EQ(silent, "|0");
  EXPECT_GE(ms, 2900);
  EXPECT_LT(ms, 8000);
  EXPECT_EQ(raw({"check\n"}).first, "ready|0");
  EXPECT_EQ(raw({"127.0.0.1:80\n"}).first, "ok|1");
  EXPECT_EQ(Client({"check", data_}), "ready");
}

// The bindings the dashboard approves for a configuration: every enabled decoy's endpoints
// below 1024 on the bind address, "udp " in front for UDP, each once, sorted.
std::vector<std::string> Bindings(const json::Value& cfg) {
  std::set<std::string> out;
  const std::string address = cfg["bindAddress"];
  for (const auto& m : cfg["modules"]) {
    if (!m["enabled"].get<bool>()) continue;
    for (const auto& e : m["endpoints"]) {
      const int64_t port = e["port"];
      if (port < 1 || port > 1023) continue;
      out.insert((e["transport"] == "udp" ? "udp " : "") + address + ":" + std::to_string(port));
    }
  }
  return {out.begin(), out.end()};
}

// The service as the account with every built-in decoy on its catalog port: those below 1024
// wait for the helper, and run once it is there.
TEST_F(BindHelper, TheUnprivilegedServiceRunsEveryDecoyOnItsCatalogPort) {
  if (std::filesystem::file_size(Bin("vellastone-pot")) >= binder::kMaxExecutable) {
    GTEST_SKIP() << "the service program is larger than the helper approves (a sanitizer build)";
  }
  launcher_ = as_account_;
  Start();
  json::Value cfg = Curl("GET", "/api/v1/config").Json();
  cfg["onboarded"] = true;
  for (auto& m : cfg["modules"]) m["enabled"] = true;
  ASSERT_EQ(Curl("PUT", "/api/v1/config", json::Write(cfg)).status, 200);
  cfg = Curl("GET", "/api/v1/config").Json();
  ASSERT_EQ(cfg["modules"].size(), 29u);
  auto waiting = [&] {
    std::map<std::string, std::string> out;
    const json::Value now = Curl("GET", "/api/v1/config").Json();
    for (const auto& m : now["modules"]) {
      if (m["status"] != "running") out[m["id"]] = m["status"].get<std::string>() + ": " + m["detail"].get<std::string>();
    }
    return out;
  };
  const auto before = waiting();
  std::vector<std::string> ids;
  for (const auto& [id, status] : before) {
    ids.push_back(id);
    EXPECT_NE(status.find("bind: permission denied; port helper: dial unix " + data_ + "/binding.sock"),
              std::string::npos)
        << id << ": " << status;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"afp", "dvr", "ftp", "ntp", "router", "rtsp", "smb", "smtp", "snmp", "ssh",
                                           "telnet"}));
  const Reply absent = Curl("GET", "/api/v1/binding/status");
  EXPECT_EQ(absent.status, 409);
  EXPECT_EQ(absent.Json()["error"], "Port helper is not running. Repair standard port access");

  StartHelper(Policy(Bindings(cfg), Bin("vellastone-pot")));
  const Reply ready = Curl("GET", "/api/v1/binding/status");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.Json(), json::Value({{"ready", true}}));
  ASSERT_EQ(Curl("POST", "/api/v1/binding/retry").status, 200);
  EXPECT_EQ(waiting(), (std::map<std::string, std::string>{}));

  // The web interface on port 80, from a socket the account could not have bound.
  auto page = base::RunCommand({"curl", "-s", "-m", "10", "http://127.0.0.1:80/"}, 15s, 1 << 20);
  ASSERT_TRUE(page);
  EXPECT_NE(page->out.find("<title>"), std::string::npos) << page->out.substr(0, 300);
  // And a UDP decoy on its port.
  auto snmp = base::RunCommand(
      {"snmpget", "-v2c", "-c", "public", "-t", "3", "-r", "0", "-On", "127.0.0.1:161", "1.3.6.1.2.1.1.5.0"}, 15s, 1 << 16);
  ASSERT_TRUE(snmp);
  EXPECT_TRUE(snmp->out.starts_with(".1.3.6.1.2.1.1.5.0 = STRING: ")) << snmp->out;
}

}  // namespace
