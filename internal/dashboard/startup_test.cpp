#include "dashboard/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "binder/policy.h"
#include "dashboard/testing.h"
#include "testpeer/testpeer.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

std::string Read(const std::string& path) {
  auto text = base::ReadFileLimited(path, 1 << 20, "too large");
  return text ? *text : "<" + text.error().Message() + ">";
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.homeDir = dir_.Path();
    reg_.configDir = dir_ / "config";
    reg_.dataDir = dir_ / "data";
    reg_.executable = dir_ / "bin/vellastone-pot";
    reg_.systemEntry = dir_ / "xdg/vellastone-pot.desktop";
    Write(reg_.executable, "#!/bin/sh\n", fs::perms::owner_all);
  }
  testpeer::TempDir dir_;
  StartupRegistration reg_;
};

TEST_F(StartupTest, StateReadsTheEntryThenTheLegacyThenTheSystemOne) {
  const std::string first =
      "Starts after you sign in, without opening the dashboard. Monitoring pauses during sleep. Stopping monitoring "
      "stays in effect until you start it again.";
  StartupState s = reg_.State();
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.supported);
  EXPECT_EQ(s.detail, first);
  EXPECT_EQ(base::json::Encode(s), R"({"supported":true,"enabled":false,"detail":")" + first + R"("})");

  Write(reg_.systemEntry, "[Desktop Entry]\nExec=x\n");
  EXPECT_TRUE(reg_.State().enabled);
  Write(reg_.Legacy(), "[Desktop Entry]\nHidden=true\n");
  EXPECT_FALSE(reg_.State().enabled);  // the legacy entry masks the system one
  Write(reg_.Entry(), "");
  EXPECT_FALSE(reg_.State().enabled);
  fs::remove(reg_.Entry());
  fs::create_directory(reg_.Entry());  // exists but cannot be read
  s = reg_.State();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.detail, "Startup registration could not be read. Check this account’s application permissions.");
}

TEST_F(StartupTest, SwitchingWritesTheEntryAndDropsTheLegacyOne) {
  reg_.dataDir = dir_ / "my \"data\" $HOME 100% `x` \\";
  Write(reg_.Legacy(), "[Desktop Entry]\nExec=old\n");
  ASSERT_TRUE(reg_.Set(true));
  EXPECT_FALSE(base::Exists(reg_.Legacy()));
  const std::string head =
      "[Desktop Entry]\nType=Application\nName=Vellastone background monitoring\nTerminal=false\nNoDisplay=true\n";
  EXPECT_EQ(Read(reg_.Entry()), head + "Exec=\"" + reg_.executable + "\" --data \"" + dir_.Path() +
                                    R"(/my \\"data\\" \\$HOME 100%% \\`x\\` \\\\")" + "\n");
  EXPECT_TRUE(reg_.State().enabled);
  ASSERT_TRUE(reg_.Set(false));
  EXPECT_EQ(Read(reg_.Entry()), head + "Hidden=true\n");
  EXPECT_FALSE(reg_.State().enabled);
  for (const auto& e : fs::directory_iterator(fs::path(reg_.Entry()).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vellastone-startup-")) << e.path();
  }
}

TEST_F(StartupTest, SwitchingRefusals) {
  struct Case {
    std::string name;
    std::function<void(StartupRegistration&)> change;
    bool on;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"uninstalling", [&](StartupRegistration&) { Write(dir_ / "data/uninstall.pending", ""); }, false,
       "Vellastone is being uninstalled"},
      {"no home", [](StartupRegistration& r) { r.homeDir = ""; }, false, "The account’s startup folder is unavailable"},
      {"relative config", [](StartupRegistration& r) { r.configDir = "config"; }, true,
       "The account’s startup folder is unavailable"},
      {"newline in data", [](StartupRegistration& r) { r.dataDir += "\nx"; }, true,
       "Application location cannot be registered for startup"},
      {"translocated", [](StartupRegistration& r) { r.executable = "/private/AppTranslocation/x/vellastone-pot"; }, true,
       "Move Vellastone to Applications, reopen it, then enable automatic startup"},
      {"not executable",
       [&](StartupRegistration& r) {
         r.executable = dir_ / "plain";
         Write(r.executable, "x");
       },
       true, "Install Vellastone in a permanent location before enabling startup"},
      {"missing", [&](StartupRegistration& r) { r.executable = dir_ / "none"; }, true,
       "Install Vellastone in a permanent location before enabling startup"},
  };
  for (const auto& c : cases) {
    StartupRegistration r = reg_;
    c.change(r);
    auto st = r.Set(c.on);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(base::Exists(r.Entry())) << c.name;
    fs::remove(dir_ / "data/uninstall.pending");
  }
}

