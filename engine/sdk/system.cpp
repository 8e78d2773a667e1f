#include "sdk/system.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace sdk {
namespace {

void SystemRandom(void* p, size_t n) {
  auto* out = static_cast<unsigned char*>(p);
  while (n > 0) {
    // getentropy serves at most 256 bytes a call.
    const size_t chunk = n < 256 ? n : 256;
    if (getentropy(out, chunk) != 0) std::abort();
    out += chunk;
    n -= chunk;
  }
}

int64_t SystemClock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

RandomSource random_source = SystemRandom;
Clock clock_source = SystemClock;

}  // namespace

void FillRandom(void* p, size_t n) { random_source(p, n); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  FillRandom(out.data(), n);
  return out;
}

int64_t NowUnixNanos() { return clock_source(); }

void SetRandomSource(RandomSource source) { random_source = source ? source : SystemRandom; }

void SetClock(Clock clock) { clock_source = clock ? clock : SystemClock; }

}  // namespace sdk
