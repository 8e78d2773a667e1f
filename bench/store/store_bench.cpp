// Events recorded per second through Store::Record (secret preparation, grouping, the evidence
// budget, the event and incident rows) against plain SQLite inserts of the same two rows, one
// transaction per event, on the same schema and connection settings; and Record with sharing on.
//
// BM_RecordBurst is the collector's side of a burst: batches of 1,024 events in one RecordAll,
// as the event queue hands them over, with the service's hooks, made of Redis sessions from 8
// sources that each connect and sign in 20 times. Its processor time per event is what bounds
// the rate at which the service can store a burst.
#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "core/inventory/inventory.h"
#include "core/scan/scan.h"
#include "core/sharing/sharing.h"
#include "core/store/store.h"

namespace {

constexpr int kSources = 16;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vs-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

core::Event Sample(int64_t n, base::Time start) {
  core::Event e;
  e.at = start.Add(std::chrono::milliseconds(n));
  e.sourceIp = "192.168.1." + std::to_string(10 + n % kSources);
  e.sourceMac = "00:1a:2b:3c:4d:" + std::to_string(10 + n % kSources);
  e.networkId = "v2:bench";
  e.destination = "192.168.1.2:23";
  e.moduleId = "telnet";
  e.kind = "command";
  e.summary = "Ran a shell command";
  e.evidence = "command=uname -a\nresponse=Linux camera 3.10.14 armv7l";
  e.severity = "medium";
  return e;
}

void RecordAll(benchmark::State& state, core::Store& store) {
  const base::Time start = base::Now();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = store.Record(Sample(n++, start));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Record(benchmark::State& state) {
  TempDir dir;
  auto store = core::OpenStore(dir.path);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  RecordAll(state, **store);
}

// The same with sharing on: each event also queues its observation in the outbox, which reads
// the stored configuration inside the recording transaction.
void BM_RecordShared(benchmark::State& state) {
  TempDir dir;
  auto store = core::OpenStore(dir.path, core::AddSharingHooks({}));
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  core::Config cfg = core::DefaultConfig();
  cfg.sharing = core::SharingPreferences{.enabled = true, .profile = "full"};
  if (!(*store)->Set("config", cfg)) {
    state.SkipWithError("config not stored");
    return;
  }
  RecordAll(state, **store);
}

// Event n of a burst of Redis sessions of 21 events from 8 sources, as a session reports them.
core::Event BurstEvent(int64_t n, base::Time start) {
  const int64_t session = n / 21;
  core::Event e;
  e.at = start.Add(std::chrono::microseconds(n * 100));
  e.sessionId = "session-" + std::to_string(session);
  e.sourceIp = "127.0.0." + std::to_string(2 + session % 8);
  e.networkId = "v2:bench";
  e.destination = "127.0.0.1:16379";
  e.moduleId = "redis";
  if (n % 21 == 0) {
    e.kind = "connection";
    e.summary = "Connected to Redis";
    e.severity = "low";
  } else {
    e.kind = "authentication";
    e.summary = "Attempted to sign in to Redis";
    e.evidence = "AUTH username='bench-" + std::to_string(session) + "' password='guess" + std::to_string(n % 21) + "'";
    e.severity = "medium";
  }
  return e;
}

void BM_RecordBurst(benchmark::State& state) {
  constexpr int64_t kBatch = 1024;
  TempDir dir;
  auto store = core::OpenStore(dir.path, core::AddSharingHooks(core::AddInventoryHooks(core::AddScanHooks({}))));
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  const base::Time start = base::Now();
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<core::Event> batch;
    for (int64_t i = 0; i < kBatch; ++i) batch.push_back((*store)->PrepareSecrets(false, BurstEvent(n++, start)));
    state.ResumeTiming();
    for (const auto& r : (*store)->RecordAll(std::move(batch), "medium")) {
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Check(sqlite3* db, int rc, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
}

void BM_PlainInsert(benchmark::State& state) {
  TempDir dir;
  // The same file as the store makes, schema, triggers and settings included.
  { auto store = core::OpenStore(dir.path); }
  sqlite3* db = nullptr;
  sqlite3_open((dir.path + "/brellow.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  sqlite3_stmt *event = nullptr, *incident = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events(id, incident, at, data, raw) VALUES(?, ?, ?, ?, '')", -1, &event, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO incidents(id, source, mac, updated, synthetic, data) VALUES(?, ?, ?, ?, 0, ?) "
                     "ON CONFLICT(id) DO UPDATE SET updated=excluded.updated, data=excluded.data",
                     -1, &incident, nullptr);
  const base::Time start = base::Now();
  core::Event proto = Sample(0, start);
  proto.schemaVersion = 1;
  const std::string eventJSON = base::json::Encode(proto);
  core::Incident group;
  group.id = "incident";
  group.status = "new";
  const std::string incidentJSON = base::json::Encode(group);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n);
    const std::string incidentId = "incident-" + std::to_string(n % kSources);
    Check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), state);
    sqlite3_bind_text(event, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(event, 2, incidentId.data(), static_cast<int>(incidentId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(event, 3, start.UnixMilli() + n);
    sqlite3_bind_text(event, 4, eventJSON.data(), static_cast<int>(eventJSON.size()), SQLITE_TRANSIENT);
    Check(db, sqlite3_step(event), state);
    sqlite3_reset(event);
    sqlite3_bind_text(incident, 1, incidentId.data(), static_cast<int>(incidentId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(incident, 2, proto.sourceIp.data(), static_cast<int>(proto.sourceIp.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(incident, 3, proto.sourceMac.data(), static_cast<int>(proto.sourceMac.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(incident, 4, start.UnixMilli() + n);
    sqlite3_bind_text(incident, 5, incidentJSON.data(), static_cast<int>(incidentJSON.size()), SQLITE_TRANSIENT);
    Check(db, sqlite3_step(incident), state);
    sqlite3_reset(incident);
    Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), state);
    ++n;
  }
  sqlite3_finalize(event);
  sqlite3_finalize(incident);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Record)->MinTime(3)->UseRealTime();
BENCHMARK(BM_RecordShared)->MinTime(3)->UseRealTime();
BENCHMARK(BM_PlainInsert)->MinTime(3)->UseRealTime();
BENCHMARK(BM_RecordBurst)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
