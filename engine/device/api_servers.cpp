#include "device/api_servers.h"

#include "device/helpers.h"
#include "sdk/sha256.h"

namespace decoys {
namespace {

ApiReply SignInRefusal(std::string_view realm) {
  ApiReply reply = ApiReply::Message(401, "Authentication required");
  reply.headers["WWW-Authenticate"] = "Basic realm=\"" + std::string(realm) + "\"";
  return reply.Raise("access.authentication", "Attempted to sign in to the decoy");
}

}  // namespace

std::optional<ApiReply> RequireConfiguredBasic(const ApiRequest& request, std::string_view realm) {
  if (request.in.persona.Get("authentication") != "configured") return std::nullopt;
  return RequireBasic(request, realm);
}

std::optional<ApiReply> RequireBasic(const ApiRequest& request, std::string_view realm) {
  if (AcceptsBasic(request.in, request.Header("authorization"))) return std::nullopt;
  return SignInRefusal(realm);
}

std::string SyntheticID(std::string_view kind, std::string_view name) {
  return sdk::SHA256Hex(std::string(kind) + ":" + std::string(name));
}

std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::optional<JSONValue> StoredObject(const ApiState& state, const std::string& key) {
  const sdk::RawJSON* stored = state.Get(key);
  if (!stored) return std::nullopt;
  return ParseJSONBody(*stored);
}

std::string ScalarText(const JSONValue* v) {
  if (!v) return {};
  switch (v->type) {
    case JSONValue::Type::kString:
    case JSONValue::Type::kNumber:
      return v->text;
    case JSONValue::Type::kBool:
      return v->boolean ? "true" : "false";
    default:
      return {};
  }
}

}  // namespace decoys
