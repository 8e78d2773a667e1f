#include "smtp/smtp.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::fuzz::RunSession(data, size, smtp::Step, {{"hostname", "mail"}});
  return 0;
}
