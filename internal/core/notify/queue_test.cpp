#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/random.h"
#include "core/notify/notify.h"
#include "core/store/store.h"
#include "core/store/store_fixture.h"
#include "testpeer/testpeer.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

Incident Decoy() {
  Incident i;
  i.id = base::NewID();
  i.sourceIp = "192.168.1.50";
  i.moduleId = "ssh";
  i.targets = {{"ssh", 22}};
  i.summary = "Tried to sign in";
  i.severity = "medium";
  i.status = "new";
  i.count = 1;
  i.firstSeen = i.lastSeen = base::Now();
  i.recommendation = {.title = "Check the device", .steps = {"Find it.", "Update it."}};
  return i;
}

Incident Discovery(std::vector<int64_t> ports) {
  Incident i = Decoy();
  i.origin = "discovery";
  i.targets.clear();
  i.sourceIp = "192.168.1.9";
  i.deviceName = "nas.local";
  i.summary = "New services";
  i.severity = "info";
  i.exposedPorts = std::move(ports);
  i.recommendation = {.title = "Close it"};
  return i;
}

TEST(NotificationTexts, ByOrigin) {
  Incident decoy = Decoy();

  Incident external = Decoy();
  external.origin = "external";
  external.severity = "high";
  external.sourceIp = "203.0.113.7";
  external.summary = "Port reachable";
  external.exposedPorts = {443, 8443};
  external.risk = risk::Assessment{.port = 443, .level = "medium", .title = "Web admin exposed", .service = "https"};
  external.recommendation = {};

  Incident discovery = Discovery({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  discovery.risk = risk::Assessment{.port = 23, .level = "high", .title = "Telnet open", .service = "telnet"};
  Incident single = Discovery({23});
  single.risk = discovery.risk;
  single.risk->level = "unknown";

  Incident system = Decoy();
  system.origin = "system";
  system.summary = "Decoy stopped";
  system.recommendation = {.title = "Restart"};

  Incident sample = Decoy();
  sample.synthetic = true;
  sample.severity = "weird";
  sample.targets.clear();
  sample.summary = "Login password=hunter2";
  sample.recommendation = {};

  const std::vector<std::pair<Incident, std::string>> cases = {
      {decoy,
       "Vellastone · MODERATE\nTried to sign in\nSource: 192.168.1.50\nDecoy: ssh · port 22\nOpen Vellastone to review "
       "the recorded activity.\nRecommended action: Check the device\nFind it. Update it."},
      {external,
       "Vellastone · HIGH · INTERNET EXPOSURE\nPort reachable\nPublic target: 203.0.113.7\nObserved by a Vellastone "
       "external scanner.\nPorts: TCP 443, TCP 8443\nService risk: Moderate · Web admin exposed (TCP 443 · https)\n"
       "Recommended action: "},
      {discovery,
       "Vellastone · INFO\nNew services\nDevice: 192.168.1.9\nObserved by Vellastone network discovery.\nOpen Vellastone "
       "to review the service details.\nPorts: TCP 1, TCP 2, TCP 3, TCP 4, TCP 5, TCP 6, TCP 7, TCP 8, +2 more\n"
       "Highest service risk: High · Telnet open (TCP 23 · telnet)\nRecommended action: Close it"},
      {single,
       "Vellastone · INFO\nNew services\nDevice: 192.168.1.9\nObserved by Vellastone network discovery.\nOpen Vellastone "
       "to review the service details.\nPorts: TCP 23\nService risk: Info · Telnet open (TCP 23 · telnet)\n"
       "Recommended action: Close it"},
      {system, "Vellastone · MONITORING\nDecoy stopped\nOpen Vellastone to review the coverage gap.\nRecommended action: "
               "Restart"},
      {sample,
       "[SAMPLE INCIDENT]\nVellastone · WEIRD\nLogin password=[redacted]\nSource: 192.168.1.50\nDecoy: ssh\nOpen "
       "Vellastone to review the recorded activity.\nRecommended action: "},
  };
  for (const auto& [incident, want] : cases) EXPECT_EQ(IncidentNotificationText(incident), want);
  EXPECT_EQ(DiscoveryPortList(8, Discovery({22, 80, 443})), "TCP 22, TCP 80, TCP 443");
  EXPECT_EQ(DiscoveryPortList(8, Discovery({})), "");
}

// A desktop notifier that records what it is asked to show.
class FakeNotifier : public desktop::Notifier {
 public:
  void Authorize() override {}
  void Close() override {}
  base::Status Send(const desktop::Message& m, std::stop_token) override {
    sent.push_back(m);
    if (!failure.empty()) return base::Fail(failure);
    return {};
  }
  desktop::State Status() override { return {}; }

  std::vector<desktop::Message> sent;
  std::string failure;
};

class NotifyTest : public OpenedStoreFixture {
 protected:
  void Put(const Incident& i) {
    ASSERT_TRUE(Sql()->Exec(
        "INSERT OR REPLACE INTO incidents(id, source, mac, updated, synthetic, data) VALUES(?, ?, ?, ?, ?, ?)", i.id,
        i.sourceIp, i.sourceMac, i.lastSeen.UnixMilli(), i.synthetic, base::json::Encode(i)));
  }
  Incident Rec(const std::string& severity, const std::string& source = "192.168.1.50") {
    Event e;
    e.sourceIp = source;
    e.destination = "192.168.1.2:22";
    e.moduleId = "ssh";
    e.kind = "command";
    e.summary = "Ran a command as " + severity;
    e.severity = severity;
    auto r = store_->Record(std::move(e));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->incident : Incident{};
  }
  std::vector<Delivery> All() { return store_->Deliveries(false); }
  int64_t Marks() { return Count("SELECT count(*) FROM settings WHERE key LIKE 'sent-%'"); }
  // Makes every pending row due now without touching the delivery's own record.
  void MakeDue() { ASSERT_TRUE(Sql()->Exec("UPDATE deliveries SET next=0 WHERE state='pending'")); }
  NotificationSender Sender() {
    return NotificationSender(*store_, [this] { return config_; }, &desktop_, [this](std::string t) { topics_.push_back(t); },
                              diagnostics::New(dir_, "service"));
  }

  Config config_ = [] {
    Config c = DefaultConfig();
    c.notifications = {{.id = "local-desktop", .kind = "desktop", .name = "This computer", .enabled = true}};
    return c;
  }();
  FakeNotifier desktop_;
  std::vector<std::string> topics_;
};

TEST_F(NotifyTest, QueueingPerChannelWithRepeatSuppression) {
  config_.notifications = {
      {.id = "a", .kind = "slack", .name = "A", .enabled = true, .url = "https://127.0.0.1:1/a"},
      {.id = "b", .kind = "slack", .name = "B", .enabled = false, .url = "https://127.0.0.1:1/b"},
      {.id = "c", .kind = "webhook", .name = "C", .enabled = true, .url = "https://127.0.0.1:1/c"},
      {.id = "d", .kind = "desktop", .name = "D", .enabled = true},
  };
  Incident incident = Rec("medium");
  QueueNotifications(*store_, config_, incident);
  auto rows = All();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& d : rows) {
    EXPECT_EQ(d.state, "pending");
    EXPECT_EQ(d.severity, "medium");
    EXPECT_EQ(d.incidentId, incident.id);
    EXPECT_EQ(d.attempts, 0);
    EXPECT_EQ(d.payload, IncidentNotificationText(*store_->IncidentHeader(incident.id)));
    EXPECT_NE(d.channel, "b");
  }
  EXPECT_EQ(Marks(), 3);

  // The same severity within 15 minutes queues nothing; a rise queues on every enabled channel.
  QueueNotifications(*store_, config_, Rec("medium"));
  EXPECT_EQ(All().size(), 3u);
  ASSERT_EQ(Rec("high").id, incident.id);
  QueueNotifications(*store_, config_, incident);
  EXPECT_EQ(All().size(), 6u);
  QueueNotifications(*store_, config_, incident);
  EXPECT_EQ(All().size(), 6u);

  // After 15 minutes the same severity queues again.
  ASSERT_TRUE(Sql()->Exec("UPDATE settings SET value=json_set(value, '$.At', ?) WHERE key LIKE 'sent-%'",
                                base::Now().Add(-16min).Format()));
  QueueNotifications(*store_, config_, incident);
  EXPECT_EQ(All().size(), 9u);
  auto db = Sql();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn);
  auto text = GetSettingText(*conn, "sent-a-" + incident.id);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"At\":\"")) << *text;
  EXPECT_NE(text->find("\"Severity\":\"high\""), std::string::npos) << *text;
}

