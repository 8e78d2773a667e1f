// The Android debug bridge's fuzz target: one connection as the worker runs it, the first byte
// choosing the size of the client's chunks; the rest is the client's frames.
#include "device/decoys.h"
#include "testkit/fuzz.h"

namespace {

sdk::Output ADB(const sdk::Input& in) { return decoys::Process("adb", in); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::fuzz::RunSession(data, size, ADB, {{"model", "Shield"}, {"device", "mdarcy"}});
  return 0;
}
