// The AFP decoy: a legacy Mac file server speaking DSI and a few AFP 3.3 calls over one
// synthetic volume. It never reads or stores files.
#pragma once

#include <string>

#include "sdk/abi.h"

namespace afp {

sdk::Output Step(const sdk::Input& in);

// The server information block of GetStatus and FPGetSrvrInfo.
std::string ServerInfo(const sdk::Input& in);

}  // namespace afp