TEST_F(NotifyTest, QueueingSkipsWhatMustNotAlert) {
  Incident low = Rec("low", "10.0.0.1");
  Incident resolved = Rec("high", "10.0.0.2");
  ASSERT_TRUE(store_->EditIncident(resolved.id, "resolved", "", {}));
  Incident muted = Rec("high", "10.0.0.3");
  ASSERT_TRUE(store_->EditIncident(muted.id, "new", "", base::Now().Add(1h)));
  for (const auto& i : {low, resolved, muted, Incident{.id = "gone"}}) QueueNotifications(*store_, config_, i);
  EXPECT_TRUE(All().empty());
  EXPECT_EQ(Marks(), 0);
  config_.alertThreshold = "low";
  QueueNotifications(*store_, config_, low);
  EXPECT_EQ(All().size(), 1u);
}

TEST_F(NotifyTest, ModuleNoticesOncePerQuarterHour) {
  config_.notifications.push_back({.id = "hook", .kind = "webhook", .name = "Hook", .enabled = true, .url = "https://x/"});
  ModuleNotice(*store_, config_, "repository", "The module update check failed. Existing monitoring continues.");
  ModuleNotice(*store_, config_, "repository", "Something else.");
  ModuleNotice(*store_, config_, "ssh", "password=hunter2 changed");
  auto rows = All();
  ASSERT_EQ(rows.size(), 4u);
  int repository = 0;
  for (const auto& d : rows) {
    EXPECT_TRUE(d.severity.empty());
    if (d.incidentId == "module-repository") {
      ++repository;
      EXPECT_EQ(d.payload,
                "Vellastone module update\nThe module update check failed. Existing monitoring continues.\nOpen Decoys "
                "to review the change.");
    } else {
      EXPECT_EQ(d.payload, "Vellastone module update\npassword=[redacted] changed\nOpen Decoys to review the change.");
    }
  }
  EXPECT_EQ(repository, 2);
}

