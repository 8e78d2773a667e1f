// A scriptable engine for the runtime, worker and host tests. The persona's "test" value picks
// the behaviour of every call:
//   echo (default)  data comes back as it went in; "connect" answers the persona's "banner"
//   close           answers like echo and closes
//   events          emits "count" events (default 1; the call glue cuts more than 32)
//   write           answers "bytes" bytes of 'x'
//   frames          answers "count" frames of one byte, each "delay" ms after the last
//   grow            allocates, touches and keeps "mib" MiB more, then answers "grew N MiB" or
//                   "out of memory"
//   loop            never returns
//   trap            traps
//   passive         asks for the data-connection "action" (default "listen"; "send" sends the
//                   call's data); a "passive-result" call answers the result as JSON
//   simulation      counts visits in the per-attacker simulation state
//   random          answers "bytes" random bytes (default 16) in hex, a blank and the wall clock
//                   in Unix nanoseconds
//   shell           a line shell: "connect" answers the "banner", a "command" answers
//                   "ran <command>\n" with one "command" event, "exit" closes and "spin" never
//                   returns
// In every behaviour the session state counts the calls, a "test" call answers an empty
// Output, and an "auth" call refuses every password but the persona's "password".
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/encoding.h"
#include "sdk/engine.h"
#include "sdk/json.h"
#include "sdk/system.h"

namespace {

struct CallCount {
  int64_t calls = 0;
  template <class V>
  void Fields(V& v) {
    v("calls", calls);
  }
};

struct Visits {
  int64_t visits = 0;
  template <class V>
  void Fields(V& v) {
    v("visits", visits);
  }
};

int64_t Number(const sdk::Input& in, std::string_view key, int64_t fallback) {
  const std::string_view text = in.persona.Get(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? n : fallback;
}

// Memory grown stays held, so that calls of a session add up towards the memory limit.
std::vector<void*>& held = *new std::vector<void*>;

std::string Grow(int64_t mib) {
  const size_t size = static_cast<size_t>(mib) << 20;
  auto* p = static_cast<volatile char*>(std::malloc(size));
  if (!p) return "out of memory";
  for (size_t i = 0; i < size; i += 4096) p[i] = 1;
  held.push_back(const_cast<char*>(p));
  return "grew " + std::to_string(mib) + " MiB";
}

[[noreturn]] void Spin() {
  volatile uint64_t n = 0;
  for (;;) n = n + 1;
}

sdk::Output Step(const sdk::Input& in) {
  sdk::Output out;
  if (in.kind == sdk::kCallTest) return out;

  CallCount count;
  if (!in.state.empty()) (void)sdk::json::Decode(in.state, count);
  ++count.calls;
  out.state = sdk::json::Encode(count);

  if (in.kind == sdk::kCallAuth) {
    sdk::SignInAttempt c;
    (void)sdk::json::Decode(in.data, c);
    out.close = c.Password != in.persona.Get("password");
    out.events.push_back(sdk::NewEvent("access.authentication", "authentication", "Sign-in attempt",
                                       "username=" + c.Username + " password=" + c.Password));
    return out;
  }

  const std::string_view mode = in.persona.Get("test");
  if (mode == "loop") Spin();
  if (mode == "trap") __builtin_trap();
  if (mode == "events") {
    const int64_t n = Number(in, "count", 1);
    for (int64_t i = 1; i <= n; ++i) {
      out.events.push_back(sdk::NewEvent("service.probe", "probe", "Test event " + std::to_string(i),
                                         "n=" + std::to_string(i)));
    }
  } else if (mode == "write") {
    out.data = std::string(static_cast<size_t>(Number(in, "bytes", 0)), 'x');
  } else if (mode == "frames") {
    const int64_t n = Number(in, "count", 1), delay = Number(in, "delay", 0);
    for (int64_t i = 0; i < n; ++i) out.frames.push_back({std::string(1, static_cast<char>('a' + i % 26)), delay});
  } else if (mode == "grow") {
    out.data = Grow(Number(in, "mib", 1));
  } else if (mode == "passive") {
    if (in.kind == sdk::kCallPassiveResult) {
      out.data = sdk::json::Encode(in.passive.value_or(sdk::PassiveResult{}));
    } else if (in.kind != sdk::kCallConnect) {
      const std::string_view action = in.persona.Get("action");
      sdk::PassiveRequest req{action.empty() ? "listen" : std::string(action), {}};
      if (req.action == "send") req.data = in.data;
      out.passive = req;
    }
  } else if (mode == "simulation") {
    Visits v;
    if (!in.simulation.empty()) (void)sdk::json::Decode(in.simulation, v);
    ++v.visits;
    out.simulation = sdk::json::Encode(v);
    out.data = "visits=" + std::to_string(v.visits);
  } else if (mode == "shell") {
    if (in.kind == sdk::kCallConnect) {
      out.data = std::string(in.persona.Get("banner"));
    } else if (in.data == "spin") {
      Spin();
    } else if (in.data == "exit") {
      out.close = true;
    } else {
      out.data = "ran " + in.data + "\n";
      out.events.push_back(sdk::NewEvent("access.command", "command", "Ran a command", in.data));
    }
  } else if (mode == "random") {
    out.data = sdk::HexEncode(sdk::RandomBytes(static_cast<size_t>(Number(in, "bytes", 16)))) + " " +
               std::to_string(sdk::NowUnixNanos());
  } else {
    out.data = in.kind == sdk::kCallConnect ? sdk::Bytes(std::string(in.persona.Get("banner"))) : in.data;
    out.close = mode == "close";
  }
  return out;
}

}  // namespace

VS_ENGINE_EXPORTS(Step)
