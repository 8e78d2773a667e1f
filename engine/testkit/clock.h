// A clock that tests set and move by hand, in place of the host's clock of the engine SDK, for
// as long as the object lives.
#pragma once

#include <cstdint>

namespace testkit {

class ManualClock {
 public:
  explicit ManualClock(int64_t unix_nanos);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(int64_t nanos);
  int64_t Now() const;
};

}  // namespace testkit
