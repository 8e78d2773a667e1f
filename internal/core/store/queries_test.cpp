#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/config/config.h"
#include "core/store/alerting.h"
#include "core/store/store.h"
#include "core/store/store_fixture.h"

namespace core {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class QueriesTest : public OpenedStoreFixture {
 protected:
  static Event Ev(const std::string& source, base::Time at, std::string severity = "medium") {
    Event e;
    e.at = at;
    e.sourceIp = source;
    e.destination = "192.168.1.2:23";
    e.moduleId = "telnet";
    e.kind = "command";
    e.summary = "Ran a command";
    e.severity = std::move(severity);
    return e;
  }
  Incident Rec(Event e) {
    auto r = store_->Record(std::move(e));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->incident : Incident{};
  }
  // Many events in one transaction, as the scan runner records them.
  void RecordAll(std::vector<Event> events) {
    ASSERT_TRUE(store_->Transact([&](Transaction& tx) -> base::Status {
      for (auto& e : events) {
        if (auto r = store_->RecordEvent(tx, e); !r) return std::unexpected(r.error());
      }
      return {};
    }));
  }
  std::vector<std::string> Sources(const base::Result<std::vector<Incident>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& i : *list) out.push_back(i.sourceIp);
    }
    return out;
  }

  const base::Time t0_ = base::Time::FromUnixMilli(base::Now().Add(-hours(1)).UnixMilli());
};

TEST_F(QueriesTest, IncidentListLimitsOrderAndFilters) {
  std::vector<Event> events;
  for (int i = 0; i < 60; ++i) events.push_back(Ev("10.1.0." + std::to_string(i), t0_.Add(seconds(i)), "low"));
  events.push_back(Ev("10.2.0.1", t0_.Add(seconds(100)), "high"));
  events.push_back(Ev("10.2.0.2", t0_.Add(seconds(101)), "medium"));
  RecordAll(std::move(events));

  EXPECT_EQ(Sources(store_->Incidents(0, 0, "", "")).size(), 50u);
  EXPECT_EQ(Sources(store_->Incidents(101, 0, "", "")).size(), 50u);
  const auto first = Sources(store_->Incidents(2, -5, "", ""));
  EXPECT_EQ(first, (std::vector<std::string>{"10.2.0.2", "10.2.0.1"}));
  EXPECT_EQ(Sources(store_->Incidents(1, 2, "", "")), std::vector<std::string>{"10.1.0.59"});
  // "urgent" filters as "medium"; "high" keeps only the high one.
  EXPECT_EQ(Sources(store_->Incidents(100, 0, "", "", "urgent")), first);
  EXPECT_EQ(Sources(store_->Incidents(100, 0, "", "", "high")), std::vector<std::string>{"10.2.0.1"});
  EXPECT_EQ(Sources(store_->Incidents(100, 0, "", "", "")).size(), 62u);
  EXPECT_TRUE(Sources(store_->Incidents(100, 0, "", "resolved")).empty());
  EXPECT_EQ(Sources(store_->Incidents(100, 0, "10.2.0.", "new")).size(), 2u);
}

