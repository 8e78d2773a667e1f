#include "core/sharing/sharing.h"

#include <gtest/gtest.h>

#include "core/config/helpers.h"
#include "core/store/store_fixture.h"
#include "testpeer/testpeer.h"

namespace core {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

SharingPreferences Profile(std::string profile, SharingFields fields = {}) {
  return {.enabled = true, .profile = std::move(profile), .fields = fields};
}

Event Decoy() {
  Event e;
  e.sourceIp = "192.168.1.20";
  e.sourceMac = "00:1b:a9:12:34:56";
  e.destination = "192.168.1.10:6379";
  e.moduleId = "redis";
  e.kind = "command";
  e.detection = "access.interaction";
  e.summary = "Sent a command";
  e.severity = "medium";
  e.at = base::Time::FromUnix(1767268800, 250'000'000);
  return e;
}

std::vector<std::string> Keys(const json::Value& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

TEST(SharingObservation, MinimalHoldsOnlyTheFixedMembers) {
  const json::Value o = SharingObservation(Decoy(), Profile("minimal"));
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"manufacturerPrefix", "destinationPort", "severity", "timestamp",
                                                "module"}));
  EXPECT_EQ(o["manufacturerPrefix"], "00:1B:A9");
  EXPECT_EQ(o["destinationPort"], 6379);
  EXPECT_EQ(o["severity"], "moderate");
  EXPECT_EQ(o["timestamp"], "2026-01-01T12:00:00.25Z");

  struct Case {
    std::string mac, destination, severity, module;
    json::Value prefix, port;
    std::string want;
    bool hasModule;
  };
  const Case cases[] = {
      {"02:11:22:33:44:55", "192.168.1.10", "high", "ssh", nullptr, nullptr, "high", true},  // local MAC, no port
      {"", "[2001:db8::1]:22", "critical", std::string(101, 'm'), nullptr, 22, "low", false},
      {"00-1B-A9-12-34-56", "192.168.1.10:0", "info", "a b", "00:1B:A9", nullptr, "info", false},
  };
  for (const Case& c : cases) {
    Event e = Decoy();
    e.sourceMac = c.mac;
    e.destination = c.destination;
    e.severity = c.severity;
    e.moduleId = c.module;
    const json::Value got = SharingObservation(e, Profile("minimal"));
    EXPECT_EQ(got["manufacturerPrefix"], c.prefix) << c.mac;
    EXPECT_EQ(got["destinationPort"], c.port) << c.destination;
    EXPECT_EQ(got["severity"], c.want) << c.severity;
    EXPECT_EQ(got.contains("module"), c.hasModule) << c.module;
  }
}

TEST(SharingObservation, ContextLeavesUnsafeValuesOut) {
  Event e = Decoy();
  e.kind = "stream request";
  e.origin = "discovery";
  const json::Value o = SharingObservation(e, Profile("context"));
  EXPECT_FALSE(o.contains("kind"));
  EXPECT_EQ(o["detection"], "access.interaction");
  EXPECT_EQ(o["origin"], "discovery");
  EXPECT_FALSE(o.contains("sourceIp"));
  e.origin.clear();
  EXPECT_EQ(SharingObservation(e, Profile("context"))["origin"], "decoy");
}

TEST(SharingPreview, FullMasksSecretsAndCustomMayKeepThem) {
  const json::Value full = SharingPreview(Profile("full"));
  EXPECT_EQ(full["schemaVersion"], 1);
  EXPECT_EQ(full["id"], "000000000000000000000000");
  const json::Value& o = full["observation"];
  EXPECT_EQ(o["sourceIp"], "192.0.2.20");
  EXPECT_EQ(o["destinationIp"], "192.0.2.10");
  EXPECT_EQ(o["sourceMac"], "00:11:22:33:44:55");
  EXPECT_EQ(o["deviceName"], "Example device");
  EXPECT_EQ(o["summary"], "Attempted to sign in to SSH");
  EXPECT_EQ(o["timestamp"], "2026-01-01T12:00:00Z");
  for (const char* key : {"evidence", "rawEvidence"}) {
    const std::string text = o[key];
    EXPECT_EQ(text.find("demo-credentials"), std::string::npos) << text;
    EXPECT_NE(text.find("username=admin"), std::string::npos) << text;
  }
  const json::Value custom = SharingPreview(Profile("custom", {.evidence = true, .secretValues = true}));
  EXPECT_EQ(custom["observation"]["evidence"], "username=admin password=demo-credentials");
  EXPECT_FALSE(custom["observation"].contains("rawEvidence"));
}

