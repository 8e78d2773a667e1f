// A bench engine shaped like the real ones: a C++ reactor that parses its JSON input with
// rapidjson and writes a JSON output holding data, state and an event.
#include <cstdint>
#include <cstring>

#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {
char input[131072];
char output[131072];
}  // namespace

// The C library's stdio, which rapidjson pulls in, imports fd_seek, which engines may not import.
// Nothing an engine holds can seek: ESPIPE.
extern "C" int32_t __imported_wasi_snapshot_preview1_fd_seek(int32_t, int64_t, int32_t, int32_t) { return 70; }

extern "C" __attribute__((export_name("input_ptr"))) char* input_ptr() { return input; }

extern "C" __attribute__((export_name("handle"))) uint64_t handle(uint32_t length) {
  if (length > sizeof input) return 0;
  rapidjson::Document in;
  in.Parse(input, length);
  if (in.HasParseError() || !in.IsObject()) return 0;
  int64_t calls = 0;
  if (in.HasMember("state") && in["state"].IsObject() && in["state"].HasMember("calls")) {
    calls = in["state"]["calls"].GetInt64();
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("data");
  w.String("K1BPTkcNCg==");
  w.Key("state");
  w.StartObject();
  w.Key("calls");
  w.Int64(calls + 1);
  w.EndObject();
  w.Key("events");
  w.StartArray();
  w.StartObject();
  w.Key("detection");
  w.String("access.command");
  w.Key("kind");
  w.String("command");
  w.Key("summary");
  w.String("Sent a command");
  w.Key("evidence");
  w.String(in.HasMember("kind") && in["kind"].IsString() ? in["kind"].GetString() : "");
  w.Key("severity");
  w.String("medium");
  w.EndObject();
  w.EndArray();
  w.Key("close");
  w.Bool(false);
  w.EndObject();
  const size_t n = buffer.GetSize();
  if (n > sizeof output) return 0;
  std::memcpy(output, buffer.GetString(), n);
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(output)) << 32) | n;
}
