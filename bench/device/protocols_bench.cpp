// The device engine's own-protocol decoys inside the interpreter: one Telnet shell command, one
// frame of an ADB upload (the running hash restored from and saved to the session state), one
// WS-Discovery probe, and the largest chunk of the generic TCP decoy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "device/adb.h"
#include "engineipc/codec.h"
#include "moduleworker/runtime.h"
#include "sdk/abi.h"
#include "sdk/json.h"
#include "sdk/sha256.h"

namespace {

using namespace moduleworker;

[[noreturn]] void Fail(const char* module, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", module, why.c_str());
  std::exit(1);
}

void Call(benchmark::State& state, const char* module, const sdk::Input& in) {
  auto bytes = base::ReadFileLimited(std::string(VS_ENGINE_DIR) + "/" + module + ".wasm", 16 << 20, "module too large");
  if (!bytes) Fail(module, bytes.error().Message());
  auto host = NewRuntime({}, {64, 2000});
  if (!host) Fail(module, host.error().Message());
  auto engine = host->CompileBytes(*bytes);
  if (!engine) Fail(module, engine.error().Message());
  auto instance = host->Instantiate(*engine);
  if (!instance) Fail(module, instance.error().Message());
  const std::string input = base::json::Encode(in);
  for (auto _ : state) {
    auto out = CallWithLimit({}, *instance, std::chrono::milliseconds(2000), input);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
  }
}

void BM_TelnetCommand(benchmark::State& state) {
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.state = sdk::RawJSON(R"({"phase":2,"count":3,"cwd":"/etc"})");
  in.data = sdk::Bytes("cat passwd\r\n");
  Call(state, "telnet", in);
}
BENCHMARK(BM_TelnetCommand)->Unit(benchmark::kMillisecond)->Iterations(20);

void ADBFrame(benchmark::State& state, bool sync) {
  decoys::State st;
  st.adbReady = true;
  st.sync = sync;
  st.remote = 9;
  st.syncPath = "/data/local/tmp/x";
  st.syncMode = 0100644;
  st.syncData = 32000;
  sdk::SHA256 hash;
  hash.Update(std::string(4000, 'a'));
  st.syncHash = sdk::Bytes(hash.Save());
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.state = sdk::RawJSON(sdk::json::Encode(st));
  std::string frame;
  decoys::adb::AppendFrame(frame, decoys::adb::kWRTE, 9, 1, std::string(4096, 'b'));
  in.data = sdk::Bytes(frame);
  Call(state, "adb", in);
}
void BM_ADBUploadFrame(benchmark::State& state) { ADBFrame(state, true); }
BENCHMARK(BM_ADBUploadFrame)->Unit(benchmark::kMillisecond)->Iterations(20);
// The same frame to a stream that takes nothing: the cost of the frame alone.
void BM_ADBFrame(benchmark::State& state) { ADBFrame(state, false); }
BENCHMARK(BM_ADBFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WSDiscoveryProbe(benchmark::State& state) {
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.localAddress = "192.0.2.10:3702";
  in.data = sdk::Bytes(
      "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><Header><a:MessageID>uuid:1</a:MessageID>"
      "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></Header><Body><d:Probe/></Body></Envelope>");
  Call(state, "onvif", in);
}
BENCHMARK(BM_WSDiscoveryProbe)->Unit(benchmark::kMillisecond)->Iterations(20);

// The largest chunk the generic decoy takes, rated by both command patterns.
void BM_GenericTCPChunk(benchmark::State& state) {
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.persona = {{"response", "ok\r\n"}};
  std::string chunk;
  while (chunk.size() < 8150) chunk += "GET /index.html?q=a;b|c&d HTTP/1.1\r\n";
  in.data = sdk::Bytes(chunk.substr(0, 8192));
  Call(state, "generic-tcp", in);
}
BENCHMARK(BM_GenericTCPChunk)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
