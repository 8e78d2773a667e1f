// The SMTP decoy: a small mail server's ESMTP dialogue with AUTH PLAIN and LOGIN. Messages are
// accepted and never delivered or kept: only their size and digest reach the evidence.
#pragma once

#include "sdk/abi.h"

namespace smtp {

// One engine call; the dialogue travels in the call's state.
sdk::Output Step(const sdk::Input& in);

}  // namespace smtp
