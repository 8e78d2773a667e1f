#include "ftp/ftp.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::fuzz::RunSession(data, size, ftp::Step);
  return 0;
}