TEST(SharingPolicy, FollowsTheEffectiveSwitchesOnly) {
  const SharingFields all{true, true, true, true, true, true, true, true, false};
  EXPECT_EQ(SharingPolicy(Profile("full")), SharingPolicy(Profile("custom", all)));
  EXPECT_NE(SharingPolicy(Profile("full")), SharingPolicy(Profile("context")));
  SharingPreferences off = Profile("full");
  off.enabled = false;
  EXPECT_NE(SharingPolicy(off), SharingPolicy(Profile("full")));
  EXPECT_EQ(SharingPolicy(off).size(), 64u);
  EXPECT_EQ(SharingPolicy(Profile("minimal", all)), SharingPolicy(Profile("minimal")));
}

TEST(SharingText, CutsOnACharacterBoundary) {
  EXPECT_EQ(SharingText("abc", 3, true), "abc");
  EXPECT_EQ(SharingText("ab\xc3\xa9z", 3, true), "ab\u2026 [truncated]");
  EXPECT_EQ(SharingText("a\xff", 8, true), "a\ufffd");
  EXPECT_EQ(SharingText("password=hunter2", 100, false).find("hunter2"), std::string::npos);
  EXPECT_EQ(SharingText("password=hunter2", 100, true), "password=hunter2");
}

TEST(RetryAfter, SecondsAndDates) {
  const base::Time now = base::Time::FromUnix(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(RetryAfter("120", now), 120s);
  EXPECT_EQ(RetryAfter("864000", now), 86400s);
  EXPECT_EQ(RetryAfter("Sun, 06 Nov 1994 08:51:37 GMT", now), 120s);
  EXPECT_EQ(RetryAfter("Sunday, 06-Nov-94 08:51:37 GMT", now), 120s);
  EXPECT_EQ(RetryAfter("Sun Nov  6 08:51:37 1994", now), 120s);
  EXPECT_EQ(RetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), 0s);
  EXPECT_EQ(RetryAfter("Sun, 16 Nov 1994 08:00:00 GMT", now), 86400s);
  EXPECT_EQ(RetryAfter("0", now), std::nullopt);
  EXPECT_EQ(RetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(RetryAfter("", now), std::nullopt);
}

// A store with the sharing step, a configuration whose preferences the test sets, and rows
// looked at through a connection of the test's own.
class OutboxTest : public OpenedStoreFixture {
 protected:
  void SetUp() override {
    OpenedStoreFixture::SetUp();
    Open(AddSharingHooks({}));
    Share(Profile("full"));
  }
  void Share(std::optional<SharingPreferences> prefs) {
    Config cfg = DefaultConfig();
    cfg.sharing = std::move(prefs);
    ASSERT_TRUE(store_->Set("config", cfg));
  }
  std::string RecordOne(Event e = Decoy()) {
    e.at = Now();
    auto r = store_->Record(e);
    EXPECT_TRUE(r) << r.error().Message();
    auto row = Sql()->QueryRow("SELECT id FROM sharing_outbox ORDER BY created DESC, id DESC LIMIT 1");
    return row ? row->Text(0) : "";
  }
  struct OutboxRow {
    std::string state, message;
    int64_t attempts = 0, next = 0;
    bool payload = false;
  };
  OutboxRow Row(const std::string& id) {
    auto r = Sql()->QueryRow("SELECT state, message, attempts, next, payload<>'' FROM sharing_outbox WHERE id=?", id);
    EXPECT_TRUE(r) << id;
    return r ? OutboxRow{r->Text(0), r->Text(1), r->Int(2), r->Int(3), r->Int(4) != 0} : OutboxRow{};
  }
};

TEST_F(OutboxTest, QueuesDecoyAndDiscoveryEventsOnly) {
  const std::string id = RecordOne();
  ASSERT_EQ(id.size(), 24u);
  auto payload = Sql()->QueryRow("SELECT payload, policy FROM sharing_outbox WHERE id=?", id);
  ASSERT_TRUE(payload);
  auto envelope = json::Parse(payload->Text(0));
  ASSERT_TRUE(envelope);
  EXPECT_EQ((*envelope)["id"], id);
  EXPECT_EQ((*envelope)["observation"]["sourceIp"], "192.168.1.20");
  EXPECT_EQ(payload->Text(1), SharingPolicy(Profile("full")));
  EXPECT_EQ(Count("SELECT count(*) FROM sharing_sources JOIN events ON events.id=sharing_sources.event"), 1);

  for (const char* origin : {"system", "external"}) {
    Event e = Decoy();
    e.origin = origin;
    RecordOne(e);
  }
  Event sample = Decoy();
  sample.synthetic = true;
  RecordOne(sample);
  Event discovery = Decoy();
  discovery.origin = "discovery";
  RecordOne(discovery);
  EXPECT_EQ(Count("SELECT count(*) FROM sharing_outbox"), 2);

  Share(std::nullopt);
  RecordOne();
  Share(Profile("custom", {.secretValues = true}));
  RecordOne();
  EXPECT_EQ(Count("SELECT count(*) FROM sharing_outbox"), 2);
}

TEST_F(OutboxTest, TheNewestThousandPendingRowsSurvive) {
  const int64_t base = Now().UnixMilli() - 1000;
  auto sql = Sql();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(sql->Exec("INSERT INTO sharing_outbox(id, created, next, state, policy, payload) VALUES(?, ?, ?, "
                          "'pending', 'p', 'x')",
                          "row" + std::to_string(1000 + i), base + i, base + i));
  }
  RecordOne();
  EXPECT_EQ(Count("SELECT count(*) FROM sharing_outbox WHERE state='pending'"), 1000);
  const OutboxRow oldest = Row("row1000");
  EXPECT_EQ(oldest.state, "discarded");
  EXPECT_EQ(oldest.message, "Queue limit reached");
  EXPECT_FALSE(oldest.payload);
  EXPECT_EQ(Row("row1001").state, "pending");
}

