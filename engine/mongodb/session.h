// The session state of the document database decoy, carried between calls as JSON.
#pragma once

#include <optional>

#include "mongodb/database.h"
#include "mongodb/scram.h"
#include "sdk/wire.h"

namespace mongodb {

struct Session {
  sdk::Bytes Buffer;
  mongodb::Collections Collections;
  int64_t Count = 0;
  bool Auth = false;
  std::optional<Scram> SCRAM;
  int64_t ConnectionID = 0;  // the connection's number, once a handshake asked for it
  template <class V>
  void Fields(V& v) {
    v("Buffer", Buffer);
    v("Collections", Collections);
    v("Count", Count);
    v("Auth", Auth);
    v("SCRAM", SCRAM, sdk::kOmitEmpty);
    v("ConnectionID", ConnectionID, sdk::kOmitEmpty);
  }
};

}  // namespace mongodb
