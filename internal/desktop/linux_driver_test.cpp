#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/random.h"
#include "desktop/desktop.h"
#include "testpeer/testpeer.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

// A private session bus with a notification service on it, and a stand-in dashboard program
// that records the arguments of every start.
class LinuxDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << dir_ / "bus"
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    auto bus = testpeer::Start({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Line().c_str(), 1);

    ASSERT_TRUE(base::MkdirAll(dir_ / "bin", 0700));
    const std::string program = dir_ / "bin/vellastone-dashboard";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.$$.tmp\" && mv \"$0.args.$$.tmp\" \"$0.args.$$\"\n";
    ::chmod(program.c_str(), 0700);
  }
  void TearDown() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  void StartService(bool actions = true) {
    std::vector<std::string> args = {testpeer::kPython, testpeer::SourcePath("internal/desktop/testdata/notification_peer.py"),
                                     "--log", dir_ / "notify.log"};
    if (!actions) args.push_back("--no-actions");
    auto peer = testpeer::Start(args);
    ASSERT_TRUE(peer) << peer.error().Message();
    service_ = std::move(*peer);
  }
  std::vector<Value> Notified() { return testpeer::ReadLines(dir_ / "notify.log"); }

  // Calls a control method of the notification service with dbus-send.
  void Control(const std::string& method, uint32_t id, const std::string& key = "") {
    std::vector<std::string> args = {"/usr/bin/dbus-send", "--session", "--print-reply",
                                     "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "test.Control." + method, "uint32:" + std::to_string(id)};
    if (!key.empty()) args.push_back("string:" + key);
    auto out = base::RunCommand(args, 10s, 1 << 16);
    ASSERT_TRUE(out && out->status.Success()) << method;
  }

  // The --open-target of every dashboard start so far.
  std::vector<std::string> Launched() {
    std::vector<std::string> targets;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "bin")) {
      const std::string name = e.path().filename();
      if (name.find(".args.") == std::string::npos || name.ends_with(".tmp")) continue;
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      EXPECT_EQ(lines.size(), 4u);
      if (lines.size() != 4) continue;
      EXPECT_EQ(lines[0], "--data");
      EXPECT_EQ(lines[1], dir_ / "data");
      EXPECT_EQ(lines[2], "--open-target");
      targets.push_back(lines[3]);
    }
    return targets;
  }
  bool WaitLaunched(size_t n) {
    return testpeer::WaitUntil([&] { return Launched().size() >= n; });
  }

  std::unique_ptr<Driver> NewDriver() {
    return NewLinuxDriver({.data_dir = dir_ / "data", .program_dir = dir_ / "bin", .clock = [this] {
                             return base::Time::FromUnixMilli(nowMs_.load());
                           }});
  }
  static Message Alert(const std::string& incident) {
    return {.id = base::NewID(), .title = "Vellastone · High alert", .body = "Tried to sign in",
            .target = "incident/" + incident};
  }

  testpeer::TempDir dir_;
  testpeer::Peer bus_, service_;
  std::atomic<int64_t> nowMs_{base::Now().UnixMilli()};
};

TEST_F(LinuxDriverTest, NotificationAndClickThroughTheManager) {
  StartService();
  auto manager = New(dir_ / "data", dir_ / "bin");
  const State ready = manager->Status();
  EXPECT_EQ(ready.state, "ready");
  EXPECT_EQ(ready.detail, "Alerts appear in your desktop session, including while Vellastone is closed");
  EXPECT_TRUE(ready.clickSupported);
  EXPECT_FALSE(ready.canAuthorize);

  const std::string incident = base::NewID();
  Message m{.id = base::NewID(),
            .title = "Vellastone · High alert <b>",
            .subtitle = "kitchen-tablet · 192.168.1.20 → SSH & \"Telnet\"",
            .body = "Tried 'root'\tas\nuser · Next step: x>y",
            .target = "incident/" + incident};
  ASSERT_TRUE(manager->Send(m, {}));
  auto shown = Notified();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["appName"], "Vellastone");
  EXPECT_EQ(shown[0]["replacesId"], 0);
  EXPECT_EQ(shown[0]["appIcon"], "vellastone");
  EXPECT_EQ(shown[0]["summary"], "Vellastone · High alert <b>");
  EXPECT_EQ(shown[0]["body"],
            "kitchen-tablet · 192.168.1.20 → SSH &amp; &#34;Telnet&#34;\nTried &#39;root&#39; as user · Next step: x&gt;y");
  EXPECT_EQ(shown[0]["actions"], Value::array({"default", "Open incident"}));
  EXPECT_EQ(base::json::Write(shown[0]["hints"]),
            R"({"desktop-entry":["String","vellastone"],"category":["String","security"],"urgency":["Byte",1]})");
  EXPECT_EQ(shown[0]["expireTimeout"], -1);

  Control("Click", shown[0]["id"], "default");
  ASSERT_TRUE(WaitLaunched(1));
  EXPECT_EQ(Launched(), std::vector<std::string>{"incident/" + incident});

  // A second click on the same notification opens nothing; the next notification's click,
  // handled after it, proves it was seen.
  Control("Click", shown[0]["id"], "default");
  ASSERT_TRUE(manager->Send(Alert(std::string(24, 'b')), {}));
  Control("Click", Notified()[1]["id"], "default");
  ASSERT_TRUE(WaitLaunched(2));
  EXPECT_EQ(Launched().size(), 2u);

  manager->Close();
  auto after = manager->Send(Alert(incident), {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "desktop notifications stopped");
}

