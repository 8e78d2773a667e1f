// vellastone-dashboard as a program beside the real vellastone-pot: starting the service, the
// launch endpoint and the proxied API on loopback, the runtime actions, the owner lock, the
// browser window, the run loop's ends, and the remote HTTPS listener seen from another host in
// a network namespace of its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "desktop/endpoint.h"
#include "support/pot_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testsupport::PotTest;

class DashboardProgram : public PotTest {
 protected:
  void SetUp() override {
    PotTest::SetUp();
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
    // The search path holds the stand-ins and the few tools the programs run.
    bin_ = root_ + "/bin";
    ASSERT_TRUE(base::MkdirAll(bin_, 0700));
    for (const char* tool : {"ip", "sh", "cat"}) {
      const std::string found = base::LookPath(tool);
      ASSERT_FALSE(found.empty()) << tool;
      fs::create_symlink(found, bin_ + "/" + tool);
    }
  }
  void TearDown() override {
    if (dashboard_ && !dashboard_->Reaped()) {
      dashboard_->Kill(SIGKILL);
      (void)dashboard_->Wait();
    }
    // A service the dashboard started outlives it; end it here.
    (void)base::RunCommand({"curl", "-s", "-X", "POST", "--unix-socket", data_ + "/service.sock",
                            "http://service/api/v1/runtime/stop"},
                           10s, 4096);
    for (int i = 0; i < 200 && fs::exists(data_ + "/service.sock"); ++i) std::this_thread::sleep_for(50ms);
    PotTest::TearDown();
  }

