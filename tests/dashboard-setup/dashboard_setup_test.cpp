// vellastone-dashboard --setup in a terminal, driven through tmux as a new user would, as an
// unprivileged account: a stand-in service on the socket, and stand-ins for systemctl and
// loginctl on the search path. The "enable --now" of the systemctl stand-in starts what the
// unit's ExecStart names, so the run ends with the supervisor keeping a headless dashboard alive.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/config/config.h"
#include "core/network/network.h"
#include "desktop/endpoint.h"
#include "testpeer/testpeer.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr int kUser = 65534;

std::string Bin(const std::string& name) { return std::string(std::getenv("VS_BIN_DIR")) + "/" + name; }

std::string Read(const std::string& path) {
  auto text = base::ReadFileLimited(path, 1 << 20, "too large");
  return text ? *text : "";
}

// What a first start without a terminal prints: the refusal and the command to run instead.
std::string NoTerminalRefusal(const std::string& data) {
  return "Connecting to the monitoring service…\nfirst-run setup is required: setup needs an interactive terminal "
         "(over SSH, use ssh -t); passwords are never accepted in command arguments or piped input; connect with "
         "ssh -t and run '" + Bin("vellastone-dashboard") + "' --data '" + data + "'\n";
}

// The HTTP status of the service's status route on the data directory's socket, "000" without one.
std::string ServiceAnswer(const std::string& data) {
  auto r = base::RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                             "--unix-socket", data + "/service.sock", "http://service/api/v1/status"},
                            std::chrono::seconds(10), 4096);
  return r ? r->out : "";
}

void Executable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

class DashboardSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the dialogue as another account";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    home_ = dir_ / "home";
    data_ = home_ + "/data";
    bin_ = dir_ / "bin";
    fs::create_directories(data_);
    fs::create_directories(bin_);
    ::chmod(data_.c_str(), 0700);
    // systemctl: a user manager that answers, and "enable --now" starts the unit's command.
    Executable(bin_ + "/systemctl",
               "#!/bin/sh\n"
               "echo \"$@\" >> " + home_ + "/systemctl.log\n"
               "if [ \"$2\" = enable ]; then\n"
               "  cmd=$(sed -n 's/^ExecStart=//p' " + home_ + "/.config/systemd/user/vellastone-headless.service)\n"
               "  eval \"set -- $cmd\"\n"
               "  setsid \"$@\" > " + home_ + "/supervisor.log 2>&1 < /dev/null &\n"
               "  echo $! > " + home_ + "/supervisor.pid\n"
               "fi\n");
    Executable(bin_ + "/loginctl", "#!/bin/sh\necho \"$@\" >> " + home_ + "/loginctl.log\necho no\n");

    core::Config cfg = core::DefaultConfig();
    json::Value state = json::Value::object();
    state["config"] = json::ToValue(cfg);
    state["networks"] = json::ToValue(std::vector<core::Network>{
        {.name = "vs-lan", .address = "192.168.50.5", .cidr = "192.168.50.0/24",
         .fingerprint = "v2:00112233445566778899aabbccddeeff", .gateway = "192.168.50.1", .verified = true}});
    std::ofstream(dir_ / "state.json") << state.dump();
    for (const auto& e : fs::recursive_directory_iterator(home_)) ::lchown(e.path().c_str(), kUser, kUser);
    ::chown(home_.c_str(), kUser, kUser);

    base::SpawnOptions o;
    o.path = "/usr/bin/setpriv";
    o.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", testpeer::kPython,
              testpeer::SourcePath("tests/dashboard-setup/service_stand_in.py"), "--socket", data_ + "/service.sock",
              "--state", dir_ / "state.json", "--log", home_ + "/service.log"};
    o.out.mode = base::SpawnOptions::Stdio::kPipe;
    o.err.mode = base::SpawnOptions::Stdio::kInherit;
    auto service = testpeer::Start(o);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
  }

  void TearDown() override {
    if (::geteuid() != 0) return;
    (void)Tmux({"kill-server"});
    // The supervisor leads its own session, with the dashboard it started.
    if (const std::string pid = std::string(base::TrimSpace(Read(home_ + "/supervisor.pid"))); !pid.empty()) {
      ::kill(-std::stoi(pid), SIGKILL);
    }
    service_.Stop();
  }

  // A tmux command as the account, on the test's own server socket.
  base::Result<base::CommandOutput> Tmux(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                    "/usr/bin/env", "-i", "HOME=" + home_, "TERM=xterm", "LC_ALL=C.UTF-8", "SHELL=/bin/sh",
                                    "PATH=" + bin_ + ":/usr/bin:/bin", "/usr/bin/tmux", "-S", home_ + "/tmux.sock"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return base::RunCommand(cmd, 10s, 1 << 20, std::nullopt, true);
  }
  std::string Screen() {
    auto r = Tmux({"capture-pane", "-p", "-J", "-S", "-3000", "-t", "setup"});
    return r ? r->out : "";
  }
  // Waits until the screen shows text after everything matched so far.
  void Expect(const std::string& text, std::chrono::seconds limit = 20s) {
    if (HasFatalFailure()) return;  // the dialogue went elsewhere already
    const bool seen = testpeer::WaitUntil(
        [&] {
          const std::string screen = Screen();
          const size_t at = screen.find(text, seen_);
          if (at == std::string::npos) return false;
          seen_ = at + text.size();
          return true;
        },
        limit);
    ASSERT_TRUE(seen) << "waiting for: " << text << "\n--- screen ---\n" << Screen();
  }
  void Answer(const std::string& text) {
    if (HasFatalFailure()) return;
    if (!text.empty()) ASSERT_TRUE(Tmux({"send-keys", "-t", "setup", "-l", text}));
    ASSERT_TRUE(Tmux({"send-keys", "-t", "setup", "Enter"}));
  }
  void Reply(const std::string& prompt, const std::string& text) {
    // The screen keeps no blanks at the ends of its lines.
    Expect(std::string(prompt.substr(0, prompt.find_last_not_of(' ') + 1)));
    Answer(text);
  }

  // The dashboard (--setup unless told otherwise; "" for the first start over SSH) in a tmux
  // session "setup"; after it the shell says how it ended and whether the terminal echoes.
  void StartSetup(const std::string& exe = Bin("vellastone-dashboard"), const std::string& mode = "--setup") {
    const std::string env = "HOME=" + home_ + " XDG_CONFIG_HOME=" + home_ +
                            "/.config VELLASTONE_DISABLE_UPDATE_CHECKS=1 "
                            "SSH_CONNECTION='203.0.113.9 52000 192.168.50.5 22'";
    const std::string command = "trap : INT; env " + env + " " + exe + " " + mode + " --data " + data_ +
                                "; echo \"setup ended with status $?\"; "
                                "if stty -a | grep -q -- ' -echo '; then echo ECHO-OFF; else echo ECHO-ON; fi; sleep 600";
    auto started = Tmux({"new-session", "-d", "-s", "setup", "-x", "200", "-y", "50", command});
    ASSERT_TRUE(started && started->status.Success()) << (started ? started->out : started.error().Message());
  }

  testpeer::TempDir dir_;
  std::string home_, data_, bin_;
  testpeer::Peer service_;
  size_t seen_ = 0;
};