TEST_F(LinuxDriverTest, ClicksThatOpenNothing) {
  StartService();
  auto driver = NewDriver();
  const auto send = [&](const std::string& incident) {
    ASSERT_TRUE(driver->Send(Deadline::In(8s), Alert(incident)));
  };
  send(std::string(24, '1'));
  Control("Close", 1);
  Control("Click", 1, "default");  // closed before the click
  send(std::string(24, '2'));
  Control("Click", 2, "other");  // not the default action
  // A signal from another sender than the notification service.
  auto stranger = base::RunCommand({"/usr/bin/dbus-send", "--session", "--type=signal", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications.ActionInvoked", "uint32:2", "string:default"},
                                   10s, 1 << 16);
  ASSERT_TRUE(stranger && stranger->status.Success());
  send(std::string(24, '3'));
  Control("Click", 3, "default");
  ASSERT_TRUE(WaitLaunched(1));
  EXPECT_EQ(Launched(), std::vector<std::string>{"incident/" + std::string(24, '3')});
}

TEST_F(LinuxDriverTest, RememberedNotificationsAreBoundedAndExpire) {
  StartService();
  auto driver = NewDriver();
  for (int i = 0; i < 129; ++i) {
    ++nowMs_;
    ASSERT_TRUE(driver->Send(Deadline::In(8s), Alert(fmt::format("{:024x}", i + 1))));
  }
  Control("Click", 1, "default");  // evicted by the 129th
  Control("Click", 2, "default");
  ASSERT_TRUE(WaitLaunched(1));
  EXPECT_EQ(Launched(), std::vector<std::string>{"incident/" + fmt::format("{:024x}", 2)});

  nowMs_ += std::chrono::milliseconds(48h).count();
  Control("Click", 3, "default");  // 48 hours old
  ASSERT_TRUE(driver->Send(Deadline::In(8s), Alert(std::string(24, 'f'))));
  Control("Click", 130, "default");
  ASSERT_TRUE(WaitLaunched(2));
  EXPECT_EQ(Launched().size(), 2u);
}

TEST_F(LinuxDriverTest, ServiceWithoutActions) {
  StartService(false);
  auto driver = NewDriver();
  const State s = driver->Status(Deadline::In(4s));
  EXPECT_EQ(s.state, "ready");
  EXPECT_FALSE(s.clickSupported);
  EXPECT_EQ(s.detail, "This desktop displays alerts but does not support clicking to open an incident");
  ASSERT_TRUE(driver->Send(Deadline::In(8s), Alert(std::string(24, 'a'))));
  ASSERT_EQ(Notified().size(), 1u);
  EXPECT_EQ(Notified()[0]["actions"], Value::array());
}

TEST_F(LinuxDriverTest, RestartedServiceFailsOneSendThenReconnects) {
  StartService();
  auto driver = NewDriver();
  ASSERT_TRUE(driver->Send(Deadline::In(8s), Alert(std::string(24, 'a'))));
  service_.Stop();
  StartService();
  auto sent = driver->Send(Deadline::In(8s), Alert(std::string(24, 'b')));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "desktop notification service restarted; delivery will retry");
  ASSERT_TRUE(driver->Send(Deadline::In(8s), Alert(std::string(24, 'c'))));
  // The new service numbers from 1 again; its first notification is the one just sent.
  Control("Click", 1, "default");
  ASSERT_TRUE(WaitLaunched(1));
  EXPECT_EQ(Launched(), std::vector<std::string>{"incident/" + std::string(24, 'c')});
}

TEST_F(LinuxDriverTest, UnavailableStates) {
  auto driver = NewDriver();
  struct Case {
    std::string address;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {bus_.Line(), "desktop notification service is not running"},
      {"unix:path=" + dir_ / "missing", "desktop session notification service unavailable"},
      {"tcp:host=127.0.0.1,port=1", kNoDesktopSession},
  };
  for (const auto& c : cases) {
    setenv("DBUS_SESSION_BUS_ADDRESS", c.address.c_str(), 1);
    const State s = driver->Status(Deadline::In(4s));
    EXPECT_EQ(s.state, "unavailable") << c.address;
    EXPECT_EQ(s.detail, c.detail) << c.address;
    EXPECT_FALSE(s.clickSupported);
    auto sent = driver->Send(Deadline::In(8s), Alert(std::string(24, 'a')));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.detail);
  }
  // Once the service appears, the next call connects.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Line().c_str(), 1);
  StartService();
  EXPECT_EQ(driver->Status(Deadline::In(4s)).state, "ready");
}

TEST(SessionBusAddress, FromTheEnvironment) {
  struct Case {
    const char* bus;      // nullptr: unset
    const char* runtime;  // nullptr: unset
    std::string want;     // empty: refused
  };
  const std::vector<Case> cases = {
      {"unix:path=/run/user/1000/bus", nullptr, "unix:path=/run/user/1000/bus"},
      {"", "/run/user/1000", "unix:path=/run/user/1000/bus"},
      {nullptr, "/run/user/1000", "unix:path=/run/user/1000/bus"},
      {"unix:abstract=/tmp/dbus-x,guid=0123", "/run/user/1000", "unix:abstract=/tmp/dbus-x,guid=0123"},
      {"unix:path=/a;unix:path=/b", nullptr, ""},
      {"tcp:host=localhost,port=1234", "/run/user/1000", ""},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    c.bus ? setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
    c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
    auto got = SessionBusAddress();
    if (c.want.empty()) {
      ASSERT_FALSE(got) << (c.bus ? c.bus : "(unset)");
      EXPECT_EQ(got.error().Message(), kNoDesktopSession);
    } else {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace desktop