  // A stand-in program on the search path that records its arguments, one per line.
  std::string StandIn(const std::string& name) {
    const std::string path = bin_ + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args\"\n"));
    ::chmod(path.c_str(), 0700);
    return path + ".args";
  }
  std::vector<std::string> Environment() {
    std::vector<std::string> env = {"PATH=" + bin_, "HOME=" + root_, "DISPLAY=:0", "VELLASTONE_DISABLE_UPDATE_CHECKS=1"};
    return env;
  }

  // Starts a program with the test's environment, its standard error to a file, and reads the
  // first line it prints.
  std::string Launch(std::vector<std::string> args, const std::string& err, std::optional<base::Child>& child) {
    base::SpawnOptions o;
    o.path = args[0];
    o.args = std::move(args);
    o.env = Environment();
    o.out.mode = base::SpawnOptions::Stdio::kPipe;
    o.err.mode = base::SpawnOptions::Stdio::kAppendFile;
    o.err.path = err;
    auto c = base::Spawn(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return "";
    child.emplace(std::move(*c));
    return NextLine(*child);
  }
  static std::string NextLine(base::Child& child) {
    std::string line;
    char ch;
    while (::read(child.StdoutPipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
  // Runs the dashboard to its end: its exit status and what it wrote on standard error.
  std::pair<int, std::string> RunDashboard(std::vector<std::string> args) {
    base::SpawnOptions o;
    o.path = Bin("vellastone-dashboard");
    o.args = {o.path, "--data", data_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = Environment();
    o.err.mode = base::SpawnOptions::Stdio::kPipe;
    auto child = base::Spawn(o);
    EXPECT_TRUE(child);
    if (!child) return {-1, ""};
    auto err = base::ReadAllLimited(child->StderrPipe().get(), 1 << 16, "x");
    auto st = child->Wait();
    return {st ? st->code : -1, err.value_or("")};
  }
  // Starts the dashboard (through prefix, when given) and returns the URL it prints first.
  std::string StartDashboard(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {Bin("vellastone-dashboard"), "--data", data_});
    prefix.insert(prefix.end(), args.begin(), args.end());
    return Launch(std::move(prefix), root_ + "/dashboard.err", dashboard_);
  }
  base::ExitStatus WaitDashboard(std::chrono::seconds limit = 20s) {
    auto st = dashboard_->WaitFor(limit);
    EXPECT_TRUE(st && *st) << "the dashboard did not end";
    return st && *st ? **st : base::ExitStatus{};
  }
  // What the ended dashboard printed from its "Dashboard closed" line on, the clock time in it
  // written as HH:MM:SS.
  std::string EndingNotice() {
    const std::string out = base::ReadAllLimited(dashboard_->StdoutPipe().get(), 1 << 16, "x").value_or("");
    const size_t at = out.find("Dashboard closed");
    if (at == std::string::npos) return "(nothing about its end in: " + out + ")";
    return std::regex_replace(out.substr(at), std::regex(" at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"), " at HH:MM:SS");
  }
  // The command that the notice gives to open the dashboard again.
  std::string Reopen() { return "To open the dashboard again, run: '" + Bin("vellastone-dashboard") + "' --data '" + data_ + "'\n"; }
  bool ServiceAnswers() {
    auto r = base::RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                               "--unix-socket", data_ + "/service.sock", "http://service/api/v1/status"},
                              10s, 4096);
    return r && r->out == "200";
  }
  bool WaitFor(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return ready();
  }
  desktop::Endpoint Endpoint() {
    desktop::Endpoint e;
    auto text = base::ReadFileLimited(data_ + "/dashboard-endpoint.json", 4096, "x");
    EXPECT_TRUE(text && json::Decode(*text, e, /*strict=*/false));
    return e;
  }
  // The dashboard on a small disk of the data folder's own, once it and the service it starts
  // answer: its URL.
  std::string StartOnSmallDisk() {
    SmallDataDisk("20m");
    if (HasFatalFailure()) return "";
    const std::string url = StartDashboard({"--no-browser"});
    EXPECT_TRUE(WaitFor([&] { return desktop::ExistingURL(data_) == url && ServiceAnswers(); }));
    return url;
  }
  // Signs in through the launch page's token: the headers of a local request in that session.
  std::vector<std::string> SignIn(const std::string& url) {
    const Reply session = Web("GET", url + "api/session", {"X-Vellastone-Launch: " + Endpoint().bootstrap});
    EXPECT_EQ(session.status, 200) << session.body;
    const std::string csrf = json::Parse(session.body).value_or(json::Value::object()).value("csrf", "");
    return {"X-Vellastone-Session: " + csrf, "X-CSRF-Token: " + csrf, "Origin: " + url.substr(0, url.size() - 1)};
  }

  // curl against the dashboard, with a cookie jar of the test's own; prefix runs it elsewhere.
  Reply Web(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
            const std::string& body = "", std::vector<std::string> prefix = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"curl", "-sk", "--max-time", "20", "-b", root_ + "/cookies", "-c", root_ + "/cookies",
                             "-X", method, "-w", "\n%{http_code}"});
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(url);
    auto r = base::RunCommand(args, 30s, 1 << 20);
    Reply out;
    if (!r) return out;
    const size_t nl = r->out.rfind('\n');
    out.body = r->out.substr(0, nl);
    out.status = std::atoi(r->out.c_str() + nl + 1);
    return out;
  }

  std::string bin_;
  std::optional<base::Child> dashboard_;
};

