#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "core/config/config.h"
#include "core/store/alerting.h"
#include "core/store/store.h"
#include "core/store/store_fixture.h"

namespace core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class RecordTest : public OpenedStoreFixture {
 protected:
  static Event Ev(base::Time at, std::string kind = "connection", std::string severity = "medium") {
    Event e;
    e.at = at;
    e.sourceIp = "192.168.1.50";
    e.sourceMac = "aa:bb:cc:dd:ee:ff";
    e.networkId = "v2:home";
    e.destination = "192.168.1.2:22";
    e.moduleId = "ssh";
    e.kind = std::move(kind);
    e.summary = "Connected";
    e.severity = std::move(severity);
    return e;
  }
  RecordResult Rec(Event e, std::optional<std::string> threshold = std::nullopt) {
    auto r = store_->Record(std::move(e), std::move(threshold));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : RecordResult{};
  }
  Event Stored(const std::string& id) {
    Event e;
    auto row = Sql()->QueryRow("SELECT data, raw FROM events WHERE id=?", id);
    EXPECT_TRUE(row) << id;
    if (row) {
      EXPECT_TRUE(base::json::Decode(row->Text(0), e));
      e.Raw = row->Text(1);
    }
    return e;
  }

  const base::Time t0_ = base::Time::FromUnixMilli(base::Now().Add(-std::chrono::hours(2)).UnixMilli());
};

