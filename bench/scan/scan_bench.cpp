// A connect scan of the simulated home network against nmap's connect scan (-sT) at the same
// parallelism, in one run: the home port set on every host of a /24 (252 hosts beside this
// computer and the gateway, or as many as asked for), each host with a web server and an SSH
// greeting, the rest of its ports closed. Prints both times and their ratio. Needs root: it builds
// the network in namespaces of its own, never on the machine's interfaces.
//
//   build/bin/scan_bench [hosts, 1-252] [parallelism, 1-32]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "explore/plan.h"
#include "explore/prober.h"
#include "testlan/testlan.h"
#include "../../tests/scan-lan/lan_nmap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 252;
  const int parallelism = argc > 2 ? std::atoi(argv[2]) : 32;
  if (hosts < 1 || hosts > 252 || parallelism < 1 || parallelism > 32) {
    std::fprintf(stderr, "usage: scan_bench [hosts 1-252] [parallelism 1-32]\n");
    return 2;
  }
  testlan::Options options;
  for (int i = 0; i < hosts; ++i) {
    const int octet = i < 8 ? 2 + i : 3 + i;  // .10 is this computer
    options.hosts.push_back({.name = "h" + std::to_string(octet),
                             .ip = "192.168.77." + std::to_string(octet),
                             .services = {testlan::Http(80), testlan::SSHBanner(22)}});
  }
  const auto built = Clock::now();
  auto lan = testlan::Lan::Build(options);
  if (!lan) {
    std::fprintf(stderr, "simulated network: %s\n", lan.error().Message().c_str());
    return 1;
  }
  std::printf("simulated network of %d hosts built in %.2f s\n", hosts, Seconds(Clock::now() - built));

  const explore::ScanScope scope{.bindAddress = "192.168.77.10",
                                 .homeCIDR = "192.168.77.0/24",
                                 .approvedRanges = {"192.168.77.0/24"},
                                 .ownAddresses = {"192.168.77.10"}};
  explore::Request request{.targets = {}, .mode = "ports", .portSet = "common"};
  for (const auto& h : options.hosts) request.targets.push_back(h.ip);
  auto plan = explore::Prepare(request, scope);
  if (!plan) {
    std::fprintf(stderr, "plan: %s\n", plan.error().Message().c_str());
    return 1;
  }
  plan->workers = parallelism;

  explore::NetworkProber prober;
  prober.source = plan->source;
  prober.timeout = std::chrono::milliseconds(plan->request.timeoutMs);
  int open = 0;
  const auto ours = Clock::now();
  explore::Run(std::stop_token(), prober, [&](explore::Result r) { open += r.state == "open"; }, *plan);
  const double oursSeconds = Seconds(Clock::now() - ours);

  std::vector<std::string> args = {"/usr/bin/nmap", "-sT", "-n", "-Pn", "-oX", "-", "-p", lantest::Join(plan->ports),
                                   "--min-parallelism", std::to_string(parallelism), "--max-parallelism",
                                   std::to_string(parallelism)};
  args.insert(args.end(), request.targets.begin(), request.targets.end());
  const auto theirs = Clock::now();
  auto out = base::RunCommand(args, std::chrono::minutes(10), 64 << 20);
  const double nmapSeconds = Seconds(Clock::now() - theirs);
  if (!out || !out->status.Success()) {
    std::fprintf(stderr, "nmap failed\n");
    return 1;
  }
  int nmapOpen = 0;
  for (const auto& [ip, host] : lantest::ParseNmapXML(out->out)) nmapOpen += static_cast<int>(host.open.size());

  std::printf("probes: %lld (%d hosts x %zu ports), parallelism %d\n", static_cast<long long>(plan->total), hosts,
              plan->ports.size(), parallelism);
  std::printf("connect scan: %.3f s, %d open\n", oursSeconds, open);
  std::printf("nmap -sT:     %.3f s, %d open\n", nmapSeconds, nmapOpen);
  std::printf("time ratio (ours / nmap): %.2f\n", oursSeconds / nmapSeconds);
  return open == nmapOpen ? 0 : 1;
}