TEST_F(DashboardProgram, StartsTheServiceAndRelaysItsAPI) {
  const std::string url = StartDashboard({"--no-browser"});
  ASSERT_TRUE(url.starts_with("http://localhost:") && url.ends_with("/")) << url;
  // The address alone is refused; the next line says where to go instead.
  EXPECT_EQ(NextLine(*dashboard_),
            "To sign in, open the launch page in a browser on this computer: file://" + data_ + "/dashboard-launch.html");
  ASSERT_TRUE(WaitFor([&] { return ServiceAnswers(); })) << base::ReadFileLimited(data_ + "/service.log", 8192, "").value_or("");
  ASSERT_TRUE(WaitFor([&] { return desktop::ExistingURL(data_) == url; }));

  const desktop::Endpoint endpoint = Endpoint();
  EXPECT_EQ(endpoint.url, url);
  EXPECT_EQ(endpoint.certificateSha256.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/dashboard.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a session nothing is relayed; the launch token opens one.
  EXPECT_EQ(Web("GET", url + "api/v1/status").status, 401);
  const Reply session = Web("GET", url + "api/session", {"X-Vellastone-Launch: " + endpoint.bootstrap});
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string csrf = json::Parse(session.body)->value("csrf", "");
  ASSERT_EQ(csrf.size(), 64u);
  const std::vector<std::string> local = {"X-Vellastone-Session: " + csrf, "X-CSRF-Token: " + csrf,
                                          "Origin: " + url.substr(0, url.size() - 1)};
  const Reply status = Web("GET", url + "api/v1/status", local);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ((*json::Parse(status.body))["build"], 47);
  EXPECT_EQ(Web("GET", url + "api/session", {"X-Vellastone-Launch: " + endpoint.bootstrap}).status, 403);

  // Stopped from the dashboard, the service stays stopped until it is started again.
  const Reply stopped = Web("POST", url + "api/runtime/stop", local);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, R"({"running":false,"stoppedByUser":true,"busy":false,"state":"stopped"})" "\n");
  EXPECT_FALSE(ServiceAnswers());
  EXPECT_EQ(*base::ReadFileLimited(data_ + "/service.disabled", 100, "x"), "Stopped from Vellastone\n");
  EXPECT_EQ(Web("GET", url + "api/v1/status", local).status, 503);
  const Reply started = Web("POST", url + "api/runtime/start", local);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::Parse(started.body)->value("state", ""), "ready");
  EXPECT_TRUE(ServiceAnswers());
  EXPECT_FALSE(fs::exists(data_ + "/service.disabled"));
  EXPECT_EQ(Web("GET", url + "api/v1/status", local).status, 200);

  // A second desktop dashboard of the same data directory stops at the owner lock, and says how
  // to reach the one that runs.
  auto second = base::RunCommand({Bin("vellastone-dashboard"), "--data", data_, "--no-browser"}, 20s, 4096,
                                 Environment(), /*with_stderr=*/true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 1);
  EXPECT_EQ(second->out, "another Vellastone instance owns this profile; the "
                         "dashboard is already running: use its window, or open another with '" +
                             Bin("vellastone-dashboard") + "' --data '" + data_ + "' --open-target decoys\n");

  // A click target of a live dashboard opens its launch page.
  const std::string args = StandIn("chromium");
  const std::string id = "0123456789abcdef01234567";
  auto opened = base::RunCommand({Bin("vellastone-dashboard"), "--data", data_, "--open-target", "incident/" + id},
                                 20s, 4096, Environment());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->status.Success());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(args); }, 5s));
  EXPECT_EQ(*base::ReadFileLimited(args, 4096, "x"), "--app=file://" + data_ + "/dashboard-launch.html#incident/" + id + "\n");
  auto invalid = base::RunCommand({Bin("vellastone-dashboard"), "--data", data_, "--open-target", "foo"}, 20s, 4096,
                                  Environment());
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status.code, 1);

  // A signal ends the dashboard; the service it started keeps running, and the terminal says so.
  dashboard_->Kill(SIGTERM);
  EXPECT_TRUE(WaitDashboard().Success());
  EXPECT_EQ(EndingNotice(), "Dashboard closed at HH:MM:SS: asked to stop (SIGTERM).\nMonitoring continues in the "
                            "background. " + Reopen());
  EXPECT_FALSE(fs::exists(data_ + "/dashboard-endpoint.json"));
  EXPECT_FALSE(fs::exists(data_ + "/dashboard-launch.html"));
  EXPECT_TRUE(ServiceAnswers());
  const std::string diag = base::ReadFileLimited(data_ + "/diagnostics/dashboard.jsonl", 1 << 20, "x").value_or("");
  EXPECT_NE(diag.find("\"dashboard.ready\""), std::string::npos);
  EXPECT_NE(diag.find("\"dashboard.stopped\""), std::string::npos);
}

TEST_F(DashboardProgram, AServiceThatRefusesToStartSaysWhy) {
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  const std::string url = StartDashboard({"--no-browser"});
  ASSERT_TRUE(WaitFor([&] { return desktop::ExistingURL(data_) == url; }));
  const std::vector<std::string> local = SignIn(url);
  if (HasFailure()) return;
  json::Value runtime;
  ASSERT_TRUE(WaitFor([&] {
    runtime = *json::Parse(Web("GET", url + "api/runtime", local).body);
    return !runtime.value("busy", true) && runtime.contains("detail");
  }));
  EXPECT_EQ(runtime.value("state", ""), "unavailable");
  EXPECT_EQ(runtime.value("detail", ""),
            "Monitoring could not start. Open Support to review the debug logs or report a bug. The service reported: "
            "local API directory must be private and owned by the current user. Make " + data_ +
                " private to your account (chmod 700 '" + data_ + "'), then start monitoring again.");
  // Doing what it says lets the service start.
  ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
  const Reply started = Web("POST", url + "api/runtime/start", local);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::Parse(started.body)->value("state", ""), "ready");

  // Closed from its window, it leaves the service running.
  ASSERT_EQ(Web("POST", url + "api/close", local, "{}").status, 200);
  EXPECT_TRUE(WaitDashboard().Success());
  EXPECT_EQ(EndingNotice(), "Dashboard closed at HH:MM:SS from its window.\nMonitoring continues in the background. " +
                                Reopen());
}