TEST_F(DashboardSetup, ANewUserCompletesSetupAndTheServiceTakesOver) {
  StartSetup();
  Expect("Welcome to Vellastone");
  Expect("[1/8] Home network");
  Expect("  1. vs-lan  192.168.50.5  (network 192.168.50.0/24, gateway 192.168.50.1)");
  Reply("Network number [1]: ", "");
  Reply("Keep the device inventory current in the background (y/n) [y]: ", "");
  Reply("Show standard-port setup instructions when finished (y/n) [y]: ", "");
  Reply("Enable remote dashboard access (y/n) [y]: ", "");
  Reply("Remote HTTPS port [47843]: ", "80");
  Expect("Choose a port from 1024 to 65535.");
  Reply("Remote HTTPS port [47843]: ", "");
  Reply("Allowed client IPs or CIDRs (comma separated) [203.0.113.9]: ", "");
  Reply("Remote login name [admin]: ", "owner");
  Reply("Password (12–72 bytes; hidden): ", "correct horse battery");
  Reply("Repeat password (hidden): ", "correct horse battery");
  Reply("Enable minimal sharing with Vellastone Cloud (y/n) [n]: ", "");
  Expect("[5/8] Module updates");
  Answer("");
  Expect("A systemd user service keeps the dashboard available without an open SSH terminal.");
  Reply("Enable the background service (y/n) [y]: ", "");
  Expect("An administrator can enable this with: sudo loginctl enable-linger 65534");
  Reply("Start the first discovery scan after saving (y/n) [y]: ", "");
  Expect("  Dashboard     https://192.168.50.5:47843");
  Expect("  Startup       Background service (during login)");
  Reply("Save and start Vellastone (y/n) [y]: ", "");
  Expect("Setup saved.");
  Expect("Standard decoy ports — administrator setup");
  Expect("Service enabled. Status: systemctl --user status vellastone-headless.service");
  Expect("Dashboard is responding.", 30s);
  Expect("Configured remote dashboard: https://192.168.50.5:47843");
  Expect("SHA-256 fingerprint: ");
  Expect("setup ended with status 0");
  if (HasFatalFailure()) return;
  const std::string screen = Screen();
  EXPECT_EQ(screen.find("correct horse"), std::string::npos) << screen;

  // What the service was asked, in order.
  std::vector<std::string> calls;
  for (const auto& line : testpeer::ReadLines(home_ + "/service.log")) {
    calls.push_back(line["method"].get<std::string>() + " " + line["path"].get<std::string>());
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/v1/account/setup", "POST /api/v1/onboarding/complete",
                                              "POST /api/v1/onboarding/discovery"}));
  EXPECT_EQ(Read(home_ + "/systemctl.log"),
            "--user show-environment\n--user daemon-reload\n--user enable --now vellastone-headless.service\n");
  EXPECT_EQ(Read(data_ + "/headless.json"), "{\n  \"port\": 0\n}");
  // A working headless configuration: the supervisor keeps a headless dashboard answering.
  EXPECT_FALSE(desktop::ExistingURL(data_).empty());
  // Another headless start reuses the live dashboard and prints how to reach it.
  auto again = base::RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                 Bin("vellastone-dashboard"), "--headless", "--data", data_},
                                20s, 1 << 16,
                                std::vector<std::string>{"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_,
                                                         "VELLASTONE_DISABLE_UPDATE_CHECKS=1"},
                                true);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status.code, 0) << again->out;
  EXPECT_TRUE(again->out.starts_with("The dashboard is already running; reusing it. Remote-access changes apply "
                                     "automatically. Local port and certificate changes need a dashboard restart.\n"
                                     "Configured remote dashboard: https://192.168.50.5:47843\n"))
      << again->out;
  EXPECT_NE(again->out.find("HTTPS certificate: " + data_ + "/dashboard.crt\nSHA-256 fingerprint: "), std::string::npos);
  EXPECT_NE(Read(home_ + "/.config/systemd/user/vellastone-headless.service")
                .find("ExecStart=\"" + Bin("vellastone-dashboard") + "\" --headless-supervisor --data \"" + data_ + "\""),
            std::string::npos);
}

// The lines a program prints from now up to and including the first that begins with `last`, or,
// when none does within the limit, those it printed by then.
std::vector<std::string> LinesUntil(base::Child& child, const std::string& last, std::chrono::seconds limit = 30s) {
  std::vector<std::string> lines;
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{.fd = child.StdoutPipe().get(), .events = POLLIN, .revents = 0};
    char ch;
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(p.fd, &ch, 1) != 1) break;
    if (ch != '\n') {
      line += ch;
      continue;
    }
    lines.push_back(std::exchange(line, ""));
    if (lines.back().starts_with(last)) break;
  }
  return lines;
}

