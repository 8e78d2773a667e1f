// Datagrams of any shape against the agent, under each device type and community mode picked by
// the first byte.
#include <cstddef>
#include <cstdint>

#include "snmp/agent.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"router", "printer", "nas"};
  sdk::StringMap persona{{"deviceType", kTypes[data[0] % 3]}};
  if (data[0] & 4) persona["authentication"] = "configured";
  testkit::fuzz::RunDatagram(data + 1, size - 1, snmp::Step, std::move(persona));
  return 0;
}