TEST_F(OutboxTest, FinishedHistoryKeepsAWeekAndAHundredRows) {
  const int64_t now = Now().UnixMilli();
  auto sql = Sql();
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(sql->Exec("INSERT INTO sharing_outbox(id, created, next, state, policy, payload, finished) "
                          "VALUES(?, ?, ?, 'delivered', 'p', '', ?)",
                          "old" + std::to_string(100 + i), now - 1000, now, now - 1000 + i));
  }
  ASSERT_TRUE(sql->Exec("UPDATE sharing_outbox SET finished=? WHERE id='old204'", now - int64_t{8} * 86400 * 1000));
  ASSERT_TRUE(store_->Transact([&](Transaction& tx) { return TrimSharingHistory(tx, Now()); }));
  EXPECT_EQ(Count("SELECT count(*) FROM sharing_outbox"), 100);
  EXPECT_EQ(Count("SELECT count(*) FROM sharing_outbox WHERE id IN ('old204','old100','old101','old102','old103')"),
            0);
}

TEST_F(OutboxTest, SavingOtherPreferencesDiscardsPendingRows) {
  SharingSender sender(*store_, std::stop_token());
  Config context = DefaultConfig();
  context.sharing = Profile("context");
  ASSERT_TRUE(store_->Set("config", context));
  const std::string queued = RecordOne();

  // The same switches under another profile name change nothing.
  Config renamed = context;
  renamed.sharing = Profile("custom", {.context = true});
  bool alsoRan = false;
  ASSERT_TRUE(sender.SaveConfig(context, renamed, [&](Transaction&) -> base::Status {
    alsoRan = true;
    return {};
  }));
  EXPECT_TRUE(alsoRan);
  EXPECT_EQ(Row(queued).state, "pending");
  EXPECT_EQ(store_->Config().sharing, renamed.sharing);

  Config full = renamed;
  full.sharing = Profile("full");
  ASSERT_TRUE(sender.SaveConfig(renamed, full, nullptr));
  EXPECT_EQ(Row(queued).state, "discarded");
  EXPECT_EQ(Row(queued).message, "Sharing preferences changed");

  // A failing extra write saves nothing.
  Config later = full;
  later.alertThreshold = "high";
  EXPECT_FALSE(sender.SaveConfig(full, later, [](Transaction&) -> base::Status { return base::Fail("boom"); }));
  EXPECT_EQ(store_->Config().alertThreshold, "medium");
}