TEST_F(RecordTest, GroupingKeyAndWindow) {
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    bool joins;
  };
  const Case cases[] = {
      {"9 minutes later", [&](Event& e) { e.at = e.at.Add(minutes(9)); }, true},
      {"11 minutes later", [&](Event& e) { e.at = e.at.Add(minutes(11)); }, false},
      {"other MAC", [](Event& e) { e.sourceMac = "aa:bb:cc:dd:ee:00"; }, false},
      {"no MAC", [](Event& e) { e.sourceMac.clear(); }, false},
      {"other network", [](Event& e) { e.networkId = "v2:cafe"; }, false},
      {"other origin", [](Event& e) { e.origin = "external"; }, false},
      {"synthetic", [](Event& e) { e.synthetic = true; }, false},
      {"other source", [](Event& e) { e.sourceIp = "192.168.1.51"; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own source block so that earlier cases do not interfere.
    Event first = Ev(t0_.Add(minutes(30 * n)));
    first.sourceIp = "10.0." + std::to_string(n) + ".1";
    Event second = first;
    c.change(second);
    if (second.sourceIp == "192.168.1.51") second.sourceIp = "10.0." + std::to_string(n) + ".2";
    const RecordResult a = Rec(first);
    const RecordResult b = Rec(second);
    EXPECT_EQ(a.incident.id == b.incident.id, c.joins) << c.name;
    EXPECT_EQ(b.incident.count, c.joins ? 2 : 1) << c.name;
    ++n;
  }
}

TEST_F(RecordTest, AnOlderEventJoinsAndMovesFirstSeen) {
  const RecordResult first = Rec(Ev(t0_));
  const RecordResult older = Rec(Ev(t0_.Add(-minutes(5))));
  ASSERT_EQ(older.incident.id, first.incident.id);
  EXPECT_EQ(older.incident.firstSeen, t0_.Add(-minutes(5)));
  EXPECT_EQ(older.incident.lastSeen, t0_);
  EXPECT_EQ(Count("SELECT updated FROM incidents"), t0_.UnixMilli());
}

TEST_F(RecordTest, TenSignInsInAMinuteAreCredentialGuessing) {
  std::string incidentId;
  for (int i = 0; i < 9; ++i) {
    Event e = Ev(t0_.Add(seconds(i)), "authentication");
    e.summary = "Sign-in attempt " + std::to_string(i);
    const RecordResult r = Rec(e);
    EXPECT_EQ(r.incident.severity, "medium");
    incidentId = r.incident.id;
  }
  ASSERT_TRUE(store_->BatchIncidents("resolve", {incidentId}));
  Event tenth = Ev(t0_.Add(seconds(30)), "authentication");
  tenth.id = "tenth";
  const RecordResult r = Rec(tenth);
  EXPECT_EQ(r.incident.id, incidentId);
  EXPECT_EQ(r.incident.severity, "high");
  EXPECT_EQ(r.incident.detection, "risk.credential-guessing");
  EXPECT_EQ(r.incident.summary, "Made at least ten sign-in attempts in one minute; possible automated guessing");
  EXPECT_EQ(r.incident.status, "new");  // more severe: reopened
  const Event stored = Stored("tenth");
  EXPECT_EQ(stored.severity, "high");
  EXPECT_EQ(stored.detection, "risk.credential-guessing");
  EXPECT_EQ(stored.policyVersion, 1);

  // Attempts spread over more than a minute do not count together.
  for (int i = 0; i < 10; ++i) {
    Event e = Ev(t0_.Add(minutes(40) + seconds(7 * i)), "authentication");
    e.sourceIp = "10.9.9.9";
    EXPECT_EQ(Rec(e).incident.severity, "medium") << i;
  }
}

TEST_F(RecordTest, SeverityAdjustments) {
  struct Case {
    const char* origin;
    const char* kind;
    const char* severity;
    const char* stored;
    const char* detection;
  };
  const Case cases[] = {
      {"", "connection", "info", "low", ""},
      {"external", "port-open", "info", "info", ""},
      {"discovery", "port-open", "high", "info", "inventory.port-open"},
      {"discovery", "probe", "info", "low", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    Event e = Ev(t0_, c.kind, c.severity);
    e.origin = c.origin;
    e.id = "adjust-" + std::to_string(n++);
    Rec(e);
    const Event stored = Stored(e.id);
    EXPECT_EQ(stored.severity, c.stored) << c.origin << "/" << c.kind;
    EXPECT_EQ(stored.detection, c.detection) << c.origin << "/" << c.kind;
    EXPECT_EQ(stored.schemaVersion, 1);
  }
}

TEST_F(RecordTest, SummaryFollowsTheMostSevereEvent) {
  Event first = Ev(t0_, "command", "medium");
  first.summary = "Ran a command";
  Rec(first);
  Event error = Ev(t0_.Add(seconds(1)), "protocol-error", "medium");
  error.summary = "Sent garbage";
  const RecordResult afterError = Rec(error);
  EXPECT_EQ(afterError.incident.summary, "Ran a command");
  EXPECT_EQ(afterError.incident.count, 2);
  EXPECT_EQ(afterError.incident.lastSeen, t0_.Add(seconds(1)));

  Event lower = Ev(t0_.Add(seconds(2)), "connection", "low");
  lower.summary = "Connected again";
  EXPECT_EQ(Rec(lower).incident.summary, "Ran a command");
  Event same = Ev(t0_.Add(seconds(3)), "command", "medium");
  same.summary = "Ran another command";
  same.deviceName = "laptop";
  const RecordResult r = Rec(same);
  EXPECT_EQ(r.incident.summary, "Ran another command");
  EXPECT_EQ(r.incident.deviceName, "laptop");
}

// In the service's order info ranks below low: an "info" event joins a "low" incident without
// taking its summary or its severity.
TEST_F(RecordTest, AnInfoEventRanksBelowALowIncident) {
  Event low = Ev(t0_, "port-open", "low");
  low.origin = "external";
  low.summary = "Port 22 reachable";
  Rec(low);
  Event info = Ev(t0_.Add(seconds(1)), "port-open", "info");
  info.origin = "external";
  info.summary = "Port 80 reachable";
  const RecordResult r = Rec(info);
  EXPECT_EQ(r.incident.count, 2);
  EXPECT_EQ(r.incident.severity, "low");
  EXPECT_EQ(r.incident.summary, "Port 22 reachable");
}

TEST_F(RecordTest, NotifyIsDecidedOnTheEventAndTheIncidentState) {
  Event high = Ev(t0_, "command", "high");
  high.detection = "risk.execution";
  const RecordResult first = Rec(high);
  EXPECT_TRUE(first.notify);
  EXPECT_EQ(first.incident.deviceName, "192.168.1.50");

  // A low event joining the high incident, muted until tomorrow.
  ASSERT_TRUE(store_->EditIncident(first.incident.id, "new", "", base::Now().Add(std::chrono::hours(24))));
  EXPECT_FALSE(Rec(Ev(t0_.Add(seconds(1)), "connection", "low"), "low").notify);

  ASSERT_TRUE(store_->EditIncident(first.incident.id, "new", "", base::Time()));
  EXPECT_TRUE(Rec(Ev(t0_.Add(seconds(2)), "connection", "low"), "low").notify);
  EXPECT_FALSE(Rec(Ev(t0_.Add(seconds(3)), "connection", "low")).notify);
  EXPECT_FALSE(Rec(Ev(t0_.Add(seconds(4)), "connection", "low"), "urgent").notify);

  ASSERT_TRUE(store_->EditIncident(first.incident.id, "resolved", "", base::Time()));
  EXPECT_FALSE(Rec(Ev(t0_.Add(seconds(5)), "command", "medium"), "low").notify);
}

TEST_F(RecordTest, DuplicateEventIdLeavesNoTrace) {
  Event e = Ev(t0_);
  e.id = "same";
  e.evidence = "password=one";
  const RecordResult first = Rec(e);
  const int64_t usage = Count("SELECT bytes FROM evidence_usage");
  Event again = Ev(t0_.Add(seconds(1)));
  again.id = "same";
  again.evidence = "password=two";
  auto r = store_->Record(again);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("UNIQUE constraint failed: events.id"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM event_secrets"), 1);
  EXPECT_EQ(Count("SELECT json_extract(data, '$.count') FROM incidents"), 1);
  EXPECT_EQ(Count("SELECT bytes FROM evidence_usage"), usage);
  auto header = store_->IncidentHeader(first.incident.id);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->lastSeen, t0_);
  ExpectUsageExact();
}

// A batch is grouped event by event in its order, and one event that fails is rolled back alone.
TEST_F(RecordTest, ABatchGroupsInOrderAndAFailureStaysWithItsEvent) {
  std::vector<Event> batch;
  for (int i = 0; i < 4; ++i) {
    Event e = Ev(t0_.Add(seconds(i)), i == 3 ? "command" : "connection", i == 3 ? "high" : "low");
    e.id = "event-" + std::to_string(i);
    e.evidence = "password=secret" + std::to_string(i);
    batch.push_back(std::move(e));
  }
  batch[2].id = batch[1].id;
  const auto results = store_->RecordAll(batch, "high");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0] && results[1] && results[3]);
  ASSERT_FALSE(results[2]);
  EXPECT_NE(results[2].error().Message().find("UNIQUE constraint failed: events.id"), std::string::npos);
  EXPECT_EQ(results[0]->incident.id, results[3]->incident.id) << "one incident, as one event at a time would make";
  EXPECT_EQ(results[1]->incident.count, 2);
  EXPECT_EQ(results[3]->incident.count, 3);
  EXPECT_EQ(results[3]->incident.severity, "high");
  EXPECT_FALSE(results[1]->notify);
  EXPECT_TRUE(results[3]->notify);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM event_secrets"), 3);
  EXPECT_EQ(Count("SELECT json_extract(data, '$.count') FROM incidents"), 3);
  ExpectUsageExact();
}

