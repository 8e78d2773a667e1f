// The installer's progress lines in the test's builds: as in the product, and with
// VS_TEST_INSTALLER_DIE_AT=<n> the installer kills itself with SIGKILL as it announces its n-th
// step, the way a crash or a power cut would end it there.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "appinstall/installer.h"
#include "base/file.h"

namespace appinstall {

void Progress(std::string_view step) {
  static int announced = 0;
  (void)base::WriteAll(STDOUT_FILENO, "vellastone-app-update: " + std::string(step) + "\n");
  const char* at = std::getenv("VS_TEST_INSTALLER_DIE_AT");
  if (at != nullptr && std::atoi(at) == ++announced) ::raise(SIGKILL);
}

}  // namespace appinstall
