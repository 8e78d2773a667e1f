// vellastone-bind-helper: binds the approved ports below 1024 for the monitoring service. An
// administrator starts it as root, in the foreground of a terminal:
//
//   vellastone-bind-helper --policy /usr/local/libexec/vellastone/policy.json
//
// It prints nothing while things go well; a failure is one line on standard error and exit
// status 1. It installs no signal handlers, so an interrupt or a hang-up of its terminal ends it.
#include <cstdio>
#include <string>

#include "base/flags.h"
#include "binder/binder.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak checker stops the world with a kind of clone that the system-call filter refuses.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  std::string policy;
  bool managed = false;
  base::FlagSet flags("vellastone-bind-helper");
  flags.String("policy", &policy, "Administrator-owned binding policy");
  flags.Bool("managed", &managed, "Internal Apple-managed port broker");
  flags.ParseOrExit(argc, argv);
  const base::Error err = managed ? binder::RunManaged() : binder::Run(policy);
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