// A database that cannot grow: where SQLite ends the whole transaction (a one-row insert that
// finds no room), every event of the batch fails as a storage fault and none is written on its
// own; the same events are stored once when there is room again.
TEST_F(RecordTest, AFullDatabaseFailsTheWholeBatchAsAStorageFault) {
  std::vector<Event> batch;
  for (int i = 0; i < 3; ++i) {
    Event e = Ev(t0_.Add(seconds(i)));
    e.id = "event-" + std::to_string(i);
    batch.push_back(std::move(e));
  }
  auto limit = [&](const std::string& pages) {
    ASSERT_TRUE(store_->WithConnection([&](Conn& c) -> base::Status {
      // The store's own connection counts the pages its log holds too.
      auto count = c.QueryRow("PRAGMA page_count");
      if (!count) return std::unexpected(count.error());
      return c.ExecScript("PRAGMA max_page_count=" + (pages.empty() ? std::to_string(count->Int(0) + 16) : pages));
    }));
  };
  limit("");
  const auto refused = store_->RecordAll(batch, std::nullopt, [](Transaction& tx) -> base::Status {
    auto written = tx.Exec("INSERT INTO settings(key,value) VALUES('filler',randomblob(200000))");
    if (!written) return std::unexpected(written.error());
    return {};
  });
  ASSERT_EQ(refused.size(), 3u);
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsStorageFault(r.error())) << r.error().Message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM incidents"), 0);

  limit("1073741823");
  const auto stored = store_->RecordAll(batch);
  for (const auto& r : stored) EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 3);
  EXPECT_EQ(Count("SELECT json_extract(data, '$.count') FROM incidents"), 3);
  ExpectUsageExact();
}