// Only remote browsers meet the HTTPS certificate: a headless dashboard says how to trust it as
// remote access turns on, at its start or later, and says nothing of it while remote access is
// off; nor do the connection details that a second start prints.
TEST_F(DashboardSetup, AHeadlessDashboardSpeaksOfTheCertificateOnlyWithRemoteAccess) {
  const std::vector<std::string> env = {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_,
                                        "VELLASTONE_DISABLE_UPDATE_CHECKS=1"};
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--", Bin("vellastone-dashboard"), "--headless", "--data", data_};
  base::SpawnOptions o;
  o.path = as_user[0];
  o.args = as_user;
  o.env = env;
  o.out.mode = base::SpawnOptions::Stdio::kPipe;
  auto started = base::Spawn(o);
  ASSERT_TRUE(started) << started.error().Message();
  std::optional<base::Child> dashboard(std::move(*started));
  struct End {
    std::optional<base::Child>& d;
    ~End() {
      d->Kill(SIGTERM);
      (void)d->WaitFor(10s);
    }
  } end{dashboard};

  const std::string off = "Remote access is off. Run --setup to configure it.";
  std::vector<std::string> start = LinesUntil(*dashboard, off);
  ASSERT_FALSE(start.empty());
  EXPECT_TRUE(start[0].starts_with("http://localhost:")) << start[0];
  start.erase(start.begin());
  EXPECT_EQ(start, (std::vector<std::string>{"Headless dashboard stays available until stopped. Configure outbound "
                                             "notifications in Settings → Notifications.",
                                             off}));
  auto again = base::RunCommand(as_user, 20s, 1 << 16, env);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status.code, 0);
  EXPECT_EQ(again->out, off + "\n");

  const auto remote = [&](bool enabled) {
    json::Value cfg = json::ToValue(core::DefaultConfig());
    cfg["remoteManagement"]["enabled"] = enabled;
    auto put = base::RunCommand({"curl", "-s", "-X", "PUT", "--unix-socket", data_ + "/service.sock", "--data-binary",
                                 cfg.dump(), "http://service/api/v1/config"},
                                10s, 4096);
    ASSERT_TRUE(put && put->status.Success());
  };
  const std::vector<std::string> trust = {
      "HTTPS certificate: " + data_ + "/dashboard.crt", "SHA-256 fingerprint: ",
      "For the generated certificate, copy only the .crt file over SSH to your client",
      "Alternatively provide a trusted certificate", "Remote access is waiting for the approved network."};
  const auto matches = [](const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
    if (lines.size() != starts.size()) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with(starts[i])) return false;
    }
    return true;
  };
  remote(true);
  const std::vector<std::string> on = LinesUntil(*dashboard, "Remote access is waiting");
  EXPECT_TRUE(matches(on, trust)) << base::Join(on, "\n");
  remote(false);
  EXPECT_EQ(LinesUntil(*dashboard, off), std::vector<std::string>{off});
  remote(true);
  const std::vector<std::string> on_again = LinesUntil(*dashboard, "Remote access is waiting");
  EXPECT_TRUE(matches(on_again, trust)) << base::Join(on_again, "\n");
}

