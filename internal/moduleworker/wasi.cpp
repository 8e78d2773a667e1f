// The WASI preview 1 functions an engine may import. An engine gets randomness and the two
// clocks and nothing else: no arguments, no environment, no files or preopened directories;
// standard input reads as empty and standard output and error swallow what is written.
#include "moduleworker/wasi.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace moduleworker::wasm {
namespace {

using wabt::Result;
using wabt::interp::FuncType;
using wabt::interp::HostFunc;
using wabt::interp::Thread;
using wabt::interp::Trap;
using wabt::interp::u32;
using wabt::interp::u64;
using wabt::interp::u8;
using wabt::interp::Value;
using wabt::interp::Values;
using wabt::interp::ValueType;
using wabt::interp::ValueTypes;

// WASI errno values.
constexpr u32 kSuccess = 0;
constexpr u32 kBadf = 8;
constexpr u32 kFault = 21;
constexpr u32 kInval = 28;
constexpr u32 kIo = 29;

constexpr u32 kClockRealtime = 0;
constexpr u32 kClockMonotonic = 1;

constexpr u8 kFiletypeCharacterDevice = 2;
constexpr u64 kRightFdRead = 1ull << 1;
constexpr u64 kRightFdWrite = 1ull << 6;
constexpr u64 kRightPollFdReadwrite = 1ull << 27;

constexpr u8 kEventClock = 0;
constexpr u8 kEventFdRead = 1;
constexpr u8 kEventFdWrite = 2;
constexpr uint16_t kEventHangup = 1;
constexpr uint16_t kSubscriptionAbstime = 1;
constexpr u64 kSubscriptionSize = 48;
constexpr u64 kEventSize = 32;

// How often a waiting poll_oneoff looks at the run's cancellation.
constexpr auto kCancelCheck = std::chrono::milliseconds(10);

// One host call: its arguments and the instance's memory.
class HostCall {
 public:
  HostCall(WasiState& state, const Values& params) : state_(state), params_(params) {}

  WasiState& State() { return state_; }
  u32 Arg(size_t i) const { return params_[i].Get<u32>(); }
  u64 Arg64(size_t i) const { return params_[i].Get<u64>(); }

  bool Valid(u64 addr, u64 size) const {
    return state_.memory != nullptr && state_.memory->IsValidAccess(addr, 0, size);
  }
  u8* At(u64 addr) { return state_.memory->UnsafeData() + addr; }

  template <typename T>
  bool Put(u64 addr, T v) {
    if (!Valid(addr, sizeof v)) return false;
    std::memcpy(At(addr), &v, sizeof v);
    return true;
  }
  template <typename T>
  bool Get(u64 addr, T& v) {
    if (!Valid(addr, sizeof v)) return false;
    std::memcpy(&v, At(addr), sizeof v);
    return true;
  }

  bool StdOpen(u32 fd) const { return fd < 3 && state_.open[fd]; }

