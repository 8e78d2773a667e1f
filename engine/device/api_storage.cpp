// The storage box's web API: discovery of its APIs, sign-in with a session id (or cookie), two
// shares whose folders the attacker can create and delete, and deletion tasks. Files are never
// transferred.
#include <algorithm>

#include "device/api_handlers.h"
#include "device/helpers.h"
#include "device/json_body.h"
#include "sdk/json.h"
#include "sdk/text.h"
#include "sdk/url.h"

namespace decoys {
namespace {

constexpr std::string_view kPage = "<!doctype html><title>DiskStation</title><h1>DiskStation</h1><p>File Station</p>";
constexpr std::string_view kShares[] = {"/public", "/homes"};
constexpr size_t kMaxDeletePaths = 16;
// Stored folders are keyed by this prefix and their path.
constexpr std::string_view kFolderKey = "folder/";

// Error codes of the API.
constexpr int kUnknownError = 101;
constexpr int kUnsupported = 103;
constexpr int kNoSession = 119;
constexpr int kBadCredentials = 400;
constexpr int kBadPath = 408;
constexpr int kQuota = 414;

using Writer = sdk::json::Writer;

ApiReply Success(const std::string& data) { return ApiReply::JSON(200, R"({"success":true,"data":)" + data + "}"); }
ApiReply Failure(int code) { return ApiReply::JSON(200, R"({"success":false,"error":{"code":)" + std::to_string(code) + "}}"); }

bool IsShare(std::string_view folder) { return std::find(std::begin(kShares), std::end(kShares), folder) != std::end(kShares); }

void Entry(Writer& w, std::string_view name, std::string_view path, bool dir) {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("path");
  w.String(path);
  w.Key("isdir");
  w.Bool(dir);
  if (!dir) {
    w.Key("additional");
    w.Raw(R"({"size":32})");
  }
  w.EndObject();
}

// The values of a parameter given as a plain value or as a JSON list of texts.
std::vector<std::string> Values(const std::string* param) {
  if (!param || param->empty()) return {};
  if (param->starts_with("[")) {
    const auto list = ParseJSONBody(R"({"v":)" + *param + "}");
    const JSONValue* items = list ? list->Find("v") : nullptr;
    if (items && items->type == JSONValue::Type::kArray) {
      std::vector<std::string> out;
      for (const JSONValue& item : items->items) {
        if (item.type == JSONValue::Type::kString) out.push_back(item.text);
      }
      if (out.size() == items->items.size()) return out;
    }
  }
  return {*param};
}

// The single value of a parameter that may come as a one-member JSON list.
std::string Single(const std::string* param) {
  std::vector<std::string> values = Values(param);
  return values.size() == 1 ? values[0] : std::string();
}

class Operation {
 public:
  Operation(const ApiRequest& request, ApiState& state, sdk::Query params)
      : request_(request), state_(state), params_(std::move(params)) {}

  ApiReply Run(const std::string& name) {
    if (name == "SYNO.FileStation.Info.get") return Info();
    if (name == "SYNO.FileStation.List.list_share") return ListShares();
    if (name == "SYNO.FileStation.List.list") return List();
    if (name == "SYNO.FileStation.CreateFolder.create") return CreateFolder();
    if (name == "SYNO.FileStation.Delete.start") return DeleteStart();
    if (name == "SYNO.FileStation.Delete.status") return DeleteStatus();
    if (name == "SYNO.FileStation.Download.download") {
      return ApiReply::Message(501, "File transfer is unavailable")
          .Raise("access.interaction", "Requested a file download from the NAS");
    }
    return Failure(kUnsupported).Raise("access.interaction", "Requested an unsupported NAS operation");
  }

 private:
  const std::string* Param(std::string_view key) const { return sdk::QueryValue(params_, key); }

  ApiReply Info() {
    const std::string data = JSONObject([&](Writer& w) {
      w.Key("is_manager");
      w.Bool(true);
      w.Key("hostname");
      w.String(PersonaValue(request_.in, "hostname", "DiskStation"));
      w.Key("support_sharing");
      w.Bool(false);
      w.Key("support_virtual_protocol");
      w.Raw("[]");
      w.Key("version");
      w.Raw(R"({"major":2,"minor":0,"build":1000})");
    });
    return Success(data).Raise("access.interaction", "Read NAS information");
  }

  ApiReply ListShares() {
    return Success(R"({"offset":0,"total":2,"shares":[{"name":"public","path":"/public","isdir":true},)"
                   R"({"name":"homes","path":"/homes","isdir":true}]})")
        .Raise("access.interaction", "Listed NAS shared folders");
  }

  ApiReply List() {
    const std::string folder = Single(Param("folder_path"));
    if (!IsShare(folder)) return Failure(kBadPath);
    const std::string prefix = std::string(kFolderKey) + folder + "/";
    const std::vector<std::string> keys = state_.Keys(prefix);
    const std::string data = JSONObject([&](Writer& w) {
      w.Key("offset");
      w.Int(0);
      w.Key("total");
      w.Uint(keys.size() + 1);
      w.Key("files");
      w.BeginArray();
      Entry(w, "readme.txt", folder + "/readme.txt", false);
      for (const std::string& key : keys) {
        Entry(w, std::string_view(key).substr(prefix.size()), std::string_view(key).substr(kFolderKey.size()), true);
      }
      w.EndArray();
    });
    return Success(data).Raise("access.interaction", "Listed files in a NAS share");
  }