TEST_F(QueriesTest, SearchFindsPortsServicesAndSecretReferences) {
  Open({.addIncidentExposure = [](Incident& i, const Event& e) {
    if (e.origin != "discovery") return;
    i.exposedPorts = {8443};
    i.exposedServices = {risk::ExposedService{.port = 8443, .service = "https-alt"}};
  }});
  Event web = Ev("10.3.0.1", t0_);
  web.destination = "192.168.1.2:443";
  web.moduleId = "web";
  Rec(web);
  Event scan = Ev("10.3.0.2", t0_);
  scan.origin = "discovery";
  scan.kind = "port-open";
  Rec(scan);
  Event other = Ev("10.3.0.3", t0_);
  other.summary = "Sent 100% of nothing";
  other.evidence = "Authorization: Bearer tok-1";
  Rec(other);

  EXPECT_EQ(Sources(store_->Incidents(10, 0, "443", "")), (std::vector<std::string>{"10.3.0.1", "10.3.0.2"}));
  EXPECT_EQ(Sources(store_->Incidents(10, 0, "HTTPS-ALT", "")), std::vector<std::string>{"10.3.0.2"});
  EXPECT_EQ(Sources(store_->Incidents(10, 0, "of noth", "")), std::vector<std::string>{"10.3.0.3"});
  EXPECT_EQ(Sources(store_->Incidents(10, 0, "10.3.0.2", "")), std::vector<std::string>{"10.3.0.2"});
  EXPECT_EQ(Sources(store_->Incidents(10, 0, store_->SecretId("tok-1"), "")), std::vector<std::string>{"10.3.0.3"});
  EXPECT_TRUE(Sources(store_->Incidents(10, 0, store_->SecretId("tok-2"), "")).empty());
  // A reference search is never a text search.
  EXPECT_TRUE(Sources(store_->Incidents(10, 0, "hmac256:", "")).empty());
}

TEST_F(QueriesTest, IncidentReturnsTheOldest500EventsAndHydrates) {
  int hydrated = 0;
  Open({.hydrateEvent = [&](Event& e) { e.recommendation.title = "Look at " + e.kind; },
        .hydrateIncident = [&](Incident& i) {
          ++hydrated;
          i.recommendation.title = "Review";
        }});
  std::vector<Event> events;
  for (int i = 0; i < 600; ++i) events.push_back(Ev("10.4.0.1", t0_.Add(std::chrono::milliseconds(600 - i))));
  RecordAll(std::move(events));
  auto list = store_->Incidents(1, 0, "", "");
  ASSERT_TRUE(list && list->size() == 1);
  auto detail = store_->Incident((*list)[0].id);
  ASSERT_TRUE(detail) << detail.error().Message();
  ASSERT_EQ(detail->events.size(), 500u);
  EXPECT_EQ(detail->events.front().at, t0_.Add(std::chrono::milliseconds(1)));
  EXPECT_EQ(detail->events.back().at, t0_.Add(std::chrono::milliseconds(500)));
  EXPECT_EQ(detail->events.front().recommendation.title, "Look at command");
  EXPECT_EQ(detail->incident.recommendation.title, "Review");
  EXPECT_EQ(detail->incident.count, 600);
  EXPECT_GT(hydrated, 600);

  auto missing = store_->Incident("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
}

TEST_F(QueriesTest, EditIncidentKeepsItsPlace) {
  const Incident older = Rec(Ev("10.5.0.1", t0_));
  const Incident newer = Rec(Ev("10.5.0.2", t0_.Add(seconds(5))));
  const int64_t updated = Count("SELECT updated FROM incidents WHERE source='10.5.0.1'");
  const base::Time mute = base::Time::FromUnix(2000000000);
  ASSERT_TRUE(store_->EditIncident(older.id, "acknowledged", "seen it; password=letmein", mute));
  EXPECT_EQ(Count("SELECT updated FROM incidents WHERE source='10.5.0.1'"), updated);
  EXPECT_EQ(Sources(store_->Incidents(10, 0, "", "")), (std::vector<std::string>{"10.5.0.2", "10.5.0.1"}));
  auto header = store_->IncidentHeader(older.id);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->status, "acknowledged");
  EXPECT_EQ(header->notes, "seen it; password=[redacted]");
  EXPECT_EQ(header->mutedUntil, mute);

  auto bad = store_->EditIncident(newer.id, "closed", "", base::Time());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown review status");
  auto gone = store_->EditIncident("nope", "new", "", base::Time());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoRows(gone.error()));
}