// The data folder's disk fills while monitoring is stopped: a start from the open window fails
// and says which disk to free, and once there is room monitoring starts.
TEST_F(DashboardProgram, AStartOnAFullDiskSaysWhichDiskToFree) {
  const std::string url = StartOnSmallDisk();
  if (HasFailure()) return;
  const std::vector<std::string> local = SignIn(url);
  if (HasFailure()) return;
  ASSERT_EQ(Web("POST", url + "api/runtime/stop", local).status, 200);
  FillDisk();

  const Reply refused = Web("POST", url + "api/runtime/start", local);
  EXPECT_EQ(refused.status, 409);
  const std::string detail = "Monitoring could not start: the disk that holds the data folder " + data_ +
                             " is full: free some space on it and start again.";
  EXPECT_EQ(json::Parse(refused.body)->value("error", ""), detail) << refused.body;
  EXPECT_EQ(json::Parse(Web("GET", url + "api/runtime", local).body)->value("detail", ""), detail);

  FreeSpace(1 << 20);
  const Reply started = Web("POST", url + "api/runtime/start", local);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::Parse(started.body)->value("state", ""), "ready");
}

// The data folder's disk fills while the dashboard runs: the launch page, whose token cannot be
// renewed, still signs the owner in, as often as it is opened; once there is room the run loop
// renews the token, and the diagnostics log tells of both.
TEST_F(DashboardProgram, TheLaunchPageSignsInOnAFullDisk) {
  const std::string url = StartOnSmallDisk();
  if (HasFailure()) return;
  FillDisk();

  const std::string token = Endpoint().bootstrap;
  for (int i = 0; i < 2; ++i) {
    const Reply session = Web("GET", url + "api/session", {"X-Vellastone-Launch: " + token});
    ASSERT_EQ(session.status, 200) << "sign-in " << i << ": " << session.body;
    EXPECT_EQ(json::Parse(session.body)->value("csrf", "").size(), 64u);
  }

  FreeSpace(1 << 20);
  ASSERT_TRUE(WaitFor([&] { return Endpoint().bootstrap != token; }, 15s)) << "the launch token was not renewed";
  const std::string renewed = Endpoint().bootstrap;
  EXPECT_NE(base::ReadFileLimited(data_ + "/dashboard-launch.html", 4096, "x").value_or("").find(renewed),
            std::string::npos);
  EXPECT_EQ(Web("GET", url + "api/session", {"X-Vellastone-Launch: " + token}).status, 403);
  EXPECT_EQ(Web("GET", url + "api/session", {"X-Vellastone-Launch: " + renewed}).status, 200);

  std::vector<json::Value> logged;
  const std::string log = base::ReadFileLimited(data_ + "/diagnostics/dashboard.jsonl", 1 << 20, "x").value_or("");
  for (const std::string& line : base::Split(log, '\n')) {
    auto entry = json::Parse(line);
    if (entry && entry->value("code", "").starts_with("dashboard.launch_")) logged.push_back(*entry);
  }
  ASSERT_EQ(logged.size(), 2u) << log;
  EXPECT_EQ(logged[0]["code"], "dashboard.launch_unrenewed");
  EXPECT_EQ(logged[1]["code"], "dashboard.launch_renewed");
  EXPECT_EQ(logged[1]["values"]["count"], 2);
}

