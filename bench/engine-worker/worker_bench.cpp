// Figures of the engine worker per session: how long a new worker takes until the client's first
// byte (process start, sandbox, boot, compiling the Redis engine, the "connect" call and the
// first "data" call), next to starting and reaping an empty program, the share of building the
// engine, and what one engine call costs inside a worker.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/process.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "moduleworker/engine_call.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

const std::string& RedisEngine() {
  static const std::string bytes = [] {
    auto b = base::ReadFileLimited(std::string(VS_ENGINE_DIR) + "/redis.wasm", 16 << 20, "too large");
    if (!b) Die(b.error().Message());
    return *b;
  }();
  return bytes;
}

base::Child Start(const std::string& path, const std::string& dir, bool pipes) {
  base::SpawnOptions o;
  o.path = path;
  o.args = {path};
  o.env = std::vector<std::string>{};
  o.dir = dir;
  if (pipes) o.in.mode = o.out.mode = base::SpawnOptions::Stdio::kPipe;
  auto child = base::Spawn(o);
  if (!child) Die(child.error().Message());
  return std::move(*child);
}

// The floor under every session: starting a program and reaping it.
void BM_SpawnAndReapEmptyProgram(benchmark::State& state) {
  for (auto _ : state) {
    base::Child c = Start("/bin/true", "/", false);
    if (!c.Wait()) Die("wait");
  }
}
BENCHMARK(BM_SpawnAndReapEmptyProgram)->Unit(benchmark::kMillisecond);

// From the start of a worker process to the first byte for the client: the answer to a PING
// that the client sent at once.
void BM_WorkerToFirstClientByte(benchmark::State& state) {
  char tmpl[] = "/tmp/vellastone-engine-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  const std::string dir = tmpl;
  engineipc::Boot boot;
  boot.limits = engineipc::Limits{}.Effective();
  engineipc::Request session;
  session.kind = engineipc::kRequestSession;
  session.session.emplace().transport = "tcp";
  session.session->profile.persona = {{"hostname", "redis"}};
  session.session->localAddress = "127.0.0.1:6379";
  session.session->remoteAddress = "127.0.0.1:50000";
  engineipc::Request ping;
  ping.kind = engineipc::kRequestData;
  ping.data = sdk::Bytes("*1\r\n$4\r\nPING\r\n");
  for (auto _ : state) {
    base::Child w = Start(std::string(VS_BIN_DIR) + "/vellastone-engine-worker", dir, true);
    const int in = w.StdinPipe().get(), out = w.StdoutPipe().get();
    if (!engineipc::Send(in, boot) || !engineipc::Write(in, RedisEngine()) || !engineipc::Send(in, session) ||
        !engineipc::Send(in, ping)) {
      Die("the worker refused its input");
    }
    for (;;) {
      auto frame = engineipc::Read(out, engineipc::kMaxEnvelope);
      if (!frame) Die("worker: " + frame.error().Message());
      engineipc::Reply reply;
      if (!base::json::Decode(*frame, reply, false)) Die("invalid reply");
      if (reply.kind == engineipc::kReplyData) break;
      if (reply.kind == engineipc::kReplyClosed || reply.kind.empty()) Die("session ended: " + reply.error);
    }
    state.PauseTiming();
    w.StdinPipe().reset();
    if (!w.Wait()) Die("wait");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WorkerToFirstClientByte)->Unit(benchmark::kMillisecond);

// The part of a worker's start spent on the engine: a runtime, the Redis engine compiled and
// instantiated.
void BM_BuildEngine(benchmark::State& state) {
  for (auto _ : state) {
    auto call = moduleworker::NewWorkerCall({}, std::string(RedisEngine()), engineipc::Limits{}.Effective());
    if (!call) Die(call.error().Message());
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_BuildEngine)->Unit(benchmark::kMillisecond);

// One engine call as the interaction loop makes it: the Input encoded, handle run, the Output
// decoded and checked. A PING on a fresh session state.
void BM_HandleCall(benchmark::State& state) {
  auto call = moduleworker::NewWorkerCall({}, std::string(RedisEngine()), engineipc::Limits{}.Effective());
  if (!call) Die(call.error().Message());
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.data = sdk::Bytes("*1\r\n$4\r\nPING\r\n");
  in.persona = {{"hostname", "redis"}};
  in.localAddress = "127.0.0.1:6379";
  for (auto _ : state) {
    moduleworker::CallResult r = (**call)(in);
    if (r.error) Die(r.error->Message());
    benchmark::DoNotOptimize(r.output.data);
  }
}
BENCHMARK(BM_HandleCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
