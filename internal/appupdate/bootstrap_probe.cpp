// Runs the start-time hand-over the way a program's entry does and says what came of it:
//   appupdate_bootstrap_probe <data dir> <component> <trust root JSON file>
// prints "start" (carry on) or "exit" (end with 0), or the error on standard error with status 1.
#include <cstdio>

#include "appupdate/bootstrap.h"
#include "base/file.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto text = base::ReadFileLimited(argv[3], 4096, "trust root too large");
  auto trust = text ? appupdate::ParseTrust(*text) : base::Result<appupdate::Trust>(std::unexpected(text.error()));
  if (!trust) {
    std::fprintf(stderr, "%s\n", trust.error().Message().c_str());
    return 1;
  }
  auto handed = appupdate::Bootstrap(argv[1], argv[2], *trust);
  if (!handed) {
    std::fprintf(stderr, "%s\n", handed.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", *handed ? "exit" : "start");
  return 0;
}