TEST_F(NotifyTest, DesktopMessages) {
  config_.modules = {{.id = "ssh", .name = "SSH server"}};
  Incident local = Decoy();
  local.sourceIp = "127.0.0.1";
  local.severity = "high";
  local.count = 3;
  local.recommendation = {.title = "Block it"};
  Put(local);

  store_->ObserveDevice("192.168.1.20", "aa:bb:cc:00:11:22", "kitchen-tablet", "");
  Incident known = Decoy();
  known.sourceIp = "192.168.1.20";
  known.sourceMac = "AA:BB:CC:00:11:22";
  known.severity = "low";
  known.recommendation = {};
  Put(known);

  Incident discovery = Discovery({1, 2, 3, 4, 5, 6, 7});
  Put(discovery);
  Incident external = Decoy();
  external.origin = "external";
  external.sourceIp = "203.0.113.7";
  external.recommendation = {};
  Put(external);
  Incident sample = Decoy();
  sample.synthetic = true;
  sample.sourceMac = "aa:bb:cc:00:11:22";
  sample.recommendation = {};
  Put(sample);
  const std::string gone = base::NewID();

  struct Case {
    Delivery delivery;
    desktop::Message want;
  };
  auto d = [](std::string incident, std::string payload = "payload") {
    return Delivery{.severity = "medium", .id = "d1", .incidentId = std::move(incident), .payload = std::move(payload)};
  };
  const std::vector<Case> cases = {
      {d("module-ssh", "token=abc"), {"d1", "Vellastone · Decoy update", "", "token=[redacted]", "decoys", "medium"}},
      {d("test"), {"d1", "Vellastone", "", "payload", "notifications", "medium"}},
      {d(gone),
       {"d1", "Vellastone", "",
        "Recorded activity is no longer available. Open Vellastone to review retention settings.", "incident/" + gone,
        "medium"}},
      {d(local.id),
       {"d1", "Vellastone · High alert", "This computer · 127.0.0.1 → SSH server · port 22",
        "Tried to sign in · Next step: Block it · 3 recorded actions", "incident/" + local.id, "medium"}},
      {d(known.id),
       {"d1", "Vellastone · Low alert", "kitchen-tablet · 192.168.1.20 → SSH server · port 22", "Tried to sign in",
        "incident/" + known.id, "medium"}},
      {d(discovery.id),
       {"d1", "Vellastone · Info alert", "nas.local · 192.168.1.9 · Network discovery",
        "New services · TCP 1, TCP 2, TCP 3, TCP 4, TCP 5, TCP 6, +1 more · Next step: Close it",
        "incident/" + discovery.id, "medium"}},
      {d(external.id),
       {"d1", "Vellastone · Moderate alert", "203.0.113.7 · Internet exposure", "Tried to sign in",
        "incident/" + external.id, "medium"}},
      {d(sample.id),
       {"d1", "Vellastone · Sample incident", "192.168.1.50 → SSH server · port 22", "Tried to sign in",
        "incident/" + sample.id, "medium"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::Encode(DesktopMessage(*store_, config_, c.delivery)), base::json::Encode(c.want))
        << c.delivery.incidentId;
  }
}

TEST_F(NotifyTest, SenderSettlesRowsAndBroadcasts) {
  Incident incident = Rec("high");
  config_.notifications.push_back({.id = "gone-later", .kind = "desktop", .name = "Old", .enabled = true});
  QueueNotifications(*store_, config_, incident);
  ASSERT_EQ(All().size(), 2u);
  config_.notifications.pop_back();
  auto sender = Sender();
  sender.Tick(base::Now());
  for (const auto& d : All()) {
    if (d.channel == "gone-later") {
      EXPECT_EQ(d.state, "cancelled");
      EXPECT_EQ(d.error, "Channel disabled");
    } else {
      EXPECT_EQ(d.state, "delivered");
      EXPECT_EQ(d.error, "");
    }
    EXPECT_EQ(d.attempts, 1);
  }
  ASSERT_EQ(desktop_.sent.size(), 1u);
  EXPECT_EQ(desktop_.sent[0].target, "incident/" + incident.id);
  EXPECT_EQ(topics_, (std::vector<std::string>{"delivery", "delivery"}));

  // Queued, then resolved or below a raised threshold: cancelled at send time. A cancelled row
  // is never retried.
  Incident later = Rec("medium", "10.9.9.9");
  QueueNotifications(*store_, config_, later);
  Incident resolvedLater = Rec("high", "10.9.9.8");
  QueueNotifications(*store_, config_, resolvedLater);
  ASSERT_TRUE(store_->EditIncident(resolvedLater.id, "resolved", "", {}));
  config_.alertThreshold = "high";
  sender.Tick(base::Now());
  for (const auto& d : All()) {
    if (d.incidentId == later.id || d.incidentId == resolvedLater.id) {
      EXPECT_EQ(d.state, "cancelled");
      EXPECT_EQ(d.error, "Alert suppressed by current threshold or incident review settings");
    }
  }
  EXPECT_EQ(desktop_.sent.size(), 1u);

  // The desktop's own failure text is what the user sees.
  config_.alertThreshold = "medium";
  desktop_.failure = "desktop notification service restarted;\tdelivery will retry";
  QueueNotifications(*store_, config_, Rec("high", "10.9.9.7"));
  sender.Tick(base::Now());
  bool seen = false;
  for (const auto& d : All()) {
    if (d.state != "pending") continue;
    seen = true;
    EXPECT_EQ(d.error, "desktop notification service restarted; delivery will retry");
    EXPECT_EQ(d.attempts, 1);
  }
  EXPECT_TRUE(seen);
}

// A service started outside a signed-in desktop: the desktop channel says so in a sentence, and
// its delivery fails at the first attempt instead of retrying what cannot succeed.
TEST_F(NotifyTest, WithoutADesktopSessionADesktopDeliveryFailsAtOnce) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  auto manager = desktop::New(dir_);
  EXPECT_EQ(manager->Status().detail, desktop::kNoDesktopSession);
  NotificationSender sender(*store_, [this] { return config_; }, manager.get(), {}, diagnostics::New(dir_, "service"));
  QueueNotifications(*store_, config_, Rec("high"));
  sender.Tick(base::Now());
  const auto rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "failed");
  EXPECT_EQ(rows[0].attempts, 1);
  EXPECT_EQ(rows[0].error, desktop::kNoDesktopSession);
  manager->Close();
}

