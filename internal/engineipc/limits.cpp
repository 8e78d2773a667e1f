#include "engineipc/limits.h"

namespace engineipc {
namespace {

struct Bound {
  int64_t Limits::*field;
  int64_t fallback;
  int64_t min;
  int64_t max;
};

constexpr Bound kBounds[] = {
    {&Limits::memoryMiB, 64, 16, 64},      {&Limits::callTimeoutMs, 2000, 50, 2000},
    {&Limits::maxSessions, 4, 1, 4},       {&Limits::sessionSeconds, 120, 5, 120},
    {&Limits::inputKiB, 128, 16, 1024},    {&Limits::outputKiB, 256, 16, 1024},
    {&Limits::maxEvents, 128, 8, 128},
};

}  // namespace

Limits Limits::Effective() const {
  Limits out = *this;
  for (const Bound& b : kBounds) {
    if (out.*b.field == 0) out.*b.field = b.fallback;
  }
  return out;
}

base::Status Limits::Validate() const {
  const Limits eff = Effective();
  for (const Bound& b : kBounds) {
    if (eff.*b.field < b.min || eff.*b.field > b.max) {
      return base::Fail("module resource limits are outside the allowed range");
    }
  }
  return {};
}

}  // namespace engineipc
