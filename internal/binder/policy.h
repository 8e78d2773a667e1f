// The policy file: reading it safely, decoding it and checking it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "binder/binder.h"

namespace binder {

// The largest policy file.
inline constexpr size_t kMaxPolicy = 16384;

// Opens the file without following a link in its last element, requires it to be a regular
// file owned by root that neither its group nor others may write, and decodes at most
// kMaxPolicy bytes of it.
base::Result<BindPolicy> ReadBindPolicy(const std::string& path);

// Ordinary JSON decoding into the record: member names match in any letter case (a later
// member wins over an earlier one of the same name), unknown members are ignored, absent ones
// stay zero and a member of the wrong JSON type fails.
base::Result<BindPolicy> DecodeBindPolicy(std::string_view text);

// The account, the socket path and the approved bindings; the group and the client identity
// are checked at the privilege drop.
base::Status ValidateBindPolicy(const BindPolicy& policy);

// A user or group id the helper may switch to: above 0 (root) and below 4294967295, which the
// system reads as "leave unchanged".
bool SwitchableID(int64_t id);

}  // namespace binder