// Monitoring stops from the window on a full disk, as stopped by the user: the stop marker is
// left empty there, which takes no room. What the run lost, the events the service held in memory,
// which go with it, and those it had lost before, is counted in the runtime state that the page
// after the stop reads; it stays there after the next start, and reaches the diagnostics log once
// there is room.
TEST_F(DashboardProgram, MonitoringStopsOnAFullDisk) {
  const std::string url = StartOnSmallDisk();
  if (HasFailure()) return;
  const std::vector<std::string> local = SignIn(url);
  if (HasFailure()) return;
  FillDisk();
  int64_t held = 0, lost = 0;
  for (int i = 0; i < 2000 && held == 0; ++i) {
    ASSERT_EQ(Curl("POST", "/api/v1/test-incident").status, 202);
    const json::Value storage = Curl("GET", "/api/v1/status").Json()["eventStorage"];
    held = storage["held"];
    lost = storage["lost"];
  }
  ASSERT_GT(held, 0);

  const Reply stopped = Web("POST", url + "api/runtime/stop", local);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const json::Value state = json::Parse(stopped.body).value_or(json::Value());
  EXPECT_EQ(state.value("state", ""), "stopped") << stopped.body;
  ASSERT_TRUE(state.contains("lastRunLoss")) << stopped.body;
  const json::Value loss = state["lastRunLoss"];
  EXPECT_EQ(loss["held"], held);
  EXPECT_EQ(loss["lost"], held + lost);
  EXPECT_EQ(loss["action"], "stop");
  EXPECT_FALSE(loss.value("started", "").empty()) << stopped.body;
  EXPECT_FALSE(ServiceAnswers());
  EXPECT_EQ(base::ReadFileLimited(data_ + "/service.disabled", 100, "x").value_or("(none)"), "");
  EXPECT_EQ(Web("GET", url + "api/runtime", local).body, stopped.body);

  // The next start, with room again.
  FreeSpace(4 << 20);
  const Reply started = Web("POST", url + "api/runtime/start", local);
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(ServiceAnswers());
  const json::Value after = json::Parse(Web("GET", url + "api/runtime", local).body).value_or(json::Value());
  EXPECT_TRUE(after.value("running", false));
  EXPECT_EQ(after.value("lastRunLoss", json::Value()), loss);
  const auto logged = [&] {
    const std::string log = base::ReadFileLimited(data_ + "/diagnostics/dashboard.jsonl", 1 << 20, "x").value_or("");
    for (const std::string& line : base::Split(log, '\n')) {
      auto entry = json::Parse(line);
      if (entry && entry->value("code", "") == "service.events_lost") return (*entry)["values"].value("count", int64_t{0});
    }
    return int64_t{0};
  };
  ASSERT_TRUE(WaitFor([&] { return logged() != 0; }, 10s)) << "the loss never reached the diagnostics log";
  EXPECT_EQ(logged(), held + lost);
}

