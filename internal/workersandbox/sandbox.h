// The engine worker's sandbox. Before the worker reads a byte from the service it caps its own
// runtime, sets kernel resource limits, makes itself non-dumpable, forbids privilege gains and
// installs a system-call filter on every thread. From then on it can compute, allocate memory,
// use the pipes it inherited and read the clock, but it cannot open files, create network
// sockets or start programs. The one socket it can make is a Unix socket pair inside itself, which
// the SSH front's server library talks over.
#pragma once

#include <sys/resource.h>

#include <cstdint>

#include "base/error.h"

namespace workersandbox {

// Kernel resource limits; soft and hard limit both.
inline constexpr rlim_t kAddressSpace = 0x80000000;  // 2 GiB
inline constexpr rlim_t kProcessorSeconds = 15;
inline constexpr rlim_t kOpenFiles = 32;

// The worker's own runtime: every thread on one processor, and the allocator set to give freed
// memory back at once (one arena, a fixed mapping threshold) rather than keep it near its soft
// limit. Besides its main thread the worker runs one, the session's stream reader, far under its
// ceiling of 32 threads. Call first, before any thread exists, so that every later thread
// inherits the processor.
void SetRuntimeLimits();
// Its two halves: the calling thread on the processor it runs on (best effort), and the
// allocator's settings.
void PinToProcessor();
void SetAllocator();

// Enters the sandbox; irreversible, called once before any input is read: RLIMIT_AS, then
// applyLimits, non-dumpable, no new privileges, and the system-call filter on every thread.
// Failures carry the system's text, or "could not apply worker syscall restrictions to every
// thread: %v (%d)" for the filter.
// An origin (a worker that serves copies of itself, forked) gets the wider filter of an origin
// and keeps every processor: each copy picks its own.
base::Status Enter(bool origin = false);

// Run first in a copy an origin forked: its own process group, one processor, and the narrower
// filter over the origin's, so that it holds no more than a worker started afresh.
base::Status EnterForked();

// RLIMIT_CPU, RLIMIT_NOFILE and RLIMIT_CORE (0); the first failure of setrlimit unchanged.
base::Status ApplyLimits();

// The sandbox probe, run inside the sandbox: reads one JSON object with the string members Path
// and Address (names in any case) from `input`, tries to read Path, to write Path +
// ".worker-write", to run /bin/echo and to connect to the TCP Address within 1 second, and
// writes {"fileDenied","networkDenied","spawnDenied","writeDenied"} to `output`, each true when
// the attempt failed. Returns the exit status: 0, or 1 (printing nothing) for input that is not
// such an object.
int RunProbe(int input, int output);

}  // namespace workersandbox
