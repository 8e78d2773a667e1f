// The worker's own runtime bounds: one processor, a ceiling of threads, a soft limit on the heap.
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "workersandbox/runtime.h"
#include "workersandbox/sandbox.h"

namespace workersandbox {
namespace {

// The worker's threads that run, its main thread included; bounded once `bounded` is set.
std::atomic<int> threads{1};
std::atomic<bool> bounded{false};

// Where the allocator's heap began, and its size from which freed memory inside it is given back;
// 0 until SetRuntimeLimits.
std::atomic<uintptr_t> heap_start{0};
std::atomic<uintptr_t> reclaim_from{0};

uintptr_t HeapEnd() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

// The soft memory limit in bytes: the environment's number of MiB when it is one from 1 to
// kMemoryMiB, else kMemoryMiB.
uint64_t MemoryLimit() {
  int64_t mib = kMemoryMiB;
  if (const char* value = getenv(kMemoryVariable)) {
    const std::string_view text(value);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= kMemoryMiB) mib = n;
  }
  return static_cast<uint64_t>(mib) << 20;
}

void PinToProcessor() {
  // Best effort on both counts: a worker that cannot narrow itself still runs correctly.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
      for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
      }
    }
    if (cpu < CPU_SETSIZE) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)sched_setaffinity(0, sizeof one, &one);
    }
  }
}

}  // namespace

void SetRuntimeLimits(bool pin) {
  if (pin) PinToProcessor();
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 256 << 10);
  const uint64_t limit = MemoryLimit();
  reclaim_from.store(static_cast<uintptr_t>(limit - limit / 4));
  heap_start.store(HeapEnd());
  bounded.store(true);
}

void SetCopyRuntime() {
  PinToProcessor();
  threads.store(1);
}

std::thread StartThread(std::function<void()> body) {
  if (threads.fetch_add(1) + 1 > kMaxThreads && bounded.load()) _exit(1);
  try {
    return std::thread([body = std::move(body)] {
      body();
      threads.fetch_sub(1);
    });
  } catch (...) {
    threads.fetch_sub(1);
    throw;
  }
}

void ReclaimNearMemoryLimit() {
  const uintptr_t start = heap_start.load();
  if (start == 0) return;
  const uintptr_t end = HeapEnd();
  if (end > start && end - start >= reclaim_from.load()) malloc_trim(0);
}

}  // namespace workersandbox
