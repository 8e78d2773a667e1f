// The session state an FTP conversation carries from call to call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sdk/wire.h"

namespace ftp {

struct State {
  // Control bytes not yet ended by a line feed.
  std::string Buffer;
  std::string User;
  // Current directory, an absolute clean path.
  std::string CWD;
  // The data operation waiting for its passive result: "listen", "upload", "download" or "".
  std::string Pending;
  // Target of the pending upload.
  std::string Name;
  // Source path remembered by RNFR.
  std::string Rename;
  bool Auth = false;
  // The pending listen came from EPSV and wants the extended reply.
  bool EPSV = false;
  // The synthetic file tree by absolute path; absent before the first call fills it in.
  std::optional<std::map<std::string, sdk::Bytes>> Files;
  int64_t Count = 0;

  template <class V>
  void Fields(V& v) {
    v("Buffer", Buffer);
    v("User", User);
    v("CWD", CWD);
    v("Pending", Pending);
    v("Name", Name);
    v("Rename", Rename);
    v("Auth", Auth);
    v("EPSV", EPSV);
    v("Files", Files);
    v("Count", Count);
  }
};

}  // namespace ftp
