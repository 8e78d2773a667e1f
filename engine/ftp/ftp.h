// The FTP decoy: a small storage server's plain-text FTP control conversation with sign-in, a
// synthetic file tree and passive-mode transfers through the host's data channels. Uploads are
// never kept: only their size and digest, measured by the host, reach the evidence.
#pragma once

#include "sdk/abi.h"

namespace ftp {

// One engine call; the whole conversation travels in the call's state.
sdk::Output Step(const sdk::Input& in);

}  // namespace ftp
