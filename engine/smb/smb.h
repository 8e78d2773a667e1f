// The SMB decoy engine: a Windows file server's SMB2 service behind NetBIOS session framing,
// with NTLMv2 sign-in over SPNEGO, a small in-memory share and the srvsvc share listing on
// ipc$. Every SMB2 message raises one event; all session data travels in the call's state.
#pragma once

#include "sdk/abi.h"

namespace smb {

// One engine call.
sdk::Output Step(const sdk::Input& in);

}  // namespace smb