TEST_F(StartupTest, LegacyEntryMovesOnlyForAnInstalledDashboard) {
  Write(reg_.Legacy(), "[Desktop Entry]\nExec=old\n");
  MigrateLegacyStartup(reg_, dir_ / "bin/vellastone-dashboard", {});
  EXPECT_FALSE(base::Exists(reg_.Entry()));
  MigrateLegacyStartup(reg_, dir_ / "Applications/Vellastone.app/Contents/MacOS/vellastone-dashboard", {});
  EXPECT_TRUE(reg_.State().enabled);
  EXPECT_NE(Read(reg_.Entry()).find("Exec=\"" + reg_.executable + "\""), std::string::npos);
  EXPECT_FALSE(base::Exists(reg_.Legacy()));
}

// A configuration on the address with decoys of the given endpoints.
core::Config WithDecoys(const std::string& address, const std::vector<std::vector<core::Endpoint>>& decoys) {
  core::Config cfg;
  cfg.onboarded = true;
  cfg.bindAddress = address;
  for (size_t i = 0; i < decoys.size(); ++i) {
    core::Module m;
    m.id = "decoy-" + std::to_string(i);
    m.enabled = true;
    m.endpoints = decoys[i];
    cfg.modules.push_back(m);
  }
  return cfg;
}

class PortSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_ / "it's bin";
    Write(bin_ + "/vellastone-pot", "service program", fs::perms::owner_all);
    Write(bin_ + "/vellastone-dashboard", "dashboard", fs::perms::owner_all);
  }
  base::Result<PortSetup> Build(const core::Config& cfg, int64_t uid = 1000) {
    return BindingInstructions(dir_ / "data", bin_ + "/vellastone-dashboard", uid, "linux", cfg);
  }
  testpeer::TempDir dir_;
  std::string bin_;
};

TEST_F(PortSetupTest, BindingsOfTheEnabledDecoys) {
  core::Config cfg = WithDecoys("192.168.1.5", {{{"tcp", 22}, {"tcp", 2222}, {"udp", 53}},
                                                {{"tcp", 22}, {"tcp", 53}, {"tcp", 1023}, {"tcp", 1024}, {"tcp", 0}},
                                                {{"tcp", 80}}});
  cfg.modules[2].excluded = true;
  auto setup = Build(cfg);
  ASSERT_TRUE(setup) << setup.error().Message();
  EXPECT_EQ(setup->ports, (std::vector<std::string>{"192.168.1.5:1023", "192.168.1.5:22", "192.168.1.5:53",
                                                     "udp 192.168.1.5:53"}));
  EXPECT_EQ(StandardPortBindings(WithDecoys("fd00::5", {{{"udp", 53}}})), std::vector<std::string>{"udp [fd00::5]:53"});
  EXPECT_EQ(base::json::Encode(setup->native), R"({"available":false,"state":""})");
}

