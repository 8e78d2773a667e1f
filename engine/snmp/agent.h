// The SNMP decoy: one datagram in, at most one GetResponse out, one event about it. Nothing is
// kept between datagrams.
#pragma once

#include "sdk/abi.h"

namespace snmp {

sdk::Output Step(const sdk::Input& in);

}  // namespace snmp
