#include "ntp/ntp.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::fuzz::RunDatagram(data, size, ntp::Step);
  return 0;
}
