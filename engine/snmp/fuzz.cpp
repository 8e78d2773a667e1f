// Datagrams of any shape against the agent, under each device type and community mode picked by
// the first byte; the Output must always encode.
#include <cstddef>
#include <cstdint>

#include "sdk/json.h"
#include "snmp/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"router", "printer", "nas"};
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.persona["deviceType"] = kTypes[data[0] % 3];
  if (data[0] & 4) in.persona["authentication"] = "configured";
  in.data = std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  const sdk::Output out = snmp::Step(in);
  if (out.data.size() > 1200 || out.data.size() > 4 * in.data.size()) __builtin_trap();
  (void)sdk::json::Encode(out);
  return 0;
}
