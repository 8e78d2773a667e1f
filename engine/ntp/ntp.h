// The NTP decoy: a network time service that answers client requests with an unsynchronized
// server reply (stratum 16, which no client sets its clock from) and reports control and private
// queries, the usual reconnaissance and amplification probes, without answering them.
#pragma once

#include "sdk/abi.h"

namespace ntp {

// One engine call: a datagram in, the reply datagram out. Stateless.
sdk::Output Step(const sdk::Input& in);

}  // namespace ntp
