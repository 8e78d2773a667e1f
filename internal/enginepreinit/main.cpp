// engine-preinit: the engine build's post-link step. Runs an engine module's `_initialize` once
// and writes the module that starts in the state it left, or the module unchanged when it cannot
// be pre-initialized; one line on standard output says which and why.
//
//   engine-preinit [-timeout-seconds N] <linked.wasm> <out.wasm>
//
// Exits 1 when the module is invalid or its initialization traps or overruns the time limit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/flags.h"
#include "enginepreinit/preinit.h"

namespace {

// Engines are at most 16 MiB; so is what this reads and writes.
constexpr size_t kMaxModule = 16 << 20;

const char* running = "";

void OnAlarm(int) {
  // Only async-signal-safe calls here.
  const char text[] = "engine-preinit: initialization ran past the time limit: ";
  (void)!write(2, text, sizeof text - 1);
  (void)!write(2, running, std::char_traits<char>::length(running));
  (void)!write(2, "\n", 1);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t timeout_seconds = 120;
  base::FlagSet flags("engine-preinit [flags] <linked.wasm> <out.wasm>");
  flags.Int("timeout-seconds", &timeout_seconds, "give up when initialization runs longer than this");
  const std::vector<std::string> args = flags.ParseOrExit(argc, argv);
  if (args.size() != 2 || timeout_seconds < 1) {
    std::fprintf(stderr, "engine-preinit: want an input and an output module and a positive time limit\n%s",
                 flags.Usage().c_str());
    return 2;
  }
  const std::string& in = args[0];
  const std::string& out = args[1];
  const std::string name = base::BaseName(out);
  running = in.c_str();

  auto wasm = base::ReadFileLimited(in, kMaxModule, "module larger than 16 MiB");
  if (!wasm) {
    std::fprintf(stderr, "engine-preinit: %s: %s\n", in.c_str(), wasm.error().Message().c_str());
    return 1;
  }
  signal(SIGALRM, OnAlarm);
  alarm(static_cast<unsigned>(timeout_seconds));
  enginepreinit::Outcome outcome;
  std::string error;
  const bool ok = enginepreinit::PreInitialize(*wasm, outcome, error);
  alarm(0);
  if (!ok) {
    std::fprintf(stderr, "engine-preinit: %s: %s\n", in.c_str(), error.c_str());
    return 1;
  }
  if (outcome.module.size() > kMaxModule) {
    std::fprintf(stderr, "engine-preinit: %s: the pre-initialized module would hold %zu bytes, more than 16 MiB\n",
                 in.c_str(), outcome.module.size());
    return 1;
  }
  base::AtomicOptions atomic;
  atomic.mode = 0644;
  atomic.dir_mode = 0755;
  atomic.sync = false;
  if (auto written = base::WriteFileAtomic(out, outcome.module, atomic); !written) {
    std::fprintf(stderr, "engine-preinit: %s: %s\n", out.c_str(), written.error().Message().c_str());
    return 1;
  }
  if (outcome.preinitialized) {
    std::printf("engine-preinit: %s: pre-initialized: memory %llu -> %llu pages, data %llu bytes in %llu segments, "
                "mutable globals %llu, module %zu -> %zu bytes\n",
                name.c_str(), static_cast<unsigned long long>(outcome.pages_before),
                static_cast<unsigned long long>(outcome.pages_after),
                static_cast<unsigned long long>(outcome.data_bytes),
                static_cast<unsigned long long>(outcome.data_segments),
                static_cast<unsigned long long>(outcome.globals_set), wasm->size(), outcome.module.size());
  } else {
    std::printf("engine-preinit: %s: left as built: %s\n", name.c_str(), outcome.reason.c_str());
  }
  return 0;
}