TEST_F(DashboardSetup, CtrlCDuringAHiddenPasswordRestoresTheTerminal) {
  StartSetup();
  Reply("Network number [1]: ", "");
  Reply("Keep the device inventory current in the background (y/n) [y]: ", "");
  Reply("Show standard-port setup instructions when finished (y/n) [y]: ", "n");
  Reply("Enable remote dashboard access (y/n) [y]: ", "");
  Reply("Remote HTTPS port [47843]: ", "");
  Reply("Allowed client IPs or CIDRs (comma separated) [203.0.113.9]: ", "");
  Reply("Remote login name [admin]: ", "");
  Expect("Password (12–72 bytes; hidden):");
  ASSERT_TRUE(Tmux({"send-keys", "-t", "setup", "-l", "half a pass"}));
  ASSERT_TRUE(Tmux({"send-keys", "-t", "setup", "C-c"}));
  Expect("setup ended with status 130");
  Expect("ECHO-ON");
  EXPECT_TRUE(testpeer::ReadLines(home_ + "/service.log").empty());
  EXPECT_FALSE(base::Exists(data_ + "/headless.json"));
}

// Interrupted, a setup that started the real service itself ends it on the way out: the
// stand-in is gone, and the test's network has no gateway, so the setup waits on its first step.
TEST_F(DashboardSetup, CtrlCEndsTheServiceTheSetupStarted) {
  service_.Stop();
  (void)::unlink((data_ + "/service.sock").c_str());
  StartSetup();
  Expect("Check the network again (y/n) [y]:", 60s);
  ASSERT_EQ(ServiceAnswer(data_), "200") << "the setup asks without a service of its own";
  ASSERT_TRUE(Tmux({"send-keys", "-t", "setup", "C-c"}));
  Expect("setup ended with status 130");
  Expect("ECHO-ON");
  EXPECT_TRUE(testpeer::WaitUntil([&] { return ServiceAnswer(data_) == "000"; }, 20s))
      << "the service the setup started still answers";
  // Ended, not stopped by the user: the next start goes ahead.
  EXPECT_FALSE(base::Exists(data_ + "/service.disabled"));
  if (ServiceAnswer(data_) != "000") {
    (void)base::RunCommand({"curl", "-s", "-X", "POST", "--unix-socket", data_ + "/service.sock",
                            "http://service/api/v1/runtime/stop"},
                           10s, 4096);
  }
}

// However early the user interrupts, a setup ends the service it started: while that service is
// still coming up, and while the first status is read (a first start over SSH, before its
// dialogue opens). A stand-in takes the service's place beside a copy of the dashboard, slow at
// the moment in question, and notes the SIGINT that ends it.
TEST_F(DashboardSetup, CtrlCAtAnyMomentEndsTheServiceTheSetupStarted) {
  service_.Stop();
  (void)::unlink((data_ + "/service.sock").c_str());
  const std::string programs = dir_ / "programs", state = home_ + "/stand-in.state";
  fs::create_directories(programs);
  fs::copy_file(Bin("vellastone-dashboard"), programs + "/vellastone-dashboard");
  Executable(programs + "/vellastone-pot",
             "#!/bin/sh\necho $$ > " + home_ + "/stand-in.pid\nexec " + testpeer::kPython + " " +
                 testpeer::SourcePath("tests/dashboard-setup/service_stand_in.py") + " --socket \"$2/service.sock\" --state " +
                 (dir_ / "state.json") + " --log " + home_ + "/service.log --interrupted " + state + " $(cat " + home_ +
                 "/stand-in.args)\n");
  struct Case {
    std::string name, mode, standIn;
    std::string ready;  // what the stand-in's log holds once the moment has come, if anything
  } cases[] = {
      {"while the service starts", "--setup", "--start-after 600", ""},
      {"while the first status is read", "", "--hold-status-after 1", "/api/v1/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(home_ + "/stand-in.args") << c.standIn;
    fs::remove(state);
    fs::remove(home_ + "/service.log");
    (void)Tmux({"kill-session", "-t", "setup"});
    seen_ = 0;
    StartSetup(programs + "/vellastone-dashboard", c.mode);
    Expect("Connecting to the monitoring service…");
    ASSERT_TRUE(testpeer::WaitUntil([&] { return Read(state) == "armed\n"; }, 20s)) << Screen();
    if (!c.ready.empty()) {
      ASSERT_TRUE(testpeer::WaitUntil([&] { return Read(home_ + "/service.log").find(c.ready) != std::string::npos; }, 20s))
          << Screen();
    }
    ASSERT_TRUE(Tmux({"send-keys", "-t", "setup", "C-c"}));
    Expect("setup ended with status 130");
    Expect("ECHO-ON");
    EXPECT_TRUE(testpeer::WaitUntil([&] { return Read(state) == "SIGINT\n"; }, 10s))
        << "the stand-in the setup started was not interrupted: " << Read(state);
    if (const std::string pid = std::string(base::TrimSpace(Read(home_ + "/stand-in.pid"))); !pid.empty()) {
      ::kill(std::stoi(pid), SIGKILL);
    }
  }
}

TEST_F(DashboardSetup, OverSSHAFirstRunWithoutATerminalIsRefused) {
  auto r = base::RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                             Bin("vellastone-dashboard"), "--data", data_},
                            20s, 4096,
                            std::vector<std::string>{"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_,
                                                     "VELLASTONE_DISABLE_UPDATE_CHECKS=1",
                                                     "SSH_CONNECTION=203.0.113.9 52000 192.168.50.5 22"},
                            true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, NoTerminalRefusal(data_));
  // The service was there before the dashboard, which leaves it running.
  EXPECT_EQ(ServiceAnswer(data_), "200");
}

