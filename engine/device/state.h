// The per-connection state of the device engine's decoys, carried from one call of a connection
// to the next as the Output's `state`. One record serves every decoy; each uses its own members.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/wire.h"

namespace decoys {

struct State {
  sdk::Bytes buffer;  // input not yet consumed
  int64_t phase = 0;  // web front: 1 once "100 Continue" was sent; Telnet: the sign-in phase

  // The shells (SSH, Telnet, the Android shell).
  std::string cwd;       // working directory; empty: the shell's home
  int64_t count = 0;     // commands run (chunks received by the generic TCP decoy)
  sdk::Bytes pending;    // Telnet and the interactive Android shell: the line being typed
  std::string username;  // Telnet: the name typed at the login prompt
  int64_t iac = 0;       // Telnet: where the option parser stands in a command
  int64_t subneg = 0;    // Telnet: 0 outside a sub-negotiation, else 1 + its bytes so far
  bool afterCR = false;  // Telnet: the last byte was a carriage return

  // The Android debug bridge.
  bool adbReady = false;
  uint32_t remote = 0;  // the client's id of the open stream
  bool interactive = false;
  std::map<std::string, std::string> androidSettings;
  std::vector<std::string> androidPackages;
  bool sync = false;
  sdk::Bytes syncBuffer;  // sync requests not yet complete
  std::string syncPath;   // the upload under way
  uint32_t syncMode = 0;
  int64_t syncBytes = 0;
  sdk::Bytes syncHash;    // the upload's running SHA-256, saved
  uint32_t syncData = 0;  // bytes of the current DATA request still to come
  uint32_t syncSkip = 0;  // bytes of a refused request still to come, which are dropped

  template <class V>
  void Fields(V& v) {
    v("buffer", buffer, sdk::kOmitEmpty);
    v("phase", phase, sdk::kOmitEmpty);
    v("cwd", cwd, sdk::kOmitEmpty);
    v("count", count, sdk::kOmitEmpty);
    v("pending", pending, sdk::kOmitEmpty);
    v("username", username, sdk::kOmitEmpty);
    v("iac", iac, sdk::kOmitEmpty);
    v("subneg", subneg, sdk::kOmitEmpty);
    v("afterCR", afterCR, sdk::kOmitEmpty);
    v("adbReady", adbReady, sdk::kOmitEmpty);
    v("remote", remote, sdk::kOmitEmpty);
    v("interactive", interactive, sdk::kOmitEmpty);
    v("androidSettings", androidSettings, sdk::kOmitEmpty);
    v("androidPackages", androidPackages, sdk::kOmitEmpty);
    v("sync", sync, sdk::kOmitEmpty);
    v("syncBuffer", syncBuffer, sdk::kOmitEmpty);
    v("syncPath", syncPath, sdk::kOmitEmpty);
    v("syncMode", syncMode, sdk::kOmitEmpty);
    v("syncBytes", syncBytes, sdk::kOmitEmpty);
    v("syncHash", syncHash, sdk::kOmitEmpty);
    v("syncData", syncData, sdk::kOmitEmpty);
    v("syncSkip", syncSkip, sdk::kOmitEmpty);
  }
};

}  // namespace decoys