// A stored value that today's rules refuse, kept from an earlier release: the service's start line
// that tells of it reaches the terminal that started the dashboard, not only the service's log.
TEST_F(DashboardProgram, TheTerminalHearsOfAStoredValueKept) {
  const std::string url = StartDashboard({"--no-browser"});
  ASSERT_TRUE(WaitFor([&] { return desktop::ExistingURL(data_) == url && ServiceAnswers(); }));
  const std::vector<std::string> local = SignIn(url);
  if (HasFailure()) return;
  ASSERT_EQ(Web("POST", url + "api/runtime/stop", local).status, 200);
  const std::string hostname = "nas." + std::string(64, 'x') + ".local";
  auto edited = base::RunCommand(
      {"sqlite3", data_ + "/brellow.db",
       "UPDATE settings SET value = json_set(value, '$.modules[' || (SELECT j.key FROM json_each(settings.value, "
       "'$.modules') AS j WHERE json_extract(j.value, '$.id') = 'ssh') || '].persona.hostname', '" + hostname +
           "') WHERE key = 'config'; SELECT changes();"},
      10s, 4096);
  ASSERT_TRUE(edited && edited->out == "1\n") << (edited ? edited->out : edited.error().Message());
  ASSERT_EQ(Web("POST", url + "api/runtime/start", local).status, 200);
  const std::string line =
      "Decoy \"ssh\": Secure shell: the host name was kept as an earlier release stored it, but new ones must follow "
      "this rule: use a host name of up to 253 characters, with up to 63 between dots. Change it in Configure, under "
      "Device identity\n";
  const auto said = [&] { return base::ReadFileLimited(root_ + "/dashboard.err", 1 << 20, "x").value_or(""); };
  EXPECT_NE(said().find(line), std::string::npos) << said();
  const std::string log = base::ReadFileLimited(data_ + "/service.log", 1 << 20, "x").value_or("");
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

// A headless dashboard starts the service at every tick of its run loop unless monitoring was
// stopped: a stop from the window that finds no room for its marker, not even for an empty file,
// holds all the same, also once there is room again, which then takes the marker, until the owner
// starts monitoring.
TEST_F(DashboardProgram, AHeadlessStopWithoutRoomForItsMarkerHolds) {
  SmallDataDisk("20m");
  if (HasFatalFailure()) return;
  // Headless mode runs as a regular account only.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  for (const std::string& dir : {data_, data_ + "/diagnostics"}) ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const std::string url = StartDashboard(
      {"--headless"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(url.starts_with("http://localhost:")) << url;
  ASSERT_TRUE(WaitFor([&] { return ServiceAnswers(); }, 30s));
  const std::vector<std::string> local = SignIn(url);
  if (HasFailure()) return;
  FillDisk();
  FillInodes();
  if (HasFatalFailure()) return;

  const Reply stopped = Web("POST", url + "api/runtime/stop", local);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_FALSE(fs::exists(data_ + "/service.disabled"));
  // Two ticks of the run loop.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(Web("GET", url + "api/runtime", local).body,
            R"({"running":false,"stoppedByUser":true,"busy":false,"state":"stopped"})" "\n");

  fs::remove(data_ + "/filler");
  RoomForFiles();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor([&] { return fs::exists(data_ + "/service.disabled"); }, 12s)) << "the marker was not written";
  EXPECT_FALSE(ServiceAnswers()) << "the stop was undone";

  const Reply started = Web("POST", url + "api/runtime/start", local);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(ServiceAnswers());
}

TEST_F(DashboardProgram, OpensTheBrowserWindow) {
  // The stop marker keeps the service out of this test.
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/service.disabled", "Stopped by user\n"));
  const std::string xdg = StandIn("xdg-open");
  std::string url = StartDashboard({});
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(xdg); }, 10s));
  EXPECT_EQ(*base::ReadFileLimited(xdg, 4096, "x"), "file://" + data_ + "/dashboard-launch.html\n");
  dashboard_->Kill(SIGINT);
  EXPECT_TRUE(WaitDashboard().Success());
  EXPECT_EQ(EndingNotice(), "Dashboard closed at HH:MM:SS: interrupted (Ctrl-C).\nMonitoring is not running. " + Reopen());

  // A Chromium-family browser comes first, in application mode.
  const std::string chrome = StandIn("google-chrome");
  fs::remove(xdg);
  url = StartDashboard({"--open-target", "notifications"});
  EXPECT_TRUE(url.ends_with("/#notifications")) << url;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(chrome); }, 10s));
  EXPECT_EQ(*base::ReadFileLimited(chrome, 4096, "x"), "--app=file://" + data_ + "/dashboard-launch.html#notifications\n");
  EXPECT_FALSE(fs::exists(xdg));

  // An uninstall marker ends the dashboard at the next tick.
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/uninstall.pending", ""));
  EXPECT_TRUE(WaitDashboard(12s).Success());
  EXPECT_FALSE(fs::exists(data_ + "/dashboard-endpoint.json"));
  EXPECT_EQ(EndingNotice(), "Dashboard closed at HH:MM:SS: Vellastone is being uninstalled.\n");
}