// Another program that holds the database's write lock refuses the batch as a fault that may
// clear, told apart as the lock, after the wait the batch asked for; once it lets go, the batch
// is stored. A reader keeps the checkpoint from copying the log, until it ends its read.
TEST_F(RecordTest, AnotherProgramsLockOrReadHoldsTheBatchBack) {
  // Prepared as the service prepares them, so that the store reads no configuration for them.
  std::vector<Event> batch = {store_->PrepareSecrets(false, Ev(t0_)),
                              store_->PrepareSecrets(false, Ev(t0_.Add(seconds(1))))};
  auto other = Sql();
  {
    auto writing = other->Begin();
    ASSERT_TRUE(writing) << writing.error().Message();
    const auto refused = store_->RecordAll(batch, std::nullopt, {}, std::chrono::milliseconds(0));
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& r : refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "begin transaction: database is locked");
      EXPECT_TRUE(IsStorageFault(r.error()));
      EXPECT_TRUE(IsDatabaseLocked(r.error()));
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
  for (const auto& r : store_->RecordAll(batch, std::nullopt, {}, std::chrono::milliseconds(0))) {
    EXPECT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 2);

  // A refusal of the event itself is no fault that may clear.
  Event same = Ev(t0_.Add(seconds(2)));
  same.id = "same";
  Rec(same);
  const auto twice = store_->Record(same);
  ASSERT_FALSE(twice);
  EXPECT_FALSE(IsStorageFault(twice.error())) << twice.error().Message();

  ASSERT_TRUE(store_->TruncateLog());
  {
    auto reading = other->BeginRead();
    ASSERT_TRUE(reading);
    ASSERT_TRUE(reading->QueryRow("SELECT count(*) FROM events"));
    EXPECT_TRUE(store_->Record(Ev(t0_.Add(seconds(3)))));
    auto whole = store_->CheckpointLog();
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_FALSE(*whole) << "the reader's part of the log was copied";
  }
  auto whole = store_->CheckpointLog();
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(*whole);
}

