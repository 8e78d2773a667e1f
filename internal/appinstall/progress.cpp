// The installer's progress lines, alone in this file (see installer.h).
#include <unistd.h>

#include <string>

#include "appinstall/installer.h"
#include "base/file.h"

namespace appinstall {

void Progress(std::string_view step) {
  (void)base::WriteAll(STDOUT_FILENO, "vellastone-app-update: " + std::string(step) + "\n");
}

}  // namespace appinstall
