// Matching time against input size: every pattern here, the pathological ones included, should
// grow linearly (the Complexity line of each family reports the fit).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "regexp/regexp.h"

namespace {

constexpr const char* kShellInjection =
    "(?i)(?:[;|&]\\s*|\\$\\(|\\x60)\\s*(?:(?:busybox|sudo)\\s+)?(?:/\\S*/)?"
    "(?:wget|curl|tftp|sh|bash|ash|python[23]?|perl|nc|netcat|id|whoami)(?:\\s|[;|&\\x60)]|$)";

// A request-like text with no attack in it: header lines and a form body.
std::string RequestText(size_t size) {
  std::string text = "/cgi-bin/luci/admin?page=status\n";
  while (text.size() < size) text += "field=value+with+words&user-agent: Mozilla/5.0 (X11; Linux)\n";
  text.resize(size);
  return text;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::string RandomAb(size_t n) {
  std::mt19937 rng(1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ab"[rng() % 2];
  return s;
}

void Run(benchmark::State& state, const char* pattern, std::string (*text_of)(size_t), bool submatches) {
  auto re = regexp::Regexp::Compile(pattern);
  if (!re) {
    state.SkipWithError(re.error().c_str());
    return;
  }
  const std::string text = text_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (submatches) {
      benchmark::DoNotOptimize(re->Search(text));
    } else {
      benchmark::DoNotOptimize(re->Match(text));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
  state.counters["dfa_resets"] = re->DfaResets();
}

std::string As(size_t n) { return Repeat('a', n); }
std::string Xs(size_t n) { return Repeat('x', n); }

#define SIZES RangeMultiplier(10)->Range(4 << 10, 400 << 10)->Arg(40 << 10)->Complexity(benchmark::oN)

BENCHMARK_CAPTURE(Run, shell_injection_dfa, kShellInjection, RequestText, false)->SIZES;
BENCHMARK_CAPTURE(Run, shell_injection_nfa, kShellInjection, RequestText, true)->SIZES;
BENCHMARK_CAPTURE(Run, nested_star_dfa, "(a*)*b", As, false)->SIZES;
BENCHMARK_CAPTURE(Run, nested_star_nfa, "(a*)*b", As, true)->SIZES;
BENCHMARK_CAPTURE(Run, nested_plus_dfa, "(x+x+)+y", Xs, false)->SIZES;
BENCHMARK_CAPTURE(Run, nested_plus_nfa, "(x+x+)+y", Xs, true)->SIZES;
BENCHMARK_CAPTURE(Run, optional_run_dfa, "(?:a?){30}a{30}b", As, false)->SIZES;
BENCHMARK_CAPTURE(Run, optional_run_nfa, "(?:a?){30}a{30}b", As, true)->SIZES;
// The DFA needs 2^20 states here: its cache fills and starts over again and again.
BENCHMARK_CAPTURE(Run, state_blowup_dfa, "[ab]*a[ab]{20}c", RandomAb, false)->SIZES;
BENCHMARK_CAPTURE(Run, state_blowup_nfa, "[ab]*a[ab]{20}c", RandomAb, true)->SIZES;

}  // namespace

BENCHMARK_MAIN();