// The rows of a store with its incident ids renamed in the order the events meet them, so that
// stores that grouped the same events alike compare equal.
std::vector<std::string> Rows(const std::string& dir) {
  auto db = Database::Open(base::JoinPath(dir, "brellow.db"));
  EXPECT_TRUE(db);
  if (!db) return {};
  auto c = (*db)->Acquire();
  auto events = c->QueryAll("SELECT id, incident, at, data, raw FROM events ORDER BY at, id");
  auto incidents = c->QueryAll("SELECT id, source, mac, updated, synthetic, data FROM incidents");
  EXPECT_TRUE(events && incidents);
  if (!events || !incidents) return {};
  std::map<std::string, std::string> names;
  for (const Row& r : *events) names.try_emplace(r.Text(1), "incident-" + std::to_string(names.size()));
  auto renamed = [&](std::string text) {
    for (const auto& [id, name] : names) {
      for (size_t at; (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), name);
    }
    return text;
  };
  std::vector<std::string> out;
  for (const Row& r : *events) {
    out.push_back(renamed(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + " " + r.Text(4)));
  }
  std::vector<std::string> groups;
  for (const Row& r : *incidents) {
    groups.push_back(renamed(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + " " + r.Text(4) + " " +
                             r.Text(5)));
  }
  std::sort(groups.begin(), groups.end());
  out.insert(out.end(), groups.begin(), groups.end());
  return out;
}

// Events stored in batches are stored and grouped exactly as one event at a time stores them:
// the same rows, with windows, older events, other keys, guessing and a failing event between.
TEST_F(RecordTest, BatchesStoreTheRowsThatSingleEventsStore) {
  std::vector<Event> events;
  auto add = [&](const std::string& source, base::Time at, const std::string& kind, const std::string& severity) {
    Event e = Ev(at, kind, severity);
    e.sourceIp = source;
    e.id = "event-" + std::to_string(100 + events.size());
    e.summary = kind + " " + std::to_string(events.size());
    events.push_back(std::move(e));
    return &events.back();
  };
  add("10.0.0.1", t0_, "connection", "low");
  add("10.0.0.1", t0_.Add(minutes(9)), "command", "medium");
  add("10.0.0.2", t0_.Add(minutes(9)), "connection", "low");
  add("10.0.0.1", t0_.Add(minutes(20)), "connection", "low");  // past the window: a second incident
  add("10.0.0.1", t0_.Add(minutes(10)), "protocol-error", "low");  // older: joins the latest
  add("10.0.0.1", t0_.Add(minutes(-15)), "connection", "info");  // older still, moves firstSeen back
  add("10.0.0.1", t0_.Add(minutes(21)), "connection", "low")->sourceMac = "aa:bb:cc:dd:ee:01";
  add("10.0.0.1", t0_.Add(minutes(21)), "connection", "low")->networkId = "v2:cafe";
  add("10.0.0.1", t0_.Add(minutes(21)), "connection", "low")->origin = "external";
  add("10.0.0.1", t0_.Add(minutes(21)), "connection", "low")->synthetic = true;
  add("10.0.0.1", t0_.Add(minutes(22)), "connection", "low")->id = "event-101";  // a duplicate id fails
  add("10.0.0.1", t0_.Add(minutes(45)), "connection", "low");  // after the failed one, past the window
  for (int i = 0; i < 12; ++i) add("10.0.0.3", t0_.Add(seconds(60 + 4 * i)), "authentication", "medium");
  add("10.0.0.3", t0_.Add(seconds(200)), "protocol-error", "high");
  add("10.0.0.3", t0_.Add(seconds(201)), "command", "low")->deviceName = "camera";

  auto record = [&](const std::string& name, size_t batch) {
    const std::string dir = base::JoinPath(dir_, name);
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    auto store = OpenStore(dir);
    EXPECT_TRUE(store);
    if (!store) return std::vector<std::string>();
    std::vector<bool> stored;
    for (size_t i = 0; i < events.size(); i += batch) {
      std::vector<Event> part(events.begin() + i, events.begin() + std::min(events.size(), i + batch));
      if (batch == 1) {
        stored.push_back(static_cast<bool>((*store)->Record(part[0])));
        continue;
      }
      for (const auto& r : (*store)->RecordAll(part)) stored.push_back(static_cast<bool>(r));
    }
    EXPECT_EQ(std::count(stored.begin(), stored.end(), false), 1) << name;
    store->reset();
    return Rows(dir);
  };
  const std::vector<std::string> one_by_one = record("single", 1);
  ASSERT_EQ(one_by_one.size(), events.size() - 1 + 9);  // the events but the failed one, and nine incidents
  EXPECT_EQ(record("whole", events.size()), one_by_one);
  EXPECT_EQ(record("threes", 3), one_by_one);
}

