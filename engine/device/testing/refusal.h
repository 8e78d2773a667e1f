// Test support: reading the refusal that ends a connection to a decoy of the device engine.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sdk/abi.h"

namespace decoys::testing {

// The evidence of a refusal (one "protocol-error" event, no data, and the connection closes), or
// "" when the output is not one.
inline std::string RefusalEvidence(const sdk::Output& out) {
  if (out.events.size() != 1 || !out.data.empty() || !out.close || out.events[0].kind != "protocol-error") return "";
  EXPECT_EQ(out.events[0].summary, "The device sent an unsupported or oversized request");
  return out.events[0].evidence;
}

}  // namespace decoys::testing