TEST_F(OutboxTest, StatusListsPendingBytesAndRecentRows) {
  const std::string a = RecordOne();
  const std::string b = RecordOne();
  auto status = SharingStatus(*store_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->pending, 2);
  EXPECT_EQ(status->queuedBytes, Count("SELECT sum(length(payload)) FROM sharing_outbox"));
  EXPECT_TRUE(status->endpoint.ends_with("/v1/observations"));
  ASSERT_EQ(status->recent.size(), 2u);
  EXPECT_EQ(status->recent[0].state, "pending");
  const json::Value v = json::ToValue(status->recent[0]);
  EXPECT_FALSE(v.contains("message"));
  EXPECT_TRUE(base::Time::Parse(status->recent[0].created).has_value()) << status->recent[0].created;
}

// Uploads against the loopback cloud.
class UploadTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto cloud = testpeer::StartCloud(dir_);
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    cloud_.Export();
    sender_ = std::make_unique<SharingSender>(*store_, std::stop_token());
  }
  void TearDown() override {
    sender_.reset();
    unsetenv("VELLASTONE_CLOUD_API");
    unsetenv("VELLASTONE_CA_FILE");
    OutboxTest::TearDown();
  }
  std::vector<json::Value> Uploads() {
    std::vector<json::Value> out;
    for (auto& r : cloud_.Requests()) {
      if (r["path"] == "/v1/observations") out.push_back(r);
    }
    return out;
  }
  testpeer::CloudStandIn cloud_;
  std::unique_ptr<SharingSender> sender_;
};

TEST_F(UploadTest, DeliversOnceWithItsKeyAndRetriesWhileTheCloudIsDown) {
  const std::string first = RecordOne();
  const std::string second = RecordOne();
  // The cloud is unreachable: the oldest row waits for its retry, the younger one passes it.
  setenv("VELLASTONE_CLOUD_API", "https://127.0.0.1:1", 1);
  base::Time now = Now();
  EXPECT_TRUE(sender_->Deliver(now));
  OutboxRow r = Row(first);
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.message, "API unavailable; retry scheduled");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_GE(r.next, now.Add(2min).UnixMilli());
  EXPECT_LT(r.next, now.Add(2min + 30s).UnixMilli());
  EXPECT_TRUE(sender_->Deliver(now));
  EXPECT_EQ(Row(second).attempts, 1);
  EXPECT_FALSE(sender_->Deliver(now));  // nothing due

  cloud_.Export();
  now = now.Add(3min);
  EXPECT_TRUE(sender_->Deliver(now));
  EXPECT_TRUE(sender_->Deliver(now));
  EXPECT_FALSE(sender_->Deliver(now));
  for (const std::string& id : {first, second}) {
    EXPECT_EQ(Row(id).state, "delivered");
    EXPECT_EQ(Row(id).message, "Accepted by API");
    EXPECT_FALSE(Row(id).payload);
  }
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["Idempotency-Key"], first);
  EXPECT_EQ(uploads[1]["Idempotency-Key"], second);
  EXPECT_EQ(uploads[0]["Content-Type"], "application/json");
  EXPECT_EQ(uploads[0]["Accept"], "application/json");
  EXPECT_EQ(uploads[0]["User-Agent"], "Vellastone-Sharing/1");
  auto body = json::Parse(uploads[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["id"], first);
}