class SenderOverHTTPS : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    auto ca = testpeer::MakeTestCA(peerDir_.Path());
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    setenv("VELLASTONE_CA_FILE", ca_.caFile.c_str(), 1);
    auto peer = testpeer::Start({testpeer::kPython, testpeer::SourcePath("internal/core/notify/testdata/https_peer.py"),
                                 "--cert", ca_.certFile, "--key", ca_.keyFile, "--log", peerDir_ / "https.log"});
    ASSERT_TRUE(peer) << peer.error().Message();
    https_ = std::move(*peer);
    base_ = "https://127.0.0.1:" + std::to_string(https_.Port());
  }
  std::vector<Value> Requests() { return testpeer::ReadLines(peerDir_ / "https.log"); }

  testpeer::TempDir peerDir_;
  testpeer::TestCA ca_;
  testpeer::Peer https_;
  std::string base_;
};

TEST_F(SenderOverHTTPS, FailingEndpointRetriesThenFails) {
  config_.notifications = {{.id = "hook", .kind = "webhook", .name = "Hook", .enabled = true,
                            .url = base_ + "/answer/500/none/hooks-secret"}};
  QueueNotifications(*store_, config_, Rec("high"));
  auto sender = Sender();
  base::Time now = base::Time::FromUnixMilli(base::Now().UnixMilli());
  const base::Time queued = now;
  std::vector<int64_t> triedAt;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    triedAt.push_back(now.Sub(queued) / 1min);
    sender.Tick(now);
    auto rows = All();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attempts, attempt);
    EXPECT_EQ(rows[0].error, "Delivery failed; verify the channel settings and connectivity");
    if (attempt < 5) {
      ASSERT_EQ(rows[0].state, "pending");
      EXPECT_EQ(rows[0].next, now.Add(std::chrono::minutes(1 << attempt)));
      now = rows[0].next;
      MakeDue();
    } else {
      EXPECT_EQ(rows[0].state, "failed");
    }
  }
  EXPECT_EQ(triedAt, (std::vector<int64_t>{0, 2, 6, 14, 30}));
  EXPECT_EQ(Requests().size(), 5u);
  sender.Tick(now);
  EXPECT_EQ(Requests().size(), 5u);

  // No secret reaches the diagnostics log.
  std::ifstream log(dir_ + "/diagnostics/service.jsonl");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("\"notification.failed\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"count\":5"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("hooks-secret"), std::string::npos);
}