TEST_F(DashboardProgram, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--cert", data_ + "/x.crt"}, 1, "custom HTTPS requires both --cert and --key\n"},
      {{"--port", "47843", "--no-browser"}, 1,
       "dashboard port is unavailable: port 47843 is reserved for a decoy or remote HTTPS; use automatic selection\n"},
      {{"--open-target", "foo"}, 1, "invalid dashboard destination\n"},
      {{"--native-update", "x"}, 1, "open the installed Vellastone Mac app to update\n"},
      {{"--prepare-uninstall"}, 1, "use the Vellastone Mac application to uninstall\n"},
      {{"--port", "abc"}, 2, ""},
  };
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/service.disabled", "Stopped by user\n"));
  for (const auto& c : cases) {
    const auto [code, err] = RunDashboard(c.args);
    EXPECT_EQ(code, c.code) << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err) << c.args[0];
    }
  }
  // Any value of --native-update refuses, an empty one too, instead of starting a dashboard.
  auto native = base::RunCommand({Bin("vellastone-dashboard"), "--data", data_, "--no-browser", "--native-update="}, 20s,
                                 4096, Environment(), /*with_stderr=*/true);
  ASSERT_TRUE(native) << native.error().Message();
  EXPECT_EQ(native->status.code, 1);
  EXPECT_EQ(native->out, "open the installed Vellastone Mac app to update\n");
  auto profile = base::RunCommand({Bin("vellastone-dashboard"), "--resolve-profile"}, 10s, 4096,
                                  std::vector<std::string>{"VELLASTONE_DATA=" + root_ + "/chosen", "PATH=" + bin_});
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->out, root_ + "/chosen\n");
}

TEST_F(DashboardProgram, AnUnfinishedUpdateHoldsTheStartBack) {
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/service.disabled", "Stopped by user\n"));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/app-updates/transaction.json",
                                    R"({"id":"0123456789abcdef01234567","phase":"waiting"})"));
  EXPECT_EQ(RunDashboard({"--no-browser"}),
            (std::pair<int, std::string>{1, "Vellastone is preparing an update. Try again shortly.\n"}));
  // The installer's own restart names the transaction and goes ahead.
  const std::string url = StartDashboard({"--no-browser", "--update-token", "0123456789abcdef01234567"});
  EXPECT_TRUE(url.starts_with("http://localhost:")) << url;
}

// Two hosts: "home" runs the service and the dashboard on 192.0.2.10 behind an approved gateway;
// "client" holds 192.0.2.20 (an allowed source) and 192.0.2.21 (not allowed).
class RemoteDashboard : public DashboardProgram {
 protected:
  void SetUp() override {
    DashboardProgram::SetUp();
    const std::string id = std::to_string(::getpid());
    home_ = "vs-home-" + id;
    client_ = "vs-client-" + id;
    const std::string a = "vsh" + id, b = "vsc" + id;
    for (const std::string& cmd : {
             "ip netns add " + home_, "ip netns add " + client_,
             "ip -n " + home_ + " link set lo up", "ip -n " + client_ + " link set lo up",
             "ip -n " + home_ + " link add " + a + " type veth peer name " + b + " netns " + client_,
             "ip -n " + home_ + " addr add 192.0.2.10/24 dev " + a, "ip -n " + home_ + " link set " + a + " up",
             "ip -n " + home_ + " route add default via 192.0.2.1 dev " + a,
             "ip -n " + home_ + " neigh replace 192.0.2.1 lladdr 02:00:00:00:00:01 dev " + a + " nud permanent",
             "ip -n " + client_ + " addr add 192.0.2.20/24 dev " + b,
             "ip -n " + client_ + " addr add 192.0.2.21/24 dev " + b, "ip -n " + client_ + " link set " + b + " up",
         }) {
      auto r = base::RunCommand({"sh", "-c", cmd}, 10s, 4096);
      ASSERT_TRUE(r && r->status.Success()) << cmd;
    }
    interface_ = a;
  }
  void TearDown() override {
    DashboardProgram::TearDown();
    for (const std::string& ns : {home_, client_}) (void)base::RunCommand({"ip", "netns", "del", ns}, 10s, 4096);
  }
  std::vector<std::string> In(const std::string& ns) { return {"/usr/bin/env", "ip", "netns", "exec", ns}; }

