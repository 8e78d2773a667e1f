#include "testkit/clock.h"

#include "sdk/system.h"

namespace testkit {
namespace {

int64_t manual_now = 0;

}  // namespace

ManualClock::ManualClock(int64_t unix_nanos) {
  manual_now = unix_nanos;
  sdk::SetClock([] { return manual_now; });
}

ManualClock::~ManualClock() { sdk::SetClock(nullptr); }

void ManualClock::Advance(int64_t nanos) { manual_now += nanos; }

int64_t ManualClock::Now() const { return manual_now; }

}  // namespace testkit