TEST_F(SenderOverHTTPS, PermanentFailureAndDiscoveryTextAtSendTime) {
  const std::string token = "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5";
  const std::string api = base_ + "/answer/429/none";
  setenv("VELLASTONE_PUSHOVER_API", api.c_str(), 1);
  config_.alertThreshold = "info";
  config_.notifications = {
      {.id = "push", .kind = "pushover", .name = "Phone", .enabled = true, .token = token, .userKey = token},
      {.id = "hook", .kind = "webhook", .name = "Hook", .enabled = true, .url = base_ + "/hook"},
  };
  Incident found = Discovery({22});
  Put(found);
  QueueNotifications(*store_, config_, found);
  found.exposedPorts = {22, 8080};
  Put(found);
  Sender().Tick(base::Now());
  for (const auto& d : All()) {
    if (d.channel == "push") {
      EXPECT_EQ(d.state, "failed");
      EXPECT_EQ(d.attempts, 1);
      EXPECT_EQ(d.error, "Pushover quota reached. Check usage in your Pushover account.");
    } else {
      EXPECT_EQ(d.state, "delivered");
    }
  }
  bool hook = false;
  for (const auto& r : Requests()) {
    if (r["path"] != "/hook") continue;
    hook = true;
    EXPECT_NE(r["body"].get<std::string>().find("Ports: TCP 22, TCP 8080"), std::string::npos) << r["body"];
  }
  EXPECT_TRUE(hook);
}