// The work given to run first shares the batch's one transaction: its writes are committed with
// the events, and one that fails is rolled back alone.
TEST_F(RecordTest, FirstWorkSharesTheBatchTransaction) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    Event e = Ev(t0_);
    e.id = fails ? "second" : "first";
    const auto results = store_->RecordAll({e}, std::nullopt, [&](Transaction& tx) -> base::Status {
      (void)Store::ObserveDevice(tx, fails ? "192.0.2.31" : "192.0.2.30", "", "", "");
      if (fails) return base::Fail("observation failed");
      return {};
    });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]);
    EXPECT_EQ(Count("SELECT count(*) FROM events WHERE id='" + e.id + "'"), 1);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id='192.0.2.30'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id='192.0.2.31'"), 0);
}

TEST_F(RecordTest, EvidenceBudgetDeletesOldestOrRefuses) {
  ASSERT_TRUE(Sql()->Exec("INSERT INTO settings(key, value) VALUES('config', '{\"evidenceBudgetMB\":16}')"));
  const std::string mib(1 << 20, 'r');
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(Sql()->Exec("INSERT INTO events(id, incident, at, data, raw) VALUES(?, 'old', ?, '{}', ?)",
                                  "big-" + std::to_string(i), t0_.UnixMilli() - 1000 + i, mib));
  }
  ExpectUsageExact();
  Event e = Ev(t0_);
  e.id = "fits";
  Rec(e);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE id='fits'"), 1);
  ExpectUsageExact();

  // 16 passes of 128 remove only small old events while a 16 MiB one stays: refused, and the
  // deletions go back with it.
  auto db = Sql();
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 16 * 128; ++i) {
    ASSERT_TRUE(tx->Exec("INSERT INTO events(id, incident, at, data) VALUES(?, 'old', ?, '{}')",
                         "small-" + std::to_string(i), int64_t{i}));
  }
  ASSERT_TRUE(tx->Exec("INSERT INTO events(id, incident, at, data, raw) VALUES('huge', 'old', ?, '{}', ?)",
                       t0_.UnixMilli() - 1, std::string(16 << 20, 'h')));
  ASSERT_TRUE(tx->Commit());
  const int64_t before = Count("SELECT count(*) FROM events");
  Event refused = Ev(t0_.Add(seconds(1)));
  auto r = store_->Record(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "evidence budget reached; older evidence is awaiting retention cleanup");
  EXPECT_EQ(Count("SELECT count(*) FROM events"), before);
  ExpectUsageExact();

  // A budget raised since holds for the next event: it is read anew by each transaction.
  ASSERT_TRUE(Sql()->Exec("UPDATE settings SET value='{\"evidenceBudgetMB\":64}' WHERE key='config'"));
  Event fits = Ev(t0_.Add(seconds(2)));
  ASSERT_TRUE(store_->Record(fits));
  EXPECT_EQ(Count("SELECT count(*) FROM events"), before + 1);
  ExpectUsageExact();
}

