// Figures of the engine host: what one worker start costs (spawn, boot with the engine, ready,
// kill and reap), sustained decoy sessions per second and the time from connect to the first
// answer byte with 1, 8 and 64 concurrent clients, and the memory of one worker and of the host.
//
// The sessions come from 256 loopback addresses in turn and are spread over eight decoys, so that
// the figures show the host's own bound (8 workers, 32 waiting) rather than the per-source (4
// sessions, 16 starts a second) and per-decoy (maxSessions) limits, which a single attacker meets
// first. A refused client tries again at once. Each session: connect, read the engine's banner, send "ping", read it back,
// close.
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/testing.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "base/strings.h"

namespace {

using Clock = std::chrono::steady_clock;
using core::Client;

const std::string kTestEngine = std::string(VS_ENGINE_DIR) + "/testing/testengine.wasm";
const std::string kRedisEngine = std::string(VS_ENGINE_DIR) + "/redis.wasm";

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "enginehost_bench: %s\n", what.c_str());
  exit(1);
}

// A field of /proc/<pid>/status, such as "VmHWM:".
std::string StatusField(pid_t pid, std::string_view field) {
  auto status = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/status", 1 << 16, "too large");
  if (!status) return "?";
  for (const auto& line : base::Split(*status, '\n')) {
    if (line.rfind(field, 0) == 0) return std::string(base::TrimSpace(std::string_view(line).substr(field.size())));
  }
  return "?";
}

// One worker started the way the host starts it, booted with the test engine and killed.
void RawWorkerStarts(int n) {
  const std::string engine = *core::ReadEngineFile(kTestEngine);
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    char dir[] = "/tmp/vellastone-engine-XXXXXX";
    if (!mkdtemp(dir)) Die("mkdtemp");
    base::SpawnOptions o;
    o.path = VS_WORKER;
    o.args = {o.path};
    o.env = std::vector<std::string>{};
    o.in.mode = o.out.mode = base::SpawnOptions::Stdio::kPipe;
    o.dir = dir;
    auto child = base::Spawn(o);
    if (!child) Die(child.error().Message());
    engineipc::Boot boot;
    boot.limits = engineipc::Limits{}.Effective();
    (void)engineipc::Send(child->StdinPipe().get(), boot);
    (void)engineipc::Write(child->StdinPipe().get(), engine);
    auto ready = engineipc::Read(child->StdoutPipe().get(), engineipc::kMaxEnvelope);
    if (!ready) Die("boot: " + ready.error().Message());
    child->Kill(SIGKILL);
    (void)child->Wait();
    std::filesystem::remove_all(dir);
    times.push_back(Millis(Clock::now() - t0));
  }
  printf("raw worker start (spawn, boot, ready, kill): p50 %.2f ms, p95 %.2f ms over %d starts\n",
         Percentile(times, 0.5), Percentile(times, 0.95), n);
}

void Sessions(core::EngineHost& host, std::stop_token stop, int clients, std::chrono::seconds length) {
  std::atomic<int> next{0}, source{0};
  core::Module m;
  m.id = "echo";
  m.name = "Echo";
  m.engine = "wasm";
  m.engineFile = kTestEngine;
  m.persona = {{"banner", "hi\n"}};
  core::DecoyListener listener(host, stop, m, [&](core::Session& s) { s.module.id = "echo-" + std::to_string(next++ % 8); });
  std::atomic<bool> running{true};
  std::atomic<int64_t> served{0}, refused{0};
  std::vector<std::vector<double>> first_bytes(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (running) {
        const auto t0 = Clock::now();
        Client c(listener.Port(), "127.0.1." + std::to_string(source++ % 256));
        if (c.Read(1) != "h") {
          ++refused;
          continue;
        }
        first_bytes[i].push_back(Millis(Clock::now() - t0));
        c.Read(2);
        c.Send("ping");
        if (c.Read(4) == "ping") ++served;
      }
    });
  }
  std::this_thread::sleep_for(length);
  running = false;
  for (auto& t : threads) t.join();
  listener.Stop();
  std::vector<double> all;
  for (const auto& v : first_bytes) all.insert(all.end(), v.begin(), v.end());
  const double secs = static_cast<double>(length.count());
  printf("%2d clients: %6.1f sessions/s, first answer byte p50 %6.2f ms, p95 %6.2f ms, %.0f refused/s\n", clients,
         static_cast<double>(served) / secs, Percentile(all, 0.5), Percentile(all, 0.95),
         static_cast<double>(refused) / secs);
}

// The worker's peak resident memory (VmHWM) once a session of the engine has answered.
void WorkerMemory(core::EngineHost& host, std::stop_token stop, const std::string& name, const std::string& engine,
                  const std::string& request) {
  core::Module m;
  m.id = name;
  m.name = name;
  m.engineFile = engine;
  core::DecoyListener listener(host, stop, m);
  Client c(listener.Port());
  c.Send(request);
  c.Read(1);
  const auto workers = core::ChildProcesses();
  if (workers.size() != 1) Die("expected one worker");
  printf("worker peak memory with the %s engine: %s, %s threads\n", name.c_str(),
         StatusField(workers[0], "VmHWM:").c_str(), StatusField(workers[0], "Threads:").c_str());
  c.Close();
  listener.Stop();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  RawWorkerStarts(200);
  std::stop_source service;
  auto host = core::NewIsolatedEngineHost(service.get_token(), VS_WORKER);
  if (!host) Die(host.error().Message());
  for (int clients : {1, 8, 64}) Sessions(**host, service.get_token(), clients, std::chrono::seconds(5));
  WorkerMemory(**host, service.get_token(), "test", kTestEngine, "ping");
  WorkerMemory(**host, service.get_token(), "redis", kRedisEngine, "PING\r\n");
  (*host)->Close();
  printf("this process's peak memory (host, listener and clients): %s\n", StatusField(getpid(), "VmHWM:").c_str());
  return 0;
}