TEST_F(QueriesTest, BatchReviewIsAllOrNothing) {
  struct Case {
    std::string action;
    std::vector<std::string> ids;
    std::string want;
  };
  std::vector<std::string> many(101);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "id" + std::to_string(i);
  const Case cases[] = {
      {"archive", {"a"}, "choose acknowledge, resolve or delete"},
      {"resolve", {}, "select between 1 and 100 alerts"},
      {"resolve", many, "select between 1 and 100 alerts"},
      {"resolve", {" a"}, "alert IDs must be unique and valid"},
      {"resolve", {""}, "alert IDs must be unique and valid"},
      {"resolve", {std::string(129, 'a')}, "alert IDs must be unique and valid"},
      {"delete", {"a", "b", "a"}, "alert IDs must be unique and valid"},
  };
  for (const auto& c : cases) {
    auto r = store_->BatchIncidents(c.action, c.ids);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  Event withSecret = Ev("10.6.0.1", t0_);
  withSecret.evidence = "password=abc";
  const Incident doomed = Rec(withSecret);
  const Incident kept = Rec(Ev("10.6.0.2", t0_));
  ASSERT_TRUE(Sql()->Exec("INSERT INTO sharing_outbox(id, created, next, state, policy, payload) "
                                "VALUES('out1', 0, 0, 'pending', 'p', '{}')"));
  ASSERT_TRUE(Sql()->Exec(
      "INSERT INTO sharing_sources(id, event) SELECT 'out1', id FROM events WHERE incident=?", doomed.id));
  for (const auto& [incident, channel] : {std::pair{doomed.id, "c1"}, {doomed.id, "c2"}, {kept.id, "c1"}}) {
    Delivery d{.id = incident + channel, .incidentId = incident, .channel = channel, .state = "pending"};
    ASSERT_TRUE(store_->QueueDelivery(d));
    ASSERT_TRUE(store_->Set("sent-" + std::string(channel) + "-" + incident, true));
  }

  auto unknown = store_->BatchIncidents("resolve", {kept.id, "gone"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), kAlertsUnavailable);
  EXPECT_EQ(store_->IncidentHeader(kept.id)->status, "new");

  ASSERT_TRUE(store_->BatchIncidents("resolve", {kept.id}));
  ASSERT_TRUE(store_->BatchIncidents("acknowledge", {kept.id}));
  EXPECT_EQ(store_->IncidentHeader(kept.id)->status, "acknowledged");

  ASSERT_TRUE(store_->BatchIncidents("delete", {doomed.id}));
  EXPECT_FALSE(store_->IncidentHeader(doomed.id));
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM event_secrets"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sharing_outbox"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM deliveries"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key LIKE 'sent-%'"), 1);
  ExpectUsageExact();
}

TEST_F(QueriesTest, DevicesByAddressThenMAC) {
  const Device byIp = store_->ObserveDevice("192.168.1.9", "", "", "");
  EXPECT_EQ(byIp.id, "192.168.1.9");
  EXPECT_EQ(byIp.confidence, "IP observed; identity unknown");
  const Device named = store_->ObserveDevice("192.168.1.9", "AA-BB-CC-00-11-22", "printer", "Acme");
  EXPECT_EQ(named.id, "aa:bb:cc:00:11:22");
  EXPECT_EQ(named.confidence, "Local neighbor observation");
  // aa: the locally administered bit is set, so no vendor shows.
  EXPECT_EQ(named.macAssignment, "local");
  EXPECT_EQ(named.vendor, "");
  const Device moved = store_->ObserveDevice("192.168.1.10", "aa:bb:cc:00:11:22", "", "");
  EXPECT_EQ(moved.firstSeen, named.firstSeen);
  EXPECT_EQ(moved.addresses, (std::vector<std::string>{"192.168.1.9", "192.168.1.10"}));
  EXPECT_EQ(moved.name, "printer");

  const Device universal = store_->ObserveDevice("192.168.1.11", "00:1a:2b:3c:4d:5e", "nas", "Acme");
  EXPECT_EQ(universal.macAssignment, "universal");
  EXPECT_EQ(universal.vendor, "Acme");
  EXPECT_EQ(universal.confidence, "Local neighbor observation");

  const auto devices = store_->Devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].id, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(devices[1].id, "aa:bb:cc:00:11:22");

  ASSERT_TRUE(store_->LabelDevice("192.168.1.9", "kitchen token=xyz"));
  EXPECT_EQ(store_->Devices()[2].label, "kitchen token=[redacted]");
  auto missing = store_->LabelDevice("nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
}

