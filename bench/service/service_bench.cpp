// Taking the configuration in force, which the service does on every accepted connection, every
// datagram, every recorded event and every status call: the JSON round trip it once made for a
// private copy, a plain copy, and the shared snapshot that `Config` hands out now; with one
// thread, and with eight taking it at once as a busy service does. `SnapshotConfig`, the API's
// view with statuses and masked secrets, makes one plain copy on top of the snapshot.
//
// BM_EventBurst is the event path under a burst: 2,100 or 21,000 events (100 or 1,000 sessions of
// 21) emitted at once from 8 threads through Emit, as sessions report them, timed until the
// collector has stored every one that the queue took; `dropped` counts those it refused. It is
// set against BM_PlainInsert, one-row inserts each in its own transaction into a database beside
// the service's with its journal settings.
//
// BM_AcceptRefused is the accept path itself on a running decoy: a client from an address outside
// the allowed networks connects and waits for the close, so that each connection costs the
// accept, the configuration, the gate and the close, and no session. The address is added to the
// loopback interface, which needs the private network namespace.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "core/config/helpers.h"
#include "core/service/service.h"
#include "core/store/sqlite.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDecoyPort = 26399;
constexpr char kOutsideSource[] = "198.51.100.9";

core::Service* service = nullptr;
bool accept_ready = false;

// Onboards the running service with one redis decoy on kDecoyPort and gives loopback the
// outside address; false when either fails.
bool PrepareAccept() {
  core::Config cfg = service->SnapshotConfig();
  cfg.onboarded = true;
  for (core::Module& m : cfg.modules) {
    m.enabled = m.id == "redis";
    if (m.enabled) m.endpoints = {{.transport = "tcp", .port = kDecoyPort}};
  }
  if (auto applied = service->Apply(false, cfg); !applied) {
    std::fprintf(stderr, "onboarding: %s\n", applied.error().Message().c_str());
    return false;
  }
  auto added = base::RunCommand({"ip", "addr", "add", std::string(kOutsideSource) + "/32", "dev", "lo"}, 5s, 1024);
  return added && added->status.Success();
}

// Connects from the outside address and waits until the decoy closes the connection.
bool RefusedOnce() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, kOutsideSource, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDecoyPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return false;
  }
  char c;
  return ::recv(fd.get(), &c, 1, 0) == 0;
}

void BM_TakeConfigJsonRoundTrip(benchmark::State& state) {
  const auto live = service->Config();
  for (auto _ : state) {
    core::Config copy;
    (void)base::json::Decode(base::json::Encode(*live), copy);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TakeConfigJsonRoundTrip)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

void BM_TakeConfigPlainCopy(benchmark::State& state) {
  const auto live = service->Config();
  for (auto _ : state) {
    core::Config copy = *live;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TakeConfigPlainCopy)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

void BM_TakeConfigSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(service->Config());
}
BENCHMARK(BM_TakeConfigSnapshot)->Threads(1)->Threads(8);

void BM_SnapshotConfigView(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(service->SnapshotConfig());
}
BENCHMARK(BM_SnapshotConfigView)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

int64_t StoredEvents() { return service->GetStore().Stats().events; }

void BM_EventBurst(benchmark::State& state) {
  const int64_t n = state.range(0);
  constexpr int kThreads = 8;
  int64_t dropped = 0, stored = 0;
  for (auto _ : state) {
    const int64_t events_before = StoredEvents(), dropped_before = service->Dropped();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
      emitters.emplace_back([t, n] {
        for (int64_t i = t; i < n; i += kThreads) {
          core::Event e;
          e.moduleId = "redis";
          e.sourceIp = "192.0.2." + std::to_string(1 + i / 21 % 8);
          e.sessionId = "bench-" + std::to_string(i / 21);
          e.kind = "authentication";
          e.summary = "Attempted to sign in to Redis";
          e.evidence = "AUTH username='bench-" + std::to_string(i / 21) + "' password='guess" + std::to_string(i) + "'";
          e.severity = "medium";
          service->Emit(std::move(e));
        }
      });
    }
    for (auto& t : emitters) t.join();
    int64_t now_stored = 0;
    for (;;) {
      now_stored = StoredEvents() - events_before;
      if (now_stored + service->Dropped() - dropped_before >= n) break;
      std::this_thread::sleep_for(1ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    dropped += service->Dropped() - dropped_before;
    stored += now_stored;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EventBurst)->Arg(2100)->Arg(21000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PlainInsert(benchmark::State& state) {
  const std::string path = service->DataDir() + "/plain.db";
  auto db = core::Database::Open(path);
  if (!db || !(*db)->Exec("PRAGMA journal_mode=WAL") ||
      !(*db)->Exec("CREATE TABLE IF NOT EXISTS t(id TEXT PRIMARY KEY, at INTEGER, data TEXT)")) {
    state.SkipWithError("the database could not be prepared");
    return;
  }
  const std::string payload(600, 'x');
  int64_t i = 0;
  for (auto _ : state) {
    if (!(*db)->Exec("INSERT INTO t VALUES(?, ?, ?)", core::ID(), ++i, payload)) {
      state.SkipWithError("insert failed");
      return;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainInsert)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AcceptRefused(benchmark::State& state) {
  if (!accept_ready) {
    state.SkipWithError("the decoy or the outside address could not be prepared");
    return;
  }
  for (auto _ : state) {
    if (!RefusedOnce()) {
      state.SkipWithError("the connection was not closed by the decoy");
      return;
    }
  }
}
BENCHMARK(BM_AcceptRefused)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("VELLASTONE_DISABLE_UPDATE_CHECKS", "1", 1);
  char tmpl[] = "/tmp/vs-service-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  int status = 1;
  {
    auto store = core::OpenStore(dir);
    auto built = store ? core::Service::NewServiceWithEngineWorker(**store, VS_WORKER)
                       : base::Result<std::unique_ptr<core::Service>>(std::unexpected(store.error()));
    if (!built) {
      std::fprintf(stderr, "service_bench: %s\n", built.error().Message().c_str());
    } else {
      service = built->get();
      std::fprintf(stderr, "configuration: %zu modules, %zu bytes of JSON\n", service->Config()->modules.size(),
                   base::json::Encode(*service->Config()).size());
      accept_ready = PrepareAccept();
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      (*built)->Close();
      if (accept_ready) {
        (void)base::RunCommand({"ip", "addr", "del", std::string(kOutsideSource) + "/32", "dev", "lo"}, 5s, 1024);
      }
      status = 0;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