TEST_F(RecordTest, SecretsAreReferencedAndMaskedByPolicy) {
  Config cfg = DefaultConfig();
  cfg.secretCapture = "retain";
  ASSERT_FALSE(cfg.modules.size() < 2);
  cfg.modules[0].secretCapture = "inherit";
  cfg.modules[1].secretCapture = "redact";
  ASSERT_TRUE(store_->Set("config", cfg));

  struct Case {
    std::string module;
    bool retained;
  };
  const Case cases[] = {{cfg.modules[0].id, true}, {cfg.modules[1].id, false}, {"no-such-decoy", true}};
  int n = 0;
  for (const auto& c : cases) {
    Event e = Ev(t0_.Add(seconds(n)));
    e.id = "secret-" + std::to_string(n++);
    e.moduleId = c.module;
    e.summary = "Signed in with hunter2";
    e.evidence = "user=root password=hunter2";
    e.Raw = "PASS hunter2\r\npassword=hunter2";
    Rec(e);
    const Event stored = Stored(e.id);
    ASSERT_EQ(stored.secrets.size(), 1u) << c.module;
    EXPECT_EQ(stored.secrets[0].kind, "password");
    EXPECT_EQ(stored.secrets[0].id, store_->SecretId("hunter2"));
    EXPECT_EQ(stored.summary, "Signed in with [redacted]");
    EXPECT_EQ(stored.secretsRetained, c.retained) << c.module;
    EXPECT_EQ(stored.evidence, c.retained ? "user=root password=hunter2" : "user=root password=[redacted]");
    EXPECT_EQ(stored.Raw, c.retained ? e.Raw : "PASS hunter2\r\npassword=[redacted]");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM event_secrets"), 3);

  // An event prepared before it reached the store is stored as it is.
  Event prepared = Ev(t0_.Add(seconds(9)));
  prepared.id = "prepared";
  prepared.evidence = "password=kept";
  prepared.secretsPrepared = true;
  Rec(prepared);
  EXPECT_EQ(Stored("prepared").evidence, "password=kept");
  EXPECT_TRUE(Stored("prepared").secrets.empty());
}

TEST_F(RecordTest, PrepareSecretsBoundsAndRepairsTexts) {
  Event e;
  e.summary = "cookie sid= and token=abc";
  e.evidence = "Cookie: sid=; other=abc\n" + std::string(40000, 'x');
  e.Raw = std::string("bad \xff byte");
  const Event p = store_->PrepareSecrets(true, e);
  EXPECT_TRUE(p.secretsPrepared);
  EXPECT_TRUE(p.secretsRetained);
  // "" and "abc" from the cookie header, "abc" again from the summary's assignment.
  ASSERT_EQ(p.secrets.size(), 2u);
  EXPECT_EQ(p.secrets[0].id, store_->SecretId(""));
  EXPECT_EQ(p.summary, "cookie sid= and token=[redacted]");
  EXPECT_EQ(p.evidence.size(), 32768u + std::string(" [truncated]").size());
  EXPECT_TRUE(p.evidence.ends_with("x [truncated]"));
  EXPECT_EQ(p.Raw, "bad \xef\xbf\xbd byte");

  Event nothing;
  nothing.evidence = "no secrets here";
  EXPECT_FALSE(store_->PrepareSecrets(true, nothing).secretsRetained);

  Event many;
  for (int i = 0; i < 70; ++i) many.evidence += "password=p" + std::to_string(i) + " ";
  many.secrets = {{"stale", "hmac256:00"}};
  EXPECT_EQ(store_->PrepareSecrets(false, many).secrets.size(), 64u);
}

TEST_F(RecordTest, TargetsCollectDecoysAndPorts) {
  for (const char* dest : {"192.168.1.2:8080", "192.168.1.2:22", "192.168.1.2:80", "[fe80::1]:80", "192.168.1.2",
                           "192.168.1.2:0", "192.168.1.2:65536", "a:b:1"}) {
    Event e = Ev(t0_);
    e.moduleId = std::string(dest).ends_with(":22") ? "ssh" : "web";
    e.destination = dest;
    Rec(e);
  }
  Event discovery = Ev(t0_);
  discovery.origin = "discovery";
  discovery.destination = "192.168.1.2:443";
  Rec(discovery);
  auto list = store_->Incidents(10, 0, "", "");
  ASSERT_TRUE(list);
  std::vector<IncidentTarget> targets;
  for (const auto& i : *list) {
    if (i.origin.empty()) targets = i.targets;
    if (i.origin == "discovery") {
      EXPECT_TRUE(i.targets.empty());
    }
  }
  EXPECT_EQ(targets, (std::vector<IncidentTarget>{{"ssh", 22}, {"web", 80}, {"web", 8080}}));
}

TEST_F(RecordTest, ClosingWaitsForRecordingAndRefusesLaterUse) {
  std::atomic<int> stored = 0;
  std::vector<std::string> failures;
  std::thread recorder([&] {
    for (int i = 0; i < 2000; ++i) {
      auto r = store_->Record(Ev(t0_.Add(std::chrono::milliseconds(i))));
      if (r) {
        EXPECT_TRUE(failures.empty()) << "recorded after the store closed";
        ++stored;
      } else {
        failures.push_back(r.error().Message());
      }
    }
  });
  while (stored < 5) std::this_thread::yield();
  store_->Close();
  recorder.join();
  ASSERT_FALSE(failures.empty());
  for (const auto& f : failures) EXPECT_EQ(f, "database is closed");
  EXPECT_FALSE(store_->IncidentHeader("x"));
  Open();
  EXPECT_EQ(Count("SELECT count(*) FROM events"), stored.load());
}

TEST(ClassifyEvent, RemoteAccessDecoysRateConnectionsHigher) {
  struct Case {
    const char* name;
    Module decoy;
    bool remote;
  };
  const Case cases[] = {
      {"adb id", {.id = "adb", .engine = "wasm"}, true},
      {"ssh engine reference", {.id = "box", .engineRef = "ssh", .engine = "wasm"}, true},
      {"telnet engine", {.id = "box", .engine = "telnet"}, true},
      {"ssh endpoint", {.id = "box", .engine = "wasm", .endpoints = {{"ssh", 2222}}}, true},
      {"tcp 23", {.id = "box", .engine = "wasm", .endpoints = {{"tcp", 80}, {"tcp", 23}}}, true},
      {"tls 5555", {.id = "box", .engine = "wasm", .endpoints = {{"tls", 5555}}}, true},
      {"udp 22", {.id = "box", .engine = "wasm", .endpoints = {{"udp", 22}}}, false},
      {"web", {.id = "camera", .engineRef = "camera", .engine = "wasm", .endpoints = {{"tcp", 80}}}, false},
  };
  for (const auto& c : cases) {
    Event e;
    e.kind = "connection";
    e.severity = "low";
    e.summary = "Connected";
    const Event rated = ClassifyEvent(e, c.decoy);
    EXPECT_EQ(rated.detection, c.remote ? "access.connection" : "service.connection") << c.name;
    EXPECT_EQ(rated.severity, c.remote ? "medium" : "low") << c.name;
    EXPECT_EQ(rated.policyVersion, 1);
    EXPECT_EQ(rated.summary, "Connected");
  }
}

TEST(IncidentTargets, BoundedListAndLabel) {
  Incident incident;
  incident.moduleId = "web";
  EXPECT_EQ(IncidentTargetLabel({}, incident), "web");
  EXPECT_EQ(IncidentTargetLabel({{"web", "Web camera"}}, incident), "Web camera");
  Event e;
  e.moduleId = "web";
  for (int port = 1; port <= 513; ++port) {
    e.destination = "h:" + std::to_string(port);
    AddIncidentTarget(incident, e);
  }
  EXPECT_EQ(incident.targets.size(), 512u);
  EXPECT_EQ(incident.targets.back().port, 512);

  incident.targets.resize(9);
  EXPECT_EQ(IncidentTargetLabel({{"web", "Cam"}}, incident),
            "Cam · port 1; Cam · port 2; Cam · port 3; Cam · port 4; Cam · port 5; Cam · port 6; Cam · port 7; "
            "Cam · port 8; +1 more targets");
  incident.targets.resize(8);
  EXPECT_TRUE(IncidentTargetLabel({}, incident).ends_with("web · port 8"));
}

}  // namespace
}  // namespace core
