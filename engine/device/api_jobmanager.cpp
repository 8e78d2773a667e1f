// The cluster job manager's REST API: cluster information, capacity and the one worker node,
// application ids handed out and then consumed by the submission of an application, which is
// kept with its state until a kill request ends it. No container or command is started.

#include "device/api_handlers.h"
#include "device/api_servers.h"
#include "device/helpers.h"
#include "sdk/clock.h"
#include "sdk/text.h"
#include "sdk/url.h"

namespace decoys {
namespace {

using Writer = sdk::json::Writer;
using Type = JSONValue::Type;

constexpr std::string_view kAppKey = "app/";
constexpr std::string_view kAllocatedKey = "allocated/";
constexpr size_t kMaxNameBytes = 128;
constexpr std::string_view kAppMembers[] = {"id", "name", "user", "state", "finalStatus", "queue", "progress"};

std::string AppKey(std::string_view id) { return std::string(kAppKey) + std::string(id); }

void WriteApp(Writer& w, const JSONValue& app) {
  w.BeginObject();
  for (std::string_view member : kAppMembers) {
    if (const JSONValue* v = app.Find(member)) {
      w.Key(member);
      WriteJSON(w, *v);
    }
  }
  w.EndObject();
}

class JobManager {
 public:
  JobManager(const ApiRequest& request, ApiState& state) : request_(request), state_(state) {}

  ApiReply Route() {
    const std::string& method = request_.Method();
    const std::string& path = request_.Path();
    const std::vector<std::string_view> parts = PathParts(path);
    if (path == "/ws/v1/cluster" || path == "/ws/v1/cluster/info") return Info();
    if (path == "/ws/v1/cluster/metrics") return Metrics();
    if (path == "/ws/v1/cluster/nodes") return Nodes();
    if (path == "/ws/v1/cluster/apps/new-application" && method == "POST") return NewApplication();
    if (path == "/ws/v1/cluster/apps" && method == "POST") return Submit();
    if (path == "/ws/v1/cluster/apps" && method == "GET") return List();
    if (parts.size() >= 5 && parts.size() <= 6 && path.starts_with("/ws/v1/cluster/apps/")) {
      const std::string id(parts[4]);
      std::optional<JSONValue> app = IsObjectName(id) ? StoredObject(state_, AppKey(id)) : std::nullopt;
      if (!app) return ApiReply::Message(404, "Application not found");
      if (parts.size() == 5 && method == "GET") {
        return ApiReply::JSON(200, JSONObject([&](Writer& w) {
                                w.Key("app");
                                WriteApp(w, *app);
                              }))
            .Raise("access.interaction", "Read a YARN application status");
      }
      if (parts.size() == 6 && parts[5] == "state" && method == "GET")
        return StateReply(*app).Raise("access.interaction", "Read a YARN application state");
      if (parts.size() == 6 && parts[5] == "state" && method == "PUT") return Kill(id, *app);
    }
    return ApiReply::Message(404, "Unsupported YARN operation");
  }

 private:
  // The resource manager started with the decoy's boot; its cluster id and every application id
  // carry that moment in milliseconds.
  std::string StartedOn() const { return std::to_string(sdk::BootUnixNanos(request_.in) / 1000000); }

  ApiReply Info() {
    const std::string started = StartedOn();
    return ApiReply::JSON(200, sdk::Cat({R"({"clusterInfo":{"id":)", started, R"(,"startedOn":)", started,
                                         R"(,"state":"STARTED",)"
                               R"("haState":"ACTIVE","resourceManagerVersion":"3.3.5","hadoopVersion":"3.3.5",)"
                               R"("resourceManagerBuildVersion":"3.3.5","hadoopBuildVersion":"3.3.5",)"
                               R"("rmStateStoreName":"MemoryRMStateStore"}})"}))
        .Raise("service.probe", "Identified the YARN job manager");
  }

  ApiReply Metrics() {
    const std::string apps = std::to_string(state_.Keys(kAppKey).size());
    return ApiReply::
        JSON(200,
             sdk::Cat(
                 {R"({"clusterMetrics":{"appsSubmitted":)", apps, R"(,"appsPending":)", apps,
                  R"(,"appsRunning":0,"availableMB":8192,"availableVirtualCores":4,"totalNodes":1,"activeNodes":1}})"}))
            .Raise("access.interaction", "Read YARN cluster capacity");
  }

  ApiReply Nodes() {
    return ApiReply::JSON(200, R"({"nodes":{"node":[{"id":"worker:8041","nodeHostName":"worker","state":"RUNNING",)"
                               R"("healthReport":"Healthy","nodeHTTPAddress":"worker:8042","numContainers":0,)"
                               R"("usedMemoryMB":0,"availMemoryMB":8192}]}})")
        .Raise("access.interaction", "Listed YARN worker nodes");
  }

