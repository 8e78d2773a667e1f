// The session state the engine hands back to itself through every call: unparsed bytes, a
// small keyspace, the selected database, the sign-in, the client's name and the connection's
// number.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sdk/wire.h"

namespace redis {

inline constexpr int64_t kDatabases = 16;
// Store limits: a write past any of them is refused as out of memory.
inline constexpr size_t kMaxKey = 512;
inline constexpr size_t kMaxValue = 4096;
inline constexpr size_t kMaxKeys = 64;
inline constexpr size_t kMaxStoreBytes = 16384;

struct Entry {
  sdk::Bytes key;
  sdk::Bytes value;
  int64_t db = 0;
  int64_t expires = 0;  // Unix milliseconds; 0 = no expiry
  template <class V>
  void Fields(V& v) {
    v("key", key, sdk::kOmitEmpty);
    v("value", value, sdk::kOmitEmpty);
    v("db", db, sdk::kOmitEmpty);
    v("expires", expires, sdk::kOmitEmpty);
  }
};

struct State {
  sdk::Bytes buffer;                   // received bytes not yet forming a whole command
  std::map<std::string, Entry> keys;   // by KeyID
  int64_t db = 0;
  bool authenticated = false;
  std::string clientName;
  int64_t count = 0;                   // commands processed in this session
  int64_t clientId = 0;                // the connection's number, once a command asked for it
  template <class V>
  void Fields(V& v) {
    v("buffer", buffer, sdk::kOmitEmpty);
    v("keys", keys, sdk::kOmitEmpty);
    v("db", db, sdk::kOmitEmpty);
    v("authenticated", authenticated, sdk::kOmitEmpty);
    v("clientName", clientName, sdk::kOmitEmpty);
    v("count", count, sdk::kOmitEmpty);
    v("clientId", clientId, sdk::kOmitEmpty);
  }
};

// The state's text. A session that has only counted its commands, as most do (a probe sends a
// command or two), keeps that count alone as a JSON integer, which the next call reads far more
// cheaply than the record; any other state is the record's JSON object. The state lives only as
// long as its session, so no older form needs reading.
std::string EncodeState(const State& s);
// Reads either form; false for any other text.
bool DecodeState(std::string_view text, State& s);

// The database number, ":" and the standard Base64 of the key, so that equal keys of two
// databases stay apart.
std::string KeyID(int64_t db, std::string_view key);

}  // namespace redis