TEST_F(QueriesTest, ExportPagesUpToTheCutOff) {
  Event a = Ev("10.7.0.1", t0_);
  a.id = "b-second";
  a.evidence = "password=shown";
  Event b = Ev("10.7.0.1", t0_);
  b.id = "a-first";
  Event late = Ev("10.7.0.1", t0_.Add(seconds(1)));
  late.id = "late";
  Config cfg = DefaultConfig();
  cfg.secretCapture = "retain";
  ASSERT_TRUE(store_->Set("config", cfg));
  Rec(a);
  Rec(b);
  Rec(late);

  auto page = store_->ExportPage(0, "", t0_.UnixMilli());
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, "a-first");
  EXPECT_EQ((*page)[1].id, "b-second");
  EXPECT_EQ((*page)[1].evidence, "password=[redacted]");
  EXPECT_FALSE((*page)[1].secretsRetained);
  auto next = store_->ExportPage(t0_.UnixMilli(), "a-first", t0_.Add(seconds(1)).UnixMilli());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ((*next)[1].id, "late");
  EXPECT_EQ(base::json::Encode((*next)[1]).find("\"raw\""), std::string::npos);
}

TEST_F(QueriesTest, PruneEmptiesRawThenRemovesOldEventsAndIncidents) {
  const base::Time now = base::Now();
  Event old = Ev("10.8.0.1", now.Add(-hours(24 * 31)));
  old.Raw = "raw bytes";
  Event aging = Ev("10.8.0.2", now.Add(-hours(24 * 29)));
  aging.Raw = "raw bytes";
  Event fresh = Ev("10.8.0.3", now.Add(-hours(1)));
  fresh.Raw = "raw bytes";
  RecordAll({old, aging, fresh});
  ASSERT_TRUE(Sql()->Exec("INSERT INTO updates(id, at, data) VALUES('u-old', ?, '{}'), ('u-new', ?, '{}')",
                                now.Add(-hours(24 * 91)).UnixMilli(), now.UnixMilli()));
  for (const auto& [id, state, age] : {std::tuple{"d-sent", "sent", 31}, {"d-failed-new", "failed", 1},
                                       {"d-pending-old", "pending", 40}}) {
    ASSERT_TRUE(store_->QueueDelivery({.id = id, .incidentId = "x", .channel = "c", .state = state,
                                       .next = now.Add(-hours(24 * age))}));
  }
  int scans = 0, inventory = 0;
  Open({.pruneScans = [&](Store&, int64_t days) { scans = static_cast<int>(days); },
        .pruneInventory = [&](Store&, int64_t days) { inventory = static_cast<int>(days); }});

  Config cfg = DefaultConfig();
  cfg.retentionDays = 0;  // counts as 30
  store_->Prune(cfg);
  EXPECT_EQ(scans, 30);
  EXPECT_EQ(inventory, 30);
  EXPECT_EQ(Sources(store_->Incidents(10, 0, "", "")), (std::vector<std::string>{"10.8.0.3", "10.8.0.2"}));
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE raw != ''"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM updates"), 1);
  EXPECT_EQ(Sql()->QueryRow("SELECT group_concat(id) FROM (SELECT id FROM deliveries ORDER BY id)")->Text(0),
            "d-failed-new,d-pending-old");
  ExpectUsageExact();

  // The size passes: with a 16 MiB budget, passes of 1,000 oldest events run until less than 80%
  // is used.
  cfg.evidenceBudgetMB = 16;
  cfg.retentionDays = 365;
  auto db = Sql();
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  const std::string blob(8 << 10, 'e');
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(tx->Exec("INSERT INTO events(id, incident, at, data) VALUES(?, 'bulk', ?, ?)", "bulk-" + std::to_string(i),
                         now.Add(-hours(2)).UnixMilli() + i, blob));
  }
  ASSERT_TRUE(tx->Commit());
  store_->Prune(cfg);
  EXPECT_LT(Count("SELECT bytes FROM evidence_usage"), 16 * 1048576 * 8 / 10);
  // One pass: the 29-day-old event and the 999 oldest bulk events.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE id LIKE 'bulk-%'"), 1001);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE id='bulk-1999'"), 1);
  ExpectUsageExact();

  // Freed pages go back to the system 1,000 at a time.
  const int64_t freed = Count("PRAGMA freelist_count");
  EXPECT_GT(freed, 0);
  store_->Prune(cfg);
  EXPECT_EQ(Count("PRAGMA freelist_count"), std::max<int64_t>(0, freed - 1000));
}

