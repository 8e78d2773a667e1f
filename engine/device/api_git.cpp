// The Git service's API: its version and front page, the signed-in account, repositories the
// attacker creates, reads and deletes, and their webhooks, which are kept but never delivered.
// Imports and executable Git hooks are refused.
#include <algorithm>

#include "device/api_handlers.h"
#include "device/api_servers.h"
#include "device/helpers.h"
#include "sdk/text.h"
#include "sdk/xml.h"

namespace decoys {
namespace {

using Writer = sdk::json::Writer;
using Type = JSONValue::Type;

constexpr std::string_view kRepoKey = "repo/";
constexpr std::string_view kHookKey = "hook/";
constexpr std::string_view kDefaultOwner = "admin";
constexpr std::string_view kGitHooks[] = {"pre-receive", "update", "post-receive"};

std::string RepoKey(std::string_view full_name) { return std::string(kRepoKey) + std::string(full_name); }
std::string HookPrefix(std::string_view full_name) { return std::string(kHookKey) + std::string(full_name) + "/"; }

class GitService {
 public:
  GitService(const ApiRequest& request, ApiState& state) : request_(request), state_(state) {}

  ApiReply Route() {
    const std::string& method = request_.Method();
    const std::string& path = request_.Path();
    const std::vector<std::string_view> parts = PathParts(path);
    if (path == "/" && (method == "GET" || method == "HEAD")) {
      const std::string page = "<!doctype html><title>Gitea</title><h1>" +
                               sdk::EscapeXML(PersonaValue(request_.in, "hostname", "Home Git")) + "</h1>";
      return ApiReply::Text(200, page, "text/html").Raise("service.probe", "Opened the Gitea service");
    }
    if (path == "/api/v1/version") {
      return ApiReply::JSON(200, R"({"version":"1.22.6"})").Raise("service.probe", "Identified the Gitea service");
    }
    if (path == "/api/v1/user") return Account();
    if (path == "/api/v1/user/repos" && method == "GET") return ListRepos();
    if (path == "/api/v1/user/repos" && method == "POST") return CreateRepo();
    if (path == "/api/v1/repos/migrate") {
      return ApiReply::Message(501, "Repository import unavailable")
          .Raise("risk.download", "Requested a repository import from another address");
    }
    if (parts.size() >= 5 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "repos") {
      const std::string full_name = std::string(parts[3]) + "/" + std::string(parts[4]);
      std::optional<JSONValue> repo =
          IsObjectName(parts[3]) && IsObjectName(parts[4]) ? StoredObject(state_, RepoKey(full_name)) : std::nullopt;
      if (!repo) return ApiReply::Message(404, "Repository not found");
      return RepoOperation(full_name, *repo, std::vector<std::string_view>(parts.begin() + 5, parts.end()));
    }
    return ApiReply::Message(404, "Unsupported Gitea operation");
  }

 private:
  // The account of the request's Basic credentials, else the administrator's.
  std::string Owner() const {
    std::string user, password;
    if (BasicCredentials(request_.Header("authorization"), user, password) && IsObjectName(user) &&
        CredentialsPass(request_.in, user, password)) {
      return user;
    }
    return std::string(kDefaultOwner);
  }

  ApiReply Account() {
    if (std::optional<ApiReply> refused = RequireBasic(request_, "Gitea")) return std::move(*refused);
    const std::string user = Owner();
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("id");
      w.Int(1);
      w.Key("login");
      w.String(user);
      w.Key("username");
      w.String(user);
      w.Key("full_name");
      w.String("Administrator");
      w.Key("email");
      w.String("admin@example.com");
      w.Key("is_admin");
      w.Bool(true);
    });
    return ApiReply::JSON(200, body).Raise("access.authentication", "Accessed a Gitea account");
  }

  ApiReply ListRepos() {
    std::string body = "[";
    for (const std::string& key : state_.Keys(kRepoKey)) {
      if (body.size() > 1) body += ",";
      body += *state_.Get(key);
    }
    return ApiReply::JSON(200, body + "]").Raise("access.interaction", "Listed Git repositories");
  }

