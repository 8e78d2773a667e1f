// Figures of the protocol decoy engines under the worker's runtime. Every session pays for
// reading and instantiating its engine once; a call must end within callTimeoutMs (2 s at most),
// which the SCRAM proof check, 4096 PBKDF2 iterations inside the interpreter, comes closest to.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "moduleworker/runtime.h"
#include "mongodb/bson.h"
#include "sdk/abi.h"
#include "sdk/json.h"
#include "snmp/ber.h"

namespace {

using moduleworker::EngineHost;
using moduleworker::EngineInstance;
using std::chrono::milliseconds;

constexpr moduleworker::RuntimeLimits kLimits{64, 2000};

std::string ModuleBytes(const char* name) {
  const std::string path = std::string(VS_ENGINE_DIR) + "/" + name + ".wasm";
  auto bytes = base::ReadFileLimited(path, 16 << 20, "module too large");
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.error().Message().c_str());
    std::exit(1);
  }
  return *bytes;
}

EngineInstance Start(EngineHost& host, const char* name) {
  auto engine = host.CompileBytes(ModuleBytes(name));
  auto instance = engine ? host.Instantiate(*engine) : base::Result<EngineInstance>(std::unexpected(engine.error()));
  if (!instance) {
    std::fprintf(stderr, "%s: %s\n", name, instance.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*instance);
}

// One call; the Output, which the next call's state comes from.
sdk::Output Call(EngineInstance& instance, const sdk::Input& in) {
  auto out = moduleworker::CallWithLimit({}, instance, milliseconds(kLimits.callTimeoutMs), sdk::json::Encode(in));
  sdk::Output o;
  if (!out || !sdk::json::Decode(*out, o)) {
    std::fprintf(stderr, "call failed: %s\n", out ? "undecodable output" : out.error().Message().c_str());
    std::exit(1);
  }
  return o;
}

sdk::Input Data(sdk::StringMap persona, std::string data, sdk::RawJSON state, const char* kind = sdk::kCallData) {
  sdk::Input in;
  in.kind = kind;
  in.persona = std::move(persona);
  in.data = std::move(data);
  in.state = std::move(state);
  return in;
}

void BM_ReadAndInstantiate(benchmark::State& state, const char* name) {
  const std::string bytes = ModuleBytes(name);
  for (auto _ : state) {
    auto host = moduleworker::NewRuntime({}, kLimits);
    auto engine = host->CompileBytes(bytes);
    auto instance = host->Instantiate(*engine);
    benchmark::DoNotOptimize(instance);
  }
  state.counters["module_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, snmp, "snmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, upnp, "upnp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, vnc, "vnc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, afp, "afp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, mongodb, "mongodb")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, reolink, "reolink")->Unit(benchmark::kMillisecond);

// A GETBULK of 32 repetitions answered from the synthetic MIB.
void BM_SNMPGetBulk(benchmark::State& state) {
  auto host = moduleworker::NewRuntime({}, kLimits);
  EngineInstance snmp = Start(*host, "snmp");
  using namespace snmp;
  const std::string list = Encode(tag::kSequence, Encode(tag::kSequence, Encode(Value::ObjectID({1, 3, 6, 1, 2, 1})) +
                                                                             Encode(Value::Empty(tag::kNull))));
  const std::string datagram =
      Encode(tag::kSequence, EncodeInteger(1) + Encode(tag::kOctetString, "public") +
                                 Encode(0xA5, EncodeInteger(1) + EncodeInteger(0) + EncodeInteger(32) + list));
  const sdk::Input in = Data({}, datagram, "", sdk::kCallDatagram);
  for (auto _ : state) benchmark::DoNotOptimize(Call(snmp, in));
}
BENCHMARK(BM_SNMPGetBulk)->Unit(benchmark::kMillisecond);

// A full 160 x 96 raw frame at 32 bits per pixel after the handshake.
void BM_VNCFullFrame(benchmark::State& state) {
  auto host = moduleworker::NewRuntime({}, kLimits);
  EngineInstance vnc = Start(*host, "vnc");
  const sdk::StringMap persona = {{"authentication", "none"}};
  sdk::RawJSON st = Call(vnc, Data(persona, "", "", sdk::kCallConnect)).state;
  for (const std::string& step : {std::string("RFB 003.008\n"), std::string("\x01"), std::string("\x01")}) {
    st = Call(vnc, Data(persona, step, st)).state;
  }
  const std::string request = std::string("\x03\x00\x00\x00\x00\x00\x00\xa0\x00\x60", 10);
  for (auto _ : state) {
    const sdk::Output out = Call(vnc, Data(persona, request, st));
    if (out.data.size() != 16 + 160 * 96 * 4) state.SkipWithError("not a full frame");
  }
}
BENCHMARK(BM_VNCFullFrame)->Unit(benchmark::kMillisecond);

std::string OpMsg(const std::string& doc) {
  std::string body(4, '\0');
  body += '\0';
  body += doc;
  std::string out;
  mongodb::bson::AppendInt32(out, static_cast<int32_t>(16 + body.size()));
  mongodb::bson::AppendInt32(out, 1);
  mongodb::bson::AppendInt32(out, 0);
  mongodb::bson::AppendInt32(out, 2013);
  return out + body;
}

// The two calls of a SCRAM sign-in against a configured password, which share the 4096
// iterations of PBKDF2-HMAC-SHA-256 between them.
void BM_MongoDBScram(benchmark::State& state, bool second) {
  auto host = moduleworker::NewRuntime({}, kLimits);
  EngineInstance mongo = Start(*host, "mongodb");
  using mongodb::bson::Builder;
  const sdk::StringMap persona = {{"authentication", "configured"}, {"username", "mia"}, {"password", "pencil"}};
  const std::string start = OpMsg(Builder()
                                      .Int32("saslStart", 1)
                                      .String("mechanism", "SCRAM-SHA-256")
                                      .Binary("payload", "n,,n=mia,r=abc")
                                      .Finish());
  const sdk::RawJSON st = Call(mongo, Data(persona, start, "")).state;
  // The combined nonce from the state, so that the proof is checked rather than refused early.
  const size_t at = st.find("\"Nonce\":\"") + 9;
  const std::string nonce = st.substr(at, st.find('"', at) - at);
  const std::string proof = "c=biws,r=" + nonce + ",p=" + std::string(43, 'A') + "=";
  const std::string next = OpMsg(Builder().Int32("saslContinue", 1).Int32("conversationId", 1).Binary("payload", proof).Finish());
  for (auto _ : state) benchmark::DoNotOptimize(Call(mongo, second ? Data(persona, next, st) : Data(persona, start, "")));
}
BENCHMARK_CAPTURE(BM_MongoDBScram, start, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MongoDBScram, proof, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
