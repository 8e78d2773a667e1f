// The two things an engine may ask of its host: random bytes and the time. Tests replace either
// source through the seams below; nullptr restores the system's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sdk {

// Fills p with n cryptographically random bytes (the host's random_get inside an engine).
void FillRandom(void* p, size_t n);
std::string RandomBytes(size_t n);

// The wall clock in Unix nanoseconds.
int64_t NowUnixNanos();

using RandomSource = void (*)(void* p, size_t n);
using Clock = int64_t (*)();
void SetRandomSource(RandomSource source);
void SetClock(Clock clock);

}  // namespace sdk