// Another program in a read transaction keeps the write-ahead log from being cut back. Asked not
// to wait for it, the cut says so at once and leaves the connection waiting for locks as long as
// before; once the reader has gone, the log is cut back.
TEST_F(QueriesTest, ALogThatAReaderHoldsIsNotCutBack) {
  Rec(Ev("10.9.0.1", t0_));
  auto other = Sql();
  auto reading = other->BeginRead();
  ASSERT_TRUE(reading);
  ASSERT_TRUE(reading->QueryRow("SELECT count(*) FROM events"));
  Rec(Ev("10.9.0.2", t0_.Add(seconds(1))));
  const auto held = store_->TruncateLog(false);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_FALSE(*held);
  int64_t waits = 0;
  ASSERT_TRUE(store_->WithConnection([&](Conn& c) -> base::Status {
    auto row = c.QueryRow("PRAGMA busy_timeout");
    if (!row) return std::unexpected(row.error());
    waits = row->Int(0);
    return {};
  }));
  EXPECT_EQ(waits, 5000);
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(base::JoinPath(dir_, "brellow.db-wal"), ec), 0u);

  reading->Rollback();
  const auto cut = store_->TruncateLog(false);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_TRUE(*cut);
  EXPECT_EQ(std::filesystem::file_size(base::JoinPath(dir_, "brellow.db-wal"), ec), 0u);
}

TEST_F(QueriesTest, DeliveriesAndCounters) {
  const base::Time now = base::Now();
  const Incident incident = Rec(Ev("10.9.0.1", t0_, "high"));
  Rec(Ev("10.9.0.2", t0_, "low"));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(store_->QueueDelivery({.id = "due-" + std::to_string(i), .incidentId = incident.id, .channel = "c",
                                       .state = "pending", .next = now.Add(-seconds(100 - i))}));
  }
  ASSERT_TRUE(store_->QueueDelivery({.id = "later", .incidentId = incident.id, .channel = "c", .state = "pending",
                                     .next = now.Add(hours(1))}));
  const auto due = store_->Deliveries(true);
  ASSERT_EQ(due.size(), 10u);
  EXPECT_EQ(due[0].id, "due-0");
  EXPECT_EQ(store_->Deliveries(false).front().id, "later");

  Delivery sent = due[0];
  sent.state = "sent";
  sent.attempts = 1;
  store_->SaveDelivery(sent);
  EXPECT_EQ(store_->Deliveries(true)[0].id, "due-1");

  Delivery conditional{.id = "cond", .incidentId = incident.id, .channel = "c", .state = "pending", .next = now};
  ASSERT_TRUE(store_->QueueIncidentDelivery(conditional));
  ASSERT_TRUE(store_->BatchIncidents("resolve", {incident.id}));
  conditional.id = "cond-2";
  auto refused = store_->QueueIncidentDelivery(conditional);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNoRows(refused.error()));

  UpdateRecord u = store_->LogUpdate({.moduleId = "ssh", .version = "1.0.1", .status = "installed"});
  EXPECT_EQ(u.id.size(), 24u);
  EXPECT_EQ(store_->Updates().at(0).moduleId, "ssh");
  // Records of the same millisecond keep their order too: newest first.
  for (int i = 0; i < 20; ++i) store_->LogUpdate({.version = std::to_string(i), .status = "checked"});
  const std::vector<UpdateRecord> history = store_->Updates();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(history.at(i).version, std::to_string(19 - i));

  store_->ObserveDevice("10.9.0.1", "", "", "");
  const Stats s = store_->Stats();
  EXPECT_EQ(s.incidents, 2);
  EXPECT_EQ(s.open, 0);  // the high one is resolved, the other is low
  EXPECT_EQ(store_->Stats("low").open, 1);
  EXPECT_EQ(store_->Stats("").open, 0);
  EXPECT_EQ(s.events, 2);
  EXPECT_EQ(s.devices, 1);
  EXPECT_EQ(s.storageBytes, static_cast<int64_t>(std::filesystem::file_size(dir_ + "/brellow.db") +
                                                 std::filesystem::file_size(dir_ + "/brellow.db-wal")));
}