  ApiReply CreateFolder() {
    const std::string folder = Single(Param("folder_path"));
    const std::string name = Single(Param("name"));
    if (!IsShare(folder) || !IsObjectName(name)) return Failure(kBadPath);
    const std::string path = folder + "/" + name;
    if (!state_.Put(std::string(kFolderKey) + path, "true")) return Failure(kQuota);
    const std::string data = JSONObject([&](Writer& w) {
      w.Key("folders");
      w.BeginArray();
      Entry(w, name, path, true);
      w.EndArray();
    });
    return Success(data).Raise("access.interaction", "Created a simulated NAS folder");
  }

  ApiReply DeleteStart() {
    const std::vector<std::string> paths = Values(Param("path"));
    if (paths.empty() || paths.size() > kMaxDeletePaths) return Failure(kUnknownError);
    for (const std::string& path : paths) state_.Remove(std::string(kFolderKey) + path);
    const std::string id = "delete-" + std::to_string(++state_.seq);
    ApiReply reply = state_.Put("task/" + id, "true") ? Success(JSONObject([&](Writer& w) {
      w.Key("taskid");
      w.String(id);
    }))
                                                      : Failure(kQuota);
    return reply.Raise("risk.disruption", "Requested deletion of NAS files or folders");
  }

  ApiReply DeleteStatus() {
    const std::string* id = Param("taskid");
    if (!id || !state_.Get("task/" + *id)) return Failure(kUnknownError);
    return Success(R"({"finished":true})").Raise("access.interaction", "Checked a NAS deletion task");
  }

  const ApiRequest& request_;
  ApiState& state_;
  sdk::Query params_;
};

// The session id of the request: `_sid`, else the "id" cookie.
std::string SessionID(const ApiRequest& request, const sdk::Query& params) {
  if (const std::string* sid = sdk::QueryValue(params, "_sid"); sid && !sid->empty()) return *sid;
  std::string_view cookies = request.Header("cookie");
  while (!cookies.empty()) {
    const size_t semi = cookies.find(';');
    const std::string_view part = sdk::TrimSpace(cookies.substr(0, semi));
    cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
    if (part.starts_with("id=")) return std::string(part.substr(3));
  }
  return {};
}

bool IsForm(std::string_view content_type) {
  const std::string_view type = sdk::TrimSpace(content_type.substr(0, content_type.find(';')));
  return sdk::EqualFoldASCII(type, "application/x-www-form-urlencoded");
}

ApiReply Answer(const ApiRequest& request, ApiState& state) {
  if (!request.Path().starts_with("/webapi/")) {
    return ApiReply::Text(200, std::string(kPage), "text/html").Raise("service.probe", "Opened the NAS administration page");
  }
  if (request.Method() != "GET" && request.Method() != "POST") return ApiReply::Message(405, "Method not allowed");
  // A form body's parameters come before those of the query.
  sdk::Query params;
  if (request.Method() == "POST" && IsForm(request.Header("content-type")) && !sdk::ParseQuery(request.Body(), params)) {
    return ApiReply::Message(400, "Invalid form");
  }
  params.insert(params.end(), request.web.target.query.begin(), request.web.target.query.end());
  const std::string* api = sdk::QueryValue(params, "api");
  const std::string* method = sdk::QueryValue(params, "method");
  const std::string name = (api ? *api : "") + "." + (method ? *method : "");

  if (name == "SYNO.API.Info.query") {
    const std::string entry = R"({"path":"entry.cgi","minVersion":1,"maxVersion":2})";
    return Success(R"({"SYNO.API.Auth":{"path":"auth.cgi","minVersion":1,"maxVersion":6},"SYNO.FileStation.List":)" + entry +
                   R"(,"SYNO.FileStation.Info":)" + entry + R"(,"SYNO.FileStation.CreateFolder":)" + entry +
                   R"(,"SYNO.FileStation.Delete":)" + entry + "}")
        .Raise("service.probe", "Identified NAS management APIs");
  }
  if (name == "SYNO.API.Auth.login") {
    const std::string* account = sdk::QueryValue(params, "account");
    const std::string* passwd = sdk::QueryValue(params, "passwd");
    if (!account || !passwd || !CredentialsPass(request.in, *account, *passwd)) {
      return Failure(kBadCredentials).Raise("access.authentication", "Attempted to sign in to the NAS");
    }
    state.token = SessionToken();
    ApiReply reply = Success(R"({"sid":")" + state.token + R"(","synotoken":")" + state.token + R"("})");
    if (const std::string* format = sdk::QueryValue(params, "format"); format && *format == "cookie") {
      reply.headers["Set-Cookie"] = "id=" + state.token + "; Path=/; HttpOnly; SameSite=Strict";
    }
    return reply.Raise("access.authentication", "Signed in to the simulated NAS");
  }
  if (name == "SYNO.API.Auth.logout") {
    state.token.clear();
    return Success("{}").Raise("access.interaction", "Signed out of the NAS");
  }
  if (state.token.empty() || !sdk::ConstantTimeEqual(SessionID(request, params), state.token)) {
    return Failure(kNoSession).Raise("access.authentication", "Attempted a NAS operation without a valid session");
  }
  return Operation(request, state, std::move(params)).Run(name);
}

}  // namespace

ApiReply StorageAPI(const ApiRequest& request, ApiState& state) {
  ApiReply reply = Answer(request, state);
  // The web server of the imitated box, as scanners expect to find it.
  reply.headers["Server"] = "nginx";
  return reply;
}

}  // namespace decoys
