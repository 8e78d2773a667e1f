#include "apple-remote-desktop/ard.h"
#include "testkit/fuzz.h"

// The first byte chooses a datagram or a TCP session; the session driver reads its own flags
// from the next one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    testkit::fuzz::RunDatagram(data + 1, size - 1, ard::Step);
  } else {
    testkit::fuzz::RunSession(data + 1, size - 1, ard::Step);
  }
  return 0;
}