  ApiReply NewApplication() {
    const std::string id = sdk::Cat({"application_", StartedOn(), "_", sdk::ZeroPadded(++state_.seq, 4)});
    if (!state_.Put(std::string(kAllocatedKey) + id, "true"))
      return ApiReply::Message(507, "Application quota exceeded");
    return ApiReply::JSON(200, JSONObject([&](Writer& w) {
                            w.Key("application-id");
                            w.String(id);
                            w.Key("maximum-resource-capability");
                            w.Raw(R"({"memory":8192,"vCores":4})");
                          }))
        .Raise("access.interaction", "Reserved a YARN application identifier");
  }

  ApiReply Submit() {
    const std::optional<JSONValue> body = ParseJSONBody(request_.Body());
    const std::string* id = body ? body->String("application-id") : nullptr;
    if (!id || !IsObjectName(*id)) return ApiReply::Message(400, "Invalid application submission");
    const std::string allocated = std::string(kAllocatedKey) + *id;
    if (!state_.Get(allocated)) return ApiReply::Message(400, "Application ID was not allocated");
    if (state_.Get(AppKey(*id))) return ApiReply::Message(409, "Application already submitted");
    std::string name = ScalarText(body->Find("application-name"));
    if (name.empty()) name = "application";
    if (name.size() > kMaxNameBytes) return ApiReply::Message(400, "Application name too long");
    std::string queue = ScalarText(body->Find("queue"));
    if (queue.empty()) queue = "default";
    const std::string* user_param = sdk::QueryValue(request_.web.target.query, "user.name");
    const std::string user = user_param && !user_param->empty() ? *user_param : "dr.who";
    state_.Remove(allocated);
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("id");
      w.String(*id);
      w.Key("name");
      w.String(name);
      w.Key("user");
      w.String(user);
      w.Key("state");
      w.String("ACCEPTED");
      w.Key("finalStatus");
      w.String("UNDEFINED");
      w.Key("queue");
      w.String(queue);
      w.Key("progress");
      w.Int(0);
    });
    if (user.size() > kMaxNameBytes || queue.size() > kMaxNameBytes || !state_.Put(AppKey(*id), record)) {
      return ApiReply::Message(507, "Application quota exceeded");
    }
    ApiReply reply = ApiReply::Text(202, "", "application/json");
    reply.headers["Location"] = "/ws/v1/cluster/apps/" + *id;
    const JSONValue* launch = body->Find("am-container-spec");
    const JSONValue* commands = launch ? launch->Find("commands") : nullptr;
    const JSONValue* command = commands ? commands->Find("command") : nullptr;
    if (command && !sdk::TrimSpace(ScalarText(command)).empty()) {
      return reply.Raise("risk.execution", "Submitted a command to run on the YARN cluster");
    }
    return reply.Raise("access.interaction", "Submitted YARN application metadata");
  }

  ApiReply List() {
    Writer w;
    w.BeginObject();
    w.Key("apps");
    w.BeginObject();
    w.Key("app");
    w.BeginArray();
    for (const std::string& key : state_.Keys(kAppKey)) {
      if (std::optional<JSONValue> app = StoredObject(state_, key)) WriteApp(w, *app);
    }
    w.EndArray();
    w.EndObject();
    w.EndObject();
    return ApiReply::JSON(200, w.Take()).Raise("access.interaction", "Listed YARN applications");
  }

  ApiReply StateReply(const JSONValue& app) {
    return ApiReply::JSON(200, JSONObject([&](Writer& w) {
                            w.Key("state");
                            w.String(ScalarText(app.Find("state")));
                          }));
  }

  ApiReply Kill(const std::string& id, JSONValue& app) {
    const std::optional<JSONValue> body = ParseJSONBody(request_.Body());
    const std::string* to = body ? body->String("state") : nullptr;
    if (!to || *to != "KILLED") {
      return ApiReply::Message(400, "Only KILLED is supported")
          .Raise("risk.disruption", "Attempted to stop a YARN application");
    }
    for (JSONMember& m : app.members) {
      if (m.key == "state" || m.key == "finalStatus") m.value.text = "KILLED";
    }
    if (!state_.Put(AppKey(id), JSONText(app))) return ApiReply::Message(507, "Application quota exceeded");
    return StateReply(app).Raise("risk.disruption", "Attempted to stop a YARN application");
  }

  const ApiRequest& request_;
  ApiState& state_;
};

}  // namespace

ApiReply JobManagerAPI(const ApiRequest& request, ApiState& state) {
  if (std::optional<ApiReply> refused = RequireConfiguredBasic(request, "YARN")) return std::move(*refused);
  return JobManager(request, state).Route();
}

}  // namespace decoys
