// Pieces the server application APIs (container host, search cluster, build server, job
// submission and job manager, Git service) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/api.h"
#include "device/json_body.h"
#include "sdk/json.h"

namespace decoys {

// The refusal of a request that lacks valid Basic credentials while the persona's sign-ins are
// "configured": 401 "Authentication required" with a Basic challenge of the realm. Nothing when
// the request may go on.
std::optional<ApiReply> RequireConfiguredBasic(const ApiRequest& request, std::string_view realm);
// The same refusal whatever the sign-in policy, for operations that always need credentials.
std::optional<ApiReply> RequireBasic(const ApiRequest& request, std::string_view realm);

// The stable id of a named object of a kind: the SHA-256 of kind, ":" and name in hexadecimal.
std::string SyntheticID(std::string_view kind, std::string_view name);

// The "/"-separated parts of a path, without empty ones.
std::vector<std::string_view> PathParts(std::string_view path);

// The stored object of key read as a JSON object; nothing when absent or not an object.
std::optional<JSONValue> StoredObject(const ApiState& state, const std::string& key);

// The text of a member that is a string, a number or a boolean; empty otherwise.
std::string ScalarText(const JSONValue* v);

}  // namespace decoys