 private:
  WasiState& state_;
  const Values& params_;
};

// A result of nullopt traps; the state's `requested` says why.
using Body = std::optional<u32> (*)(HostCall&);

struct Definition {
  const char* name;
  ValueTypes params;
  ValueTypes results;
  Body body;
};

u64 ClockNow(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<u64>(ts.tv_sec) * 1'000'000'000u + static_cast<u64>(ts.tv_nsec);
}

// The wall clock is offered at the resolution it is declared with.
u64 RealtimeNow() {
  const u64 res = static_cast<u64>(EngineModuleConfig().realtime_resolution_ns);
  return ClockNow(CLOCK_REALTIME) / res * res;
}

std::optional<u32> SizesGet(HostCall& c) {
  // Nothing to hand over: zero entries taking zero bytes.
  if (!c.Put<u32>(c.Arg(0), 0) || !c.Put<u32>(c.Arg(1), 0)) return kFault;
  return kSuccess;
}

std::optional<u32> EmptyGet(HostCall&) { return kSuccess; }

std::optional<u32> ClockResGet(HostCall& c) {
  const ModuleConfig& config = EngineModuleConfig();
  u64 res = 0;
  switch (c.Arg(0)) {
    case kClockRealtime: res = static_cast<u64>(config.realtime_resolution_ns); break;
    case kClockMonotonic: res = static_cast<u64>(config.monotonic_resolution_ns); break;
    default: return kInval;
  }
  return c.Put<u64>(c.Arg(1), res) ? kSuccess : kFault;
}

std::optional<u32> ClockTimeGet(HostCall& c) {
  u64 now = 0;
  switch (c.Arg(0)) {
    case kClockRealtime: now = RealtimeNow(); break;
    case kClockMonotonic: now = ClockNow(CLOCK_MONOTONIC); break;
    default: return kInval;
  }
  return c.Put<u64>(c.Arg(2), now) ? kSuccess : kFault;
}

// Adds up the lengths of an iovec array after checking that each buffer lies in memory; a total
// beyond 32 bits stops at the last whole buffer that fits, as a short transfer would.
u32 IovecTotal(HostCall& c, u32 iovs, u32 count, u32& total) {
  total = 0;
  bool full = false;
  for (u64 i = 0; i < count; ++i) {
    u32 buf = 0;
    u32 len = 0;
    if (!c.Get(iovs + i * 8, buf) || !c.Get(iovs + i * 8 + 4, len) || !c.Valid(buf, len)) return kFault;
    if (!full && static_cast<u64>(total) + len <= UINT32_MAX) {
      total += len;
    } else {
      full = true;
    }
  }
  return kSuccess;
}

std::optional<u32> FdWrite(HostCall& c) {
  const u32 fd = c.Arg(0);
  if (fd == 0 || !c.StdOpen(fd)) return kBadf;
  u32 total = 0;
  if (const u32 err = IovecTotal(c, c.Arg(1), c.Arg(2), total); err != kSuccess) return err;
  return c.Put<u32>(c.Arg(3), total) ? kSuccess : kFault;
}

std::optional<u32> FdRead(HostCall& c) {
  if (c.Arg(0) != 0 || !c.StdOpen(0)) return kBadf;
  u32 total = 0;
  if (const u32 err = IovecTotal(c, c.Arg(1), c.Arg(2), total); err != kSuccess) return err;
  // Standard input is at its end from the start.
  return c.Put<u32>(c.Arg(3), 0) ? kSuccess : kFault;
}

std::optional<u32> FdClose(HostCall& c) {
  const u32 fd = c.Arg(0);
  if (!c.StdOpen(fd)) return kBadf;
  c.State().open[fd] = false;
  return kSuccess;
}

std::optional<u32> FdFdstatGet(HostCall& c) {
  const u32 fd = c.Arg(0);
  if (!c.StdOpen(fd)) return kBadf;
  const u64 addr = c.Arg(1);
  if (!c.Valid(addr, 24)) return kFault;
  std::memset(c.At(addr), 0, 24);
  const u64 rights = (fd == 0 ? kRightFdRead : kRightFdWrite) | kRightPollFdReadwrite;
  c.Put<u8>(addr, kFiletypeCharacterDevice);
  c.Put<u64>(addr + 8, rights);
  return kSuccess;
}

std::optional<u32> FdFdstatSetFlags(HostCall& c) {
  // Nothing behind the standard descriptors blocks or has a position, so no flag changes
  // anything.
  return c.StdOpen(c.Arg(0)) ? kSuccess : kBadf;
}

// No directory is preopened: the scan of a C library's start-up ends at the first descriptor.
std::optional<u32> NoPreopen(HostCall&) { return kBadf; }

std::optional<u32> RandomGet(HostCall& c) {
  const u64 addr = c.Arg(0);
  size_t left = c.Arg(1);
  if (!c.Valid(addr, left)) return kFault;
  u8* p = c.At(addr);
  while (left > 0) {
    const ssize_t got = getrandom(p, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kIo;
    }
    p += got;
    left -= static_cast<size_t>(got);
  }
  return kSuccess;
}

std::optional<u32> SchedYield(HostCall&) { return kSuccess; }

std::optional<u32> ProcExit(HostCall& c) {
  c.State().requested = End::kExit;
  c.State().exit_code = c.Arg(0);
  return std::nullopt;
}

struct Subscription {
  u64 userdata = 0;
  u8 type = 0;
  u32 error = kSuccess;  // an event due at once with this error when not kSuccess
  bool ready = false;    // due at once
  Clock::time_point wake{};
  uint16_t flags = 0;
};

// Clocks wait (within the run's bound); descriptor subscriptions are answered at once: input is
// at its end and output always takes more.
std::optional<u32> PollOneoff(HostCall& c) {
  const u64 in = c.Arg(0);
  const u64 out = c.Arg(1);
  const u64 count = c.Arg(2);
  if (count == 0) return kInval;
  if (!c.Valid(in, count * kSubscriptionSize) || !c.Valid(out, count * kEventSize) ||
      !c.Valid(c.Arg(3), 4)) {
    return kFault;
  }
  const auto now = Clock::now();
  std::vector<Subscription> subs(count);
  bool any_ready = false;
  for (u64 i = 0; i < count; ++i) {
    const u64 at = in + i * kSubscriptionSize;
    Subscription& s = subs[i];
    c.Get(at, s.userdata);
    c.Get(at + 8, s.type);
    if (s.type == kEventClock) {
      u32 id = 0;
      u64 timeout = 0;
      uint16_t flags = 0;
      c.Get(at + 16, id);
      c.Get(at + 24, timeout);
      c.Get(at + 40, flags);
      const bool absolute = (flags & kSubscriptionAbstime) != 0;
      if (id != kClockRealtime && id != kClockMonotonic) {
        s.error = kInval;
        s.ready = true;
      } else {
        // Measured against the steady clock; the wall clock only moves the target.
        u64 wait = timeout;
        if (absolute) {
          const u64 clock_now = id == kClockRealtime ? RealtimeNow() : ClockNow(CLOCK_MONOTONIC);
          wait = timeout > clock_now ? timeout - clock_now : 0;
        }
        const u64 max_wait = static_cast<u64>(std::chrono::nanoseconds::max().count() / 2);
        s.wake = now + std::chrono::nanoseconds(std::min(wait, max_wait));
        s.ready = wait == 0;
      }
    } else if (s.type == kEventFdRead || s.type == kEventFdWrite) {
      u32 fd = 0;
      c.Get(at + 16, fd);
      const bool usable = s.type == kEventFdRead ? fd == 0 && c.StdOpen(0) : fd != 0 && c.StdOpen(fd);
      s.error = usable ? kSuccess : kBadf;
      s.flags = s.type == kEventFdRead && usable ? kEventHangup : 0;
      s.ready = true;
    } else {
      s.error = kInval;
      s.ready = true;
    }
    any_ready = any_ready || s.ready;
  }

  if (!any_ready) {
    auto wake = subs[0].wake;
    for (const Subscription& s : subs) wake = std::min(wake, s.wake);
    const Bound* bound = c.State().bound;
    const auto deadline = bound != nullptr ? bound->deadline : Clock::time_point::max();
    for (;;) {
      const auto t = Clock::now();
      if (t >= wake) break;
      if (t >= deadline) {
        c.State().requested = End::kDeadline;
        return std::nullopt;
      }
      if (bound != nullptr && bound->cancelled && bound->cancelled()) {
        c.State().requested = End::kCancelled;
        return std::nullopt;
      }
      std::this_thread::sleep_until(std::min({wake, deadline, t + kCancelCheck}));
    }
    const auto t = Clock::now();
    for (Subscription& s : subs) s.ready = s.wake <= t;
  }

  u32 events = 0;
  for (const Subscription& s : subs) {
    if (!s.ready) continue;
    const u64 at = out + events * kEventSize;
    std::memset(c.At(at), 0, kEventSize);
    c.Put<u64>(at, s.userdata);
    c.Put<uint16_t>(at + 8, static_cast<uint16_t>(s.error));
    c.Put<u8>(at + 10, s.type);
    c.Put<uint16_t>(at + 24, s.flags);
    ++events;
  }
  c.Put<u32>(c.Arg(3), events);
  return kSuccess;
}

const std::vector<Definition>& Definitions() {
  const ValueType i32 = ValueType::I32;
  const ValueType i64 = ValueType::I64;
  static const std::vector<Definition> defs = {
      {"sched_yield", {}, {i32}, SchedYield},
      {"proc_exit", {i32}, {}, ProcExit},
      {"args_get", {i32, i32}, {i32}, EmptyGet},
      {"args_sizes_get", {i32, i32}, {i32}, SizesGet},
      {"clock_time_get", {i32, i64, i32}, {i32}, ClockTimeGet},
      {"clock_res_get", {i32, i32}, {i32}, ClockResGet},
      {"environ_get", {i32, i32}, {i32}, EmptyGet},
      {"environ_sizes_get", {i32, i32}, {i32}, SizesGet},
      {"fd_write", {i32, i32, i32, i32}, {i32}, FdWrite},
      {"fd_read", {i32, i32, i32, i32}, {i32}, FdRead},
      {"fd_close", {i32}, {i32}, FdClose},
      {"fd_fdstat_get", {i32, i32}, {i32}, FdFdstatGet},
      {"fd_fdstat_set_flags", {i32, i32}, {i32}, FdFdstatSetFlags},
      {"fd_prestat_get", {i32, i32}, {i32}, NoPreopen},
      {"fd_prestat_dir_name", {i32, i32, i32}, {i32}, NoPreopen},
      {"random_get", {i32, i32}, {i32}, RandomGet},
      {"poll_oneoff", {i32, i32, i32, i32}, {i32}, PollOneoff},
  };
  return defs;
}

}  // namespace

const std::vector<std::string>& WasiFunctionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Definition& d : Definitions()) out.emplace_back(d.name);
    return out;
  }();
  return names;
}

HostFunc::Ptr NewWasiFunction(wabt::interp::Store& store, std::string_view name, WasiState& state) {
  for (const Definition& d : Definitions()) {
    if (name != d.name) continue;
    const Body body = d.body;
    const bool has_result = !d.results.empty();
    return HostFunc::New(store, FuncType(d.params, d.results),
                         [&state, body, has_result](Thread& thread, const Values& params, Values& results,
                                                    Trap::Ptr* out_trap) -> Result {
                           HostCall call(state, params);
                           const std::optional<u32> err = body(call);
                           if (!err) {
                             *out_trap = Trap::New(thread.store(), "host function ended the call");
                             return Result::Error;
                           }
                           if (has_result) results[0] = Value::Make(*err);
                           return Result::Ok;
                         });
  }
  return {};
}

}  // namespace moduleworker::wasm