TEST_F(NotifyTest, IncidentMailEndToEnd) {
  testpeer::TempDir peerDir;
  auto ca = testpeer::MakeTestCA(peerDir.Path());
  ASSERT_TRUE(ca) << ca.error().Message();
  setenv("VELLASTONE_CA_FILE", ca->caFile.c_str(), 1);
  auto smtp = testpeer::Start({testpeer::kPython, testpeer::SourcePath("internal/core/notify/testdata/smtp_peer.py"),
                               "--cert", ca->certFile, "--key", ca->keyFile, "--log", peerDir / "smtp.log"});
  ASSERT_TRUE(smtp) << smtp.error().Message();
  config_.notifications = {{.id = "mail", .kind = "email", .name = "Mail", .enabled = true, .host = "127.0.0.1",
                            .port = smtp->Port(), .username = "monitor", .password = "mail-password",
                            .from = "monitor@home.test", .to = "owner@home.test"}};
  auto sender = Sender();
  auto mails = [&] { return testpeer::ReadLines(peerDir / "smtp.log"); };

  Incident incident = Rec("medium");
  QueueNotifications(*store_, config_, incident);
  sender.Tick(base::Now());
  ASSERT_EQ(mails().size(), 1u);
  const std::string content = mails()[0]["content"];
  std::string body = IncidentNotificationText(*store_->IncidentHeader(incident.id));
  for (size_t pos = 0; (pos = body.find('\n', pos)) != std::string::npos; pos += 2) body.replace(pos, 1, "\r\n");
  EXPECT_EQ(content, "From: monitor@home.test\r\nTo: owner@home.test\r\nSubject: Vellastone activity\r\n"
                     "Content-Type: text/plain; charset=UTF-8\r\n\r\n" + body + "\r\n");
  EXPECT_NE(content.find("Vellastone · MODERATE\r\n"), std::string::npos);

  QueueNotifications(*store_, config_, Rec("medium"));
  sender.Tick(base::Now());
  EXPECT_EQ(mails().size(), 1u);
  QueueNotifications(*store_, config_, Rec("high"));
  sender.Tick(base::Now());
  ASSERT_EQ(mails().size(), 2u);
  EXPECT_NE(mails()[1]["content"].get<std::string>().find("Vellastone · HIGH\r\n"), std::string::npos);
  for (const auto& d : All()) EXPECT_EQ(d.state, "delivered");
}

TEST_F(NotifyTest, TestRoute) {
  config_.notifications = {
      {.id = "local-desktop", .kind = "desktop", .name = "This computer", .enabled = true},
      {.id = "mail", .kind = "email", .name = "Mail", .enabled = true, .host = "127.0.0.1"},
      {.id = "off", .kind = "email", .name = "Off", .enabled = false},
  };
  auto broadcast = [this](std::string t) { topics_.push_back(t); };
  struct Case {
    std::string id;
    int status;
    std::string body;  // empty: checked below
  };
  const std::vector<Case> cases = {
      {"nope", 404, R"({"error":"channel not found"})"},
      {"off", 409, R"({"error":"enable this channel before sending a test"})"},
      {"mail", 202, R"({"ok":true})"},
      {"local-desktop", 202, ""},
  };
  for (const auto& c : cases) {
    const RouteReply reply = NotificationTest(*store_, config_, c.id, broadcast);
    EXPECT_EQ(reply.status, c.status) << c.id;
    if (!c.body.empty()) EXPECT_EQ(base::json::Write(reply.body), c.body) << c.id;
  }
  Delivery channelTest, sample;
  for (const auto& d : All()) (d.channel == "mail" ? channelTest : sample) = d;
  EXPECT_EQ(channelTest.incidentId, "test");
  EXPECT_EQ(channelTest.payload, "Vellastone test notification. Your notification channel is connected.");
  EXPECT_FALSE(channelTest.test);
  EXPECT_TRUE(sample.test);
  EXPECT_EQ(sample.severity, "medium");
  auto incident = store_->IncidentHeader(sample.incidentId);
  ASSERT_TRUE(incident);
  EXPECT_TRUE(incident->synthetic);
  EXPECT_EQ(incident->sourceIp, "127.0.0.1");
  EXPECT_EQ(sample.payload, "Sample: a device tried to sign in to the SSH decoy");
  EXPECT_EQ(topics_, std::vector<std::string>{"incident"});

  // The sample goes out even below the threshold; its message is the sample's.
  config_.alertThreshold = "high";
  Sender().Tick(base::Now());
  ASSERT_EQ(desktop_.sent.size(), 1u);
  EXPECT_EQ(desktop_.sent[0].title, "Vellastone · Sample incident");
  EXPECT_EQ(desktop_.sent[0].subtitle, "This computer · 127.0.0.1 → Secure shell");
}

}  // namespace
}  // namespace core