TEST_F(PortSetupTest, Refusals) {
  const std::string home = "Choose and save your home network before configuring standard ports";
  const std::string limits = "Port setup needs a regular user and at most 64 bindings";
  std::vector<std::vector<core::Endpoint>> many(1);
  for (int p = 1; p <= 65; ++p) many[0].push_back({"tcp", p});
  core::Config approved = WithDecoys("192.168.1.5", {{{"tcp", 22}}});
  approved.onboarded = false;
  approved.bindInterface = "eth0";
  approved.networkFingerprint = "v2:abc";
  core::Config unapproved = approved;
  approved.allowedNetworks = {"192.168.1.0/24"};
  std::vector<std::vector<core::Endpoint>> sixty_four = many;
  sixty_four[0].pop_back();
  struct Case {
    std::string name;
    core::Config cfg;
    int64_t uid;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"empty configuration", core::Config{}, 1000, home},
      {"unspecified", WithDecoys("0.0.0.0", {{{"tcp", 22}}}), 1000, home},
      {"host name", WithDecoys("home.example", {{{"tcp", 22}}}), 1000, home},
      {"approved network", approved, 1000, ""},
      {"outside the allowed networks", unapproved, 1000, home},
      {"no low ports", WithDecoys("192.168.1.5", {{{"tcp", 2222}}}), 1000, "No enabled decoys require ports below 1024"},
      {"root", WithDecoys("192.168.1.5", {{{"tcp", 22}}}), 0, limits},
      {"64 bindings", WithDecoys("192.168.1.5", sixty_four), 1000, ""},
      {"65 bindings", WithDecoys("192.168.1.5", many), 1000, limits},
  };
  for (const auto& c : cases) {
    auto setup = Build(c.cfg, c.uid);
    if (c.error.empty()) {
      EXPECT_TRUE(setup) << c.name << ": " << setup.error().Message();
    } else {
      ASSERT_FALSE(setup) << c.name;
      EXPECT_EQ(setup.error().Message(), c.error) << c.name;
    }
  }
  fs::remove(bin_ + "/vellastone-pot");
  auto setup = Build(WithDecoys("192.168.1.5", {{{"tcp", 22}}}));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().Message(), "Open the packaged Vellastone app to authorize standard ports");
  EXPECT_EQ(AuthorizePorts(dir_ / "data", false).error().Message(), "Automatic administrator setup is available on macOS");
}

// The printed commands, run by a POSIX shell as root in a mount namespace of their own (a sudo
// that runs its arguments, /usr/local on a private tmpfs), install the helper and a policy that
// the helper reads and accepts: it starts serving its socket.
TEST_F(PortSetupTest, PrintedCommandsInstallAPolicyTheHelperAccepts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install and start the helper";
  const std::string bin_dir = std::getenv("VS_BIN_DIR");
  fs::copy_file(bin_dir + "/vellastone-bind-helper", bin_ + "/vellastone-bind-helper");
  const std::string data = dir_ / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  // The policy names the real group of the dashboard: build it as the unprivileged group.
  const std::string script = dir_ / "commands.sh";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0) ::_exit(3);
    auto setup = Build(WithDecoys("127.0.0.1", {{{"tcp", 22}, {"udp", 53}}}), 65534);
    if (!setup) ::_exit(4);
    std::ofstream(script) << setup->commands << "\n";
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string commands = Read(script);
  EXPECT_NE(commands.find("sudo install -o root -m 755 '" + dir_.Path() + "/it'\\''s bin/vellastone-bind-helper'"),
            std::string::npos)
      << commands;

  Write(dir_ / "stub/sudo", "#!/bin/sh\nexec \"$@\"\n", fs::perms::owner_all);
  const std::string check = dir_ / "installed.txt";
  const std::string runner =
      "set -e\nmount -t tmpfs tmpfs /usr/local\nexport PATH=" + dir_.Path() + "/stub:$PATH\n" +
      // Every line but the last installs; the last starts the helper, stopped once its socket exists.
      "head -n -1 " + base::ShellQuote(script) + " > " + base::ShellQuote(dir_ / "install.sh") + "\n" +
      "sh " + base::ShellQuote(dir_ / "install.sh") + "\n" +
      "stat -c '%U %a' /usr/local/libexec/vellastone/policy.json /usr/local/libexec/vellastone/helper > " +
      base::ShellQuote(check) + "\n" +
      "cmp /usr/local/libexec/vellastone/helper " + base::ShellQuote(bin_ + "/vellastone-bind-helper") + "\n" +
      "line=$(tail -n 1 " + base::ShellQuote(script) + ")\n" +
      "(eval \"exec $line\") 2> " + base::ShellQuote(dir_ / "helper.err") + " &\n" +
      "for i in $(seq 100); do [ -S " + base::ShellQuote(data + "/binding.sock") + " ] && break; sleep 0.1; done\n" +
      "kill $! || true\n[ -S " + base::ShellQuote(data + "/binding.sock") + " ]\n";
  auto run = base::RunCommand({"unshare", "--mount", "--propagation", "private", "sh", "-c", runner}, 30s, 1 << 16,
                              std::nullopt, true);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->status.Success()) << run->out << Read(dir_ / "helper.err");
  EXPECT_EQ(Read(check), "root 600\nroot 755\n");
  EXPECT_FALSE(base::Exists("/usr/local/libexec/vellastone"));
}

}  // namespace
}  // namespace dashboard