TEST_F(QueriesTest, DeliveryAllowedAtSendTime) {
  const Incident low = Rec(Ev("10.10.0.1", t0_, "low"));
  Config cfg = DefaultConfig();
  cfg.alertThreshold = "medium";
  struct Case {
    const char* name;
    Delivery delivery;
    bool want;
  };
  const Case cases[] = {
      {"channel test", {.incidentId = "test"}, true},
      {"module notice", {.incidentId = "module-ssh"}, true},
      {"module id with a severity is an incident", {.severity = "low", .incidentId = "module-ssh"}, false},
      {"gone", {.incidentId = "nope"}, false},
      {"desktop sample", {.test = true, .incidentId = low.id}, true},
      {"below threshold", {.incidentId = low.id}, false},
      {"own severity decides", {.severity = "high", .incidentId = low.id}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(DeliveryAllowed(*store_, c.delivery, cfg), c.want) << c.name;

  const Delivery high{.severity = "high", .incidentId = low.id};
  ASSERT_TRUE(store_->EditIncident(low.id, "new", "", base::Now().Add(hours(1))));
  EXPECT_FALSE(DeliveryAllowed(*store_, high, cfg));
  ASSERT_TRUE(store_->EditIncident(low.id, "new", "", base::Now().Add(-seconds(1))));
  EXPECT_TRUE(DeliveryAllowed(*store_, high, cfg));
  ASSERT_TRUE(store_->EditIncident(low.id, "resolved", "", base::Time()));
  EXPECT_FALSE(DeliveryAllowed(*store_, high, cfg));
}

TEST_F(QueriesTest, StoredConfigurationFallsBackToDefaultsKeepingTheUnreadable) {
  const Config defaults = DefaultConfig();
  Config cfg = store_->Config();
  EXPECT_EQ(cfg.revision, defaults.revision);
  EXPECT_EQ(cfg.alertThreshold, "medium");

  cfg.alertThreshold = "urgent";
  cfg.revision = 7;
  ASSERT_TRUE(store_->Set("config", cfg));
  EXPECT_EQ(store_->Config().alertThreshold, "medium");
  EXPECT_EQ(store_->Config().revision, 7);

  const std::string broken = R"({"revision": "seven", "notifications": [{"id": "mail"}]})";
  ASSERT_TRUE(Sql()->Exec("UPDATE settings SET value=? WHERE key='config'", broken));
  EXPECT_EQ(store_->Config().revision, defaults.revision);
  Config stored;
  ASSERT_TRUE(store_->Get("config", stored));
  EXPECT_EQ(stored.revision, defaults.revision);
  auto aside = Sql()->QueryAll("SELECT key, value FROM settings WHERE key LIKE 'unreadable-config-%'");
  ASSERT_TRUE(aside);
  ASSERT_EQ(aside->size(), 1u);
  std::string kept;
  ASSERT_TRUE(base::json::Decode((*aside)[0].Text(1), kept));
  EXPECT_EQ(kept, broken);
}

}  // namespace
}  // namespace core
