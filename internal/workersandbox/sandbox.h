// The engine worker's sandbox. Before the worker reads a byte from the service it caps its own
// runtime, sets kernel resource limits, makes itself non-dumpable, forbids privilege gains and
// installs a system-call filter on every thread. From then on it can compute, allocate memory,
// use the pipes it inherited and read the clock, but it cannot open files, create network
// sockets or start programs. The one socket it can make is a Unix socket pair inside itself, which
// the SSH front's server library talks over.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "base/error.h"

namespace workersandbox {

// Kernel resource limits; soft and hard limit both.
inline constexpr rlim_t kAddressSpace = 0x80000000;  // 2 GiB
inline constexpr rlim_t kProcessorSeconds = 15;
inline constexpr rlim_t kOpenFiles = 32;

// The worker's own runtime bounds. The service passes the processor count and the soft memory
// limit in the worker's environment (kProcessorsVariable, kMemoryVariable); the worker holds
// these bounds whatever it finds there and takes from it only a smaller memory limit.
inline constexpr char kProcessorsVariable[] = "VELLASTONE_WORKER_PROCESSORS";
inline constexpr char kMemoryVariable[] = "VELLASTONE_WORKER_MEMORY_MIB";
inline constexpr int kProcessors = 1;
inline constexpr int64_t kMemoryMiB = 96;
inline constexpr int kMaxThreads = 32;

// Sets the worker's runtime bounds. Call first, before any thread exists, so that every later
// thread inherits the processor.
// - One processor: every thread on the processor the worker runs on (best effort), so that one
//   thread runs the worker's code at a time. An origin (pin false) keeps every processor: each
//   of its copies picks its own.
// - At most kMaxThreads threads, counted where the worker makes them (StartThread).
// - A soft limit on the allocator's heap, kMemoryMiB or the smaller number of MiB that
//   kMemoryVariable names: once the heap nears it, the memory that freed blocks hold inside the
//   heap is given back before every engine call (ReclaimNearMemoryLimit). Allocations never fail
//   at it; the hard bounds are the address-space limit and the service's supervision. The
//   allocator gives freed memory back early anyway: one arena, blocks of 128 KiB and more
//   mapped of their own, the heap's free end trimmed beyond 256 KiB.
void SetRuntimeLimits(bool pin = true);

// Starts a thread of the worker's own. The worker's main thread counts too: when the new thread
// would be the 33rd that runs, the process ends at once with exit status 1, writing nothing
// (only after SetRuntimeLimits; before, threads are counted but not bounded).
std::thread StartThread(std::function<void()> body);

// Gives back to the system the memory that freed blocks hold inside the heap, when the heap has
// grown to within a quarter of the soft limit; nothing before SetRuntimeLimits.
void ReclaimNearMemoryLimit();

// Enters the sandbox; irreversible, called once before any input is read: RLIMIT_AS, then
// applyLimits, non-dumpable, no new privileges, and the system-call filter on every thread.
// Failures carry the system's text, or "could not apply worker syscall restrictions to every
// thread: %v (%d)" for the filter.
// An origin (a worker that serves copies of itself, forked) gets the wider filter of an origin
// and keeps every processor: each copy picks its own.
base::Status Enter(bool origin = false);

// Run first in a copy an origin forked: its own process group, one processor, its one thread
// counted, and the narrower filter over the origin's, so that it holds no more than a worker
// started afresh.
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