  ApiReply CreateRepo() {
    const std::optional<JSONValue> body = ParseJSONBody(request_.Body());
    const std::string* name = body ? body->String("name") : nullptr;
    const JSONValue* is_private = body ? body->Find("private") : nullptr;
    if (!name || !IsObjectName(*name) || name->find_first_of(" ?#%") != std::string::npos ||
        (is_private && is_private->type != Type::kBool)) {
      return ApiReply::Message(422, "Invalid repository");
    }
    const std::string owner = Owner();
    const std::string full_name = owner + "/" + *name;
    if (state_.Get(RepoKey(full_name))) return ApiReply::Message(409, "Repository already exists");
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("id");
      w.Uint(++state_.seq);
      w.Key("name");
      w.String(*name);
      w.Key("full_name");
      w.String(full_name);
      w.Key("owner");
      w.BeginObject();
      w.Key("id");
      w.Int(1);
      w.Key("login");
      w.String(owner);
      w.Key("username");
      w.String(owner);
      w.EndObject();
      w.Key("private");
      w.Bool(is_private && is_private->boolean);
      w.Key("description");
      w.String(ScalarText(body->Find("description")));
      w.Key("empty");
      w.Bool(true);
      w.Key("default_branch");
      w.String("main");
      w.Key("clone_url");
      w.String("http://" + (request_.in.localAddress.empty() ? "127.0.0.1" : request_.in.localAddress) + "/" +
               full_name + ".git");
    });
    if (!state_.Put(RepoKey(full_name), record)) return ApiReply::Message(507, "Repository quota exceeded");
    return ApiReply::JSON(201, record).Raise("access.interaction", "Created a simulated Git repository");
  }

  ApiReply RepoOperation(const std::string& full_name, const JSONValue& repo,
                         const std::vector<std::string_view>& rest) {
    const std::string& method = request_.Method();
    if (rest.empty() && method == "GET") {
      return ApiReply::JSON(200, JSONText(repo)).Raise("access.interaction", "Read a Git repository");
    }
    if (rest.empty() && method == "DELETE") {
      state_.Remove(RepoKey(full_name));
      for (const std::string& key : state_.Keys(HookPrefix(full_name))) state_.Remove(key);
      ApiReply reply;
      reply.status = 204;
      return reply.Raise("risk.disruption", "Deleted a simulated Git repository");
    }
    if (rest.size() >= 2 && rest.size() <= 3 && rest[0] == "hooks" && rest[1] == "git") {
      if (method != "GET") {
        return ApiReply::Message(403, "Git hooks are disabled")
            .Raise("risk.execution", "Attempted to install an executable Git hook");
      }
      return GitHooks(rest.size() == 3 ? rest[2] : std::string_view());
    }
    if (rest.size() == 1 && rest[0] == "hooks" && method == "GET") return ListWebhooks(full_name);
    if (rest.size() == 1 && rest[0] == "hooks" && method == "POST") return CreateWebhook(full_name);
    return ApiReply::Message(404, "Unsupported Gitea operation");
  }

  // The repository's Git hooks, all of them inactive and empty; one by name when given.
  ApiReply GitHooks(std::string_view name) {
    const auto hook = [](Writer& w, std::string_view hook_name) {
      w.BeginObject();
      w.Key("name");
      w.String(hook_name);
      w.Key("is_active");
      w.Bool(false);
      w.Key("content");
      w.String("");
      w.EndObject();
    };
    Writer w;
    if (name.empty()) {
      w.BeginArray();
      for (std::string_view h : kGitHooks) hook(w, h);
      w.EndArray();
    } else {
      if (std::find(std::begin(kGitHooks), std::end(kGitHooks), name) == std::end(kGitHooks)) {
        return ApiReply::Message(404, "Unsupported Gitea operation");
      }
      hook(w, name);
    }
    return ApiReply::JSON(200, w.Take()).Raise("access.interaction", "Listed Git hooks");
  }

  ApiReply ListWebhooks(const std::string& full_name) {
    std::string body = "[";
    for (const std::string& key : state_.Keys(HookPrefix(full_name))) {
      if (body.size() > 1) body += ",";
      body += *state_.Get(key);
    }
    return ApiReply::JSON(200, body + "]").Raise("access.interaction", "Listed repository webhooks");
  }

  ApiReply CreateWebhook(const std::string& full_name) {
    const std::optional<JSONValue> body = ParseJSONBody(request_.Body());
    const JSONValue* config = body ? body->Find("config") : nullptr;
    const std::string* url = config ? config->String("url") : nullptr;
    const JSONValue* events = body ? body->Find("events") : nullptr;
    if (!url || url->empty() || (events && events->type != Type::kArray))
      return ApiReply::Message(422, "Invalid webhook");
    const uint64_t id = ++state_.seq;
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("id");
      w.Uint(id);
      w.Key("type");
      const std::string type = ScalarText(body->Find("type"));
      w.String(type.empty() ? "gitea" : type);
      w.Key("config");
      WriteJSON(w, *config);
      w.Key("events");
      if (events) {
        WriteJSON(w, *events);
      } else {
        w.Raw(R"(["push"])");
      }
      w.Key("active");
      const JSONValue* active = body->Find("active");
      w.Bool(!active || active->type != Type::kBool || active->boolean);
    });
    if (!state_.Put(HookPrefix(full_name) + std::to_string(id), record))
      return ApiReply::Message(507, "Webhook quota exceeded");
    return ApiReply::JSON(201, record)
        .Raise("access.interaction", "Configured a repository webhook; delivery is simulated");
  }

  const ApiRequest& request_;
  ApiState& state_;
};

}  // namespace

ApiReply GitServiceAPI(const ApiRequest& request, ApiState& state) { return GitService(request, state).Route(); }

}  // namespace decoys
