// The session state carried between calls as JSON; the keys are the field names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/wire.h"

namespace smb {

inline constexpr int64_t kPhaseStart = 0;
inline constexpr int64_t kPhaseNegotiated = 1;
inline constexpr int64_t kPhaseChallenged = 2;
inline constexpr int64_t kPhaseSession = 3;

// An open file, the share root or a named pipe.
struct Handle {
  int64_t Cursor = 0;
  std::string Pattern;
  std::string Path;  // empty for the share root
  bool Listed = false;
  bool Delete = false;
  std::string Pipe;    // the named pipe on ipc$; empty on the share
  sdk::Bytes Pending;  // a pipe's reply waiting for READ
  template <class V>
  void Fields(V& v) {
    v("Cursor", Cursor);
    v("Pattern", Pattern);
    v("Path", Path);
    v("Listed", Listed);
    v("Delete", Delete);
    v("Pipe", Pipe, sdk::kOmitEmpty);
    v("Pending", Pending, sdk::kOmitEmpty);
  }
};

using FileMap = std::map<std::string, sdk::Bytes>;

struct State {
  bool RawNTLM = false;
  sdk::Bytes Buffer;
  int64_t Phase = kPhaseStart;
  uint16_t Dialect = 0;
  uint64_t Session = 0;
  sdk::Bytes Challenge;
  sdk::Bytes Type1;
  sdk::Bytes Type2;
  sdk::Bytes Key;
  // Absent in a new session and after a sign-out: the next call starts the share over from its
  // initial file. Present but empty once every file was deleted.
  std::optional<FileMap> Files;
  // The folders made in the share's root, by name in order; they hold nothing.
  std::vector<std::string> Directories;
  std::map<std::string, Handle> Handles;
  std::map<std::string, std::string> Trees;
  uint64_t Sequence = 0;
  int64_t Count = 0;
  uint64_t LastID = 0;
  template <class V>
  void Fields(V& v) {
    v("RawNTLM", RawNTLM);
    v("Buffer", Buffer);
    v("Phase", Phase);
    v("Dialect", Dialect);
    v("Session", Session);
    v("Challenge", Challenge);
    v("Type1", Type1);
    v("Type2", Type2);
    v("Key", Key);
    v("Files", Files, sdk::kOmitEmpty);
    v("Directories", Directories, sdk::kOmitEmpty);
    v("Handles", Handles);
    v("Trees", Trees);
    v("Sequence", Sequence);
    v("Count", Count);
    v("LastID", LastID);
  }
};

}  // namespace smb