  // The service on the home host, onboarded with remote management for 192.0.2.20.
  void StartService() {
    const std::string line = Launch({base::LookPath("ip"), "netns", "exec", home_, Bin("vellastone-pot"), "--data", data_},
                                    root_ + "/stderr", child_);
    ASSERT_EQ(line, "Vellastone monitoring service is running.");

    json::Value status = Curl("GET", "/api/v1/status").Json();
    std::string fingerprint;
    for (const auto& n : status["networks"]) {
      if (n["name"] == interface_) fingerprint = n["fingerprint"];
    }
    ASSERT_EQ(fingerprint.size(), 35u) << json::Write(status["networks"]);
    json::Value cfg = Curl("GET", "/api/v1/config").Json();
    cfg["onboarded"] = true;
    cfg["bindAddress"] = "192.0.2.10";
    cfg["bindInterface"] = interface_;
    cfg["networkFingerprint"] = fingerprint;
    cfg["allowedNetworks"] = json::Value::array({"192.0.2.0/24"});
    cfg["remoteManagement"] = {{"enabled", true}, {"port", 48443}, {"allowedSources", json::Value::array({"192.0.2.20"})}};
    for (auto& m : cfg["modules"]) m["enabled"] = false;
    ASSERT_EQ(Curl("POST", "/api/v1/account/setup", kAccount).status, 200);
    const Reply put = Curl("PUT", "/api/v1/config", json::Write(cfg));
    ASSERT_EQ(put.status, 200) << put.body;
  }
  Reply Remote(const std::string& method, const std::string& path, const std::string& source,
               std::vector<std::string> headers = {}, const std::string& body = "") {
    return Web(method, "https://192.0.2.10:48443" + path, std::move(headers), body, In(client_),
               {"--interface", source});
  }

  static constexpr char kAccount[] = R"({"username":"owner","password":"correct horse battery"})";
  std::string home_, client_, interface_;
};

TEST_F(RemoteDashboard, ServesHTTPSOnlyOnTheManagementAddress) {
  StartService();
  const std::string url = StartDashboard({"--no-browser"}, In(home_));
  ASSERT_FALSE(url.empty());
  const desktop::Endpoint endpoint = Endpoint();
  const Reply session = Web("GET", url + "api/session", {"X-Vellastone-Launch: " + endpoint.bootstrap}, "", In(home_));
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string csrf = json::Parse(session.body)->value("csrf", "");
  // The run loop opens the remote listener at its next refresh.
  ASSERT_TRUE(WaitFor([&] {
    const Reply access = Web("GET", url + "api/dashboard", {"X-Vellastone-Session: " + csrf}, "", In(home_));
    return access.body.find("\"mode\":\"remote\"") != std::string::npos;
  })) << Web("GET", url + "api/dashboard", {"X-Vellastone-Session: " + csrf}, "", In(home_)).body;

  const Reply described = Remote("GET", "/api/session", "192.0.2.20");
  EXPECT_EQ(described.status, 200) << described.body;
  EXPECT_EQ(json::Parse(described.body)->value("authenticated", true), false);
  const Reply refused = Remote("GET", "/api/session", "192.0.2.21");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Remote management is not allowed from this address"})" "\n");
  // No plain HTTP on the remote port, no remote port on loopback, no loopback port from outside.
  EXPECT_EQ(Web("GET", "http://192.0.2.10:48443/api/session", {}, "", In(client_)).status, 0);
  EXPECT_EQ(Web("GET", "https://127.0.0.1:48443/api/session", {}, "", In(home_)).status, 0);
  const std::string port = url.substr(std::string("http://localhost:").size());
  EXPECT_EQ(Web("GET", "http://192.0.2.10:" + port + "api/session", {}, "", In(client_)).status, 0);

  // Signed in remotely, the client reaches the service's API.
  const std::vector<std::string> origin = {"Origin: https://192.0.2.10:48443"};
  const Reply login = Remote("POST", "/api/login", "192.0.2.20", origin, kAccount);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string remote_csrf = json::Parse(login.body)->value("csrf", "");
  const Reply status = Remote("GET", "/api/v1/status", "192.0.2.20", {"X-CSRF-Token: " + remote_csrf});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ((*json::Parse(status.body))["build"], 47);
  // Background services stay local.
  EXPECT_EQ(Remote("GET", "/api/runtime", "192.0.2.20").status, 403);

  // Eight failed sign-ins reach the service; the ninth attempt is refused even with the password.
  const std::string wrong = R"({"username":"owner","password":"wrong horse battery"})";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Remote("POST", "/api/login", "192.0.2.20", origin, wrong).status, 401) << i;
  const Reply ninth = Remote("POST", "/api/login", "192.0.2.20", origin, kAccount);
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, R"({"error":"Too many attempts. Try again in ten minutes."})" "\n");
}

}  // namespace
