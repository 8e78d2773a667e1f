// vellastone-app-update, the update installer: installs the release staged under the data
// directory's installer transaction, or with --recover rolls an interrupted one back.
#include <signal.h>

#include <cstdio>
#include <string>

#include "appinstall/installer.h"
#include "base/flags.h"
#include "core/config/helpers.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The installer outlives the dashboard that started it, and with it that dashboard's terminal.
  ::signal(SIGHUP, SIG_IGN);

  std::string data = core::DataDir();
  bool recover = false;
  base::FlagSet flags("vellastone-app-update");
  flags.String("data", &data, "Application data directory");
  flags.Bool("recover", &recover, "Recover an interrupted update");
  flags.ParseOrExit(argc, argv);

  if (auto run = appinstall::Run(data, recover); !run) {
    std::fprintf(stderr, "%s\n", run.error().Message().c_str());
    return 1;
  }
  return 0;
}