// The first start of a new user without a display and without a terminal: the dashboard starts
// the real service, cannot go on, says what to run, and ends the service it started.
TEST(DashboardSetupRefusals, WithoutATerminalTheServiceItStartedStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the dashboard as another account";
  testpeer::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string home = dir / "home", data = home + "/data";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0700);
  ::chown(home.c_str(), kUser, kUser);
  ::chown(data.c_str(), kUser, kUser);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "VELLASTONE_DISABLE_UPDATE_CHECKS=1"};
  auto r = base::RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                             Bin("vellastone-dashboard"), "--data", data},
                            60s, 4096, env, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, NoTerminalRefusal(data));
  const std::string answer = ServiceAnswer(data);
  EXPECT_EQ(answer, "000") << "the service the dashboard started still answers";
  // Ended, not stopped by the user: the next start goes ahead.
  EXPECT_FALSE(base::Exists(data + "/service.disabled"));
  EXPECT_NE(Read(data + "/service.log"), "");
  if (answer != "000") {
    (void)base::RunCommand({"curl", "-s", "-X", "POST", "--unix-socket", data + "/service.sock",
                            "http://service/api/v1/runtime/stop"},
                           10s, 4096);
  }
}

TEST(DashboardSetupRefusals, RootAndPipedInput) {
  const std::string refusal =
      "Terminal setup and headless mode require Linux and a regular user account, without --preview, --open-target "
      "or --resolve-runtime. Do not run the dashboard as root.\n";
  testpeer::TempDir dir;
  if (::geteuid() == 0) {
    auto r = base::RunCommand({Bin("vellastone-dashboard"), "--setup", "--data", dir / "data"}, 10s, 4096,
                              std::vector<std::string>{"PATH=/usr/bin:/bin"}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->out, refusal);
    EXPECT_FALSE(base::Exists(dir / "data"));
  }
  // As a regular account, input from a pipe is refused before anything is asked.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  std::vector<std::string> cmd = {Bin("vellastone-dashboard"), "--setup", "--preview", "--data", dir / "data"};
  if (::geteuid() == 0) cmd.insert(cmd.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto preview = base::RunCommand(cmd, 10s, 4096, std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.Path()}, true);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->out, refusal);
  cmd.erase(std::find(cmd.begin(), cmd.end(), "--preview"));
  auto piped = base::RunCommand(cmd, 10s, 4096, std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.Path()}, true);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->status.code, 1);
  EXPECT_EQ(piped->out,
            "setup needs an interactive terminal (over SSH, use ssh -t); passwords are never accepted in command "
            "arguments or piped input\n");
}

}  // namespace
