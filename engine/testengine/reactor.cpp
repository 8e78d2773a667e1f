// An engine built the way real engines are: a C++ WASI reactor with the C library's start-up,
// a static constructor run by _initialize, the heap, the clock, random bytes and a write to
// standard error. Each call answers "<greeting> <calls> <input> <clock>".
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {
char input[131072];
char output[131072];
const std::string greeting = std::string("rea") + "dy";
int calls = 0;
}  // namespace

extern "C" __attribute__((export_name("input_ptr"))) char* input_ptr() { return input; }

extern "C" __attribute__((export_name("handle"))) uint64_t handle(uint32_t length) {
  ++calls;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned char random[16];
  if (getentropy(random, sizeof random) != 0) return 0;
  write(2, "handled\n", 8);
  const std::string out = greeting + " " + std::to_string(calls) + " " + std::string(input, length) + " " +
                          (ts.tv_sec > 1600000000 ? "clock" : "no-clock");
  std::memcpy(output, out.data(), out.size());
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(output)) << 32) | out.size();
}
