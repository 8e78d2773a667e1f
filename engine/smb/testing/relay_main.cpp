// Serves the SMB engine on a loopback port until killed; for trying clients by hand.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sdk/json.h"
#include "smb/smb.h"
#include "smb/testing/relay.h"

int main(int argc, char** argv) {
  const uint16_t port = argc > 1 ? static_cast<uint16_t>(atoi(argv[1])) : 0;
  sdk::StringMap persona = {{"hostname", "FILESERVER"}, {"share", "public"}, {"identity", "test"}};
  for (int i = 2; i + 1 < argc; i += 2) persona[argv[i]] = argv[i + 1];
  auto relay = smb::testing::Relay::Start(smb::Step, persona, port);
  if (!relay) {
    fprintf(stderr, "%s\n", relay.error().message().c_str());
    return 1;
  }
  printf("%d\n", (*relay)->port());
  fflush(stdout);
  size_t seen = 0;
  for (;;) {
    sleep(1);
    auto events = (*relay)->Events();
    for (; seen < events.size(); ++seen) fprintf(stderr, "%s\n", sdk::json::Encode(events[seen]).c_str());
    for (const auto& f : (*relay)->Failures()) fprintf(stderr, "FAILURE %s\n", f.c_str());
  }
}