TEST_F(UploadTest, AnswersDecideTheRowsState) {
  struct Case {
    json::Value observations;
    std::string state, message;
    std::chrono::seconds least;
  };
  const Case cases[] = {
      {{{"status", 503}, {"retryAfter", "3600"}}, "pending", "API returned HTTP 503; retry scheduled", 3600s},
      {{{"status", 429}, {"retryAfter", "864000"}}, "pending", "API returned HTTP 429; retry scheduled", 86400s},
      {{{"ack", "other"}}, "pending", "API acknowledgement invalid; retry scheduled", 120s},
      {{{"ack", "refused"}}, "pending", "API acknowledgement invalid; retry scheduled", 120s},
      {{{"ack", "big"}}, "pending", "API acknowledgement invalid; retry scheduled", 120s},
      {{{"status", 200}, {"ack", "none"}}, "pending", "API acknowledgement invalid; retry scheduled", 120s},
      {{{"status", 404}}, "failed", "API rejected upload (HTTP 404)", 0s},
      {{{"status", 308}}, "failed", "API rejected upload (HTTP 308)", 0s},
      {{{"status", 201}}, "delivered", "Accepted by API", 0s},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cloud_.Control({{"observations", c.observations}}));
    const std::string id = RecordOne();
    const base::Time now = Now();
    ASSERT_TRUE(sender_->Deliver(now)) << c.message;
    const OutboxRow r = Row(id);
    EXPECT_EQ(r.state, c.state) << c.observations.dump();
    EXPECT_EQ(r.message, c.message) << c.observations.dump();
    if (c.state == "pending") {
      EXPECT_GE(r.next, now.Add(c.least).UnixMilli()) << c.observations.dump();
      EXPECT_LE(r.next, now.Add(std::max<std::chrono::seconds>(c.least, 150s)).UnixMilli());
      ASSERT_TRUE(Sql()->Exec("UPDATE sharing_outbox SET state='discarded' WHERE id=?", id));
    }
  }
}

TEST_F(UploadTest, GivesUpAfterEightAttemptsAndExpiresOldRows) {
  ASSERT_TRUE(cloud_.Control({{"observations", {{"status", 500}}}}));
  const std::string tired = RecordOne();
  ASSERT_TRUE(Sql()->Exec("UPDATE sharing_outbox SET attempts=7 WHERE id=?", tired));
  ASSERT_TRUE(sender_->Deliver(Now()));
  EXPECT_EQ(Row(tired).state, "failed");
  EXPECT_EQ(Row(tired).message, "Delivery failed after eight attempts");
  EXPECT_EQ(Row(tired).attempts, 8);

  const std::string old = RecordOne();
  ASSERT_TRUE(Sql()->Exec("UPDATE sharing_outbox SET created=? WHERE id=?", Now().UnixMilli() - int64_t{8} * 86400 * 1000,
                          old));
  EXPECT_FALSE(sender_->Deliver(Now()));
  EXPECT_EQ(Row(old).state, "discarded");
  EXPECT_EQ(Row(old).message, "Delivery expired after seven days");
  EXPECT_EQ(Uploads().size(), 1u);
}

TEST_F(UploadTest, RowsOfAnotherPolicyOrWithSharingOffAreDiscardedUnsent) {
  const std::string stale = RecordOne();
  ASSERT_TRUE(Sql()->Exec("UPDATE sharing_outbox SET policy='old' WHERE id=?", stale));
  EXPECT_TRUE(sender_->Deliver(Now()));
  EXPECT_EQ(Row(stale).message, "Sharing preferences changed");

  const std::string queued = RecordOne();
  SharingPreferences off = Profile("full");
  off.enabled = false;
  Share(off);
  EXPECT_FALSE(sender_->Deliver(Now()));
  EXPECT_EQ(Row(queued).state, "discarded");
  EXPECT_EQ(Row(queued).message, "Sharing disabled");
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(UploadTest, HttpsOnly) {
  const std::string id = RecordOne();
  setenv("VELLASTONE_CLOUD_API", ("http://127.0.0.1:" + std::to_string(cloud_.peer.Port())).c_str(), 1);
  EXPECT_TRUE(sender_->Deliver(Now()));
  EXPECT_EQ(Row(id).state, "failed");
  EXPECT_EQ(Row(id).message, "Could not prepare upload");
  EXPECT_TRUE(Uploads().empty());
}

}  // namespace
}  // namespace core
