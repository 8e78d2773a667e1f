// The build server's API: its dashboard, the job list, jobs the attacker submits as XML
// configurations, builds queued for them with their simulated results, the script console and
// the command-line transport. No job, build or script ever runs.
#include <algorithm>

#include "device/api_handlers.h"
#include "device/api_servers.h"
#include "device/helpers.h"
#include "sdk/text.h"
#include "sdk/url.h"
#include "sdk/xml.h"

namespace decoys {
namespace {

using Writer = sdk::json::Writer;
using Type = JSONValue::Type;

constexpr std::string_view kPage = "<!doctype html><title>Jenkins</title><h1>Jenkins</h1><p>Build dashboard</p>";
constexpr std::string_view kJobKey = "job/";
constexpr std::string_view kQueueKey = "queue/";

std::string JobKey(std::string_view name) { return std::string(kJobKey) + std::string(name); }

// The name of the document's root element; empty when the text is not XML.
std::string RootElement(std::string_view xml) {
  sdk::xml::Reader reader(xml);
  sdk::xml::Token t;
  while (reader.Next(t)) {
    if (t.kind == sdk::xml::Kind::kStart) return t.name.local;
  }
  return {};
}

bool IsNumber(std::string_view s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Job {
  std::string name;
  JSONValue record;
  int64_t Builds() const { return static_cast<int64_t>(LeadingNumber(ScalarText(record.Find("Builds")))); }
  bool Disabled() const {
    const JSONValue* v = record.Find("Disabled");
    return v && v->type == Type::kBool && v->boolean;
  }
  void SetBuilds(int64_t n) {
    for (JSONMember& m : record.members) {
      if (m.key == "Builds") m.value.text = std::to_string(n);
    }
  }
  void SetDisabled(bool disabled) {
    for (JSONMember& m : record.members) {
      if (m.key == "Disabled") m.value.boolean = disabled;
    }
  }
};

class BuildServer {
 public:
  BuildServer(const ApiRequest& request, ApiState& state) : request_(request), state_(state) {}

  ApiReply Route(std::string_view path) {
    const std::string& method = request_.Method();
    const std::vector<std::string_view> parts = PathParts(path);
    if ((path == "/" || path == "/login") && (method == "GET" || method == "HEAD")) {
      return ApiReply::Text(200, std::string(kPage), "text/html")
          .Raise("service.probe", "Opened the Jenkins dashboard");
    }
    if (path == "/api/json") return Overview();
    if (path == "/crumbIssuer/api/json") {
      return ApiReply::JSON(200, JSONObject([&](Writer& w) {
                              w.Key("_class");
                              w.String("hudson.security.csrf.DefaultCrumbIssuer");
                              w.Key("crumb");
                              w.String(SyntheticID("crumb", PersonaValue(request_.in, "hostname", "jenkins")));
                              w.Key("crumbRequestField");
                              w.String("Jenkins-Crumb");
                            }))
          .Raise("service.probe", "Requested a Jenkins form token");
    }
    if (path == "/whoAmI/api/json") return WhoAmI();
    if (path == "/createItem" && method == "POST") return CreateJob();
    if (path == "/scriptText" || path == "/script") {
      const std::string* script = Param("script");
      if (!script || sdk::TrimSpace(*script).empty()) return ApiReply::Message(400, "Script is required");
      return ApiReply::Text(200, "Result: null\n", "text/plain; charset=utf-8")
          .Raise("risk.execution", "Submitted a script to the Jenkins console");
    }
    if (!parts.empty() && parts[0] == "cli") {
      return ApiReply::Message(403, "CLI transport unavailable")
          .Raise("access.interaction", "Attempted to use the Jenkins command interface");
    }
    if (parts.size() == 5 && parts[0] == "queue" && parts[1] == "item" && parts[3] == "api" && parts[4] == "json") {
      return QueueItem(parts[2]);
    }
    if (parts.size() >= 2 && parts[0] == "job") {
      std::optional<Job> job = FindJob(parts[1]);
      if (!job) return ApiReply::Message(404, "Job not found");
      return JobOperation(*job, std::vector<std::string_view>(parts.begin() + 2, parts.end()));
    }
    return ApiReply::Message(404, "Unsupported Jenkins operation");
  }

 private:
  // A parameter of the query or of a form body.
  const std::string* Param(std::string_view key) {
    if (const std::string* v = sdk::QueryValue(request_.web.target.query, key)) return v;
    form_.clear();
    sdk::ParseQuery(request_.Body(), form_);
    return sdk::QueryValue(form_, key);
  }

  std::string Root() const {
    return "http://" + (request_.in.localAddress.empty() ? "127.0.0.1" : request_.in.localAddress) + "/";
  }
  std::string JobURL(std::string_view name) const { return Root() + "job/" + std::string(name) + "/"; }

  std::optional<Job> FindJob(std::string_view name) const {
    if (!IsObjectName(name)) return std::nullopt;
    std::optional<JSONValue> record = StoredObject(state_, JobKey(name));
    if (!record) return std::nullopt;
    return Job{std::string(name), std::move(*record)};
  }

  ApiReply Overview() {
    const bool secured = request_.in.persona.Get("authentication") == "configured";
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("_class");
      w.String("hudson.model.Hudson");
      w.Key("mode");
      w.String("NORMAL");
      w.Key("nodeDescription");
      w.String("the built-in node");
      w.Key("numExecutors");
      w.Int(2);
      w.Key("jobs");
      w.BeginArray();
      for (const std::string& key : state_.Keys(kJobKey)) {
        const std::string name = key.substr(kJobKey.size());
        w.BeginObject();
        w.Key("_class");
        w.String("hudson.model.FreeStyleProject");
        w.Key("name");
        w.String(name);
        w.Key("url");
        w.String(JobURL(name));
        w.Key("color");
        w.String("blue");
        w.EndObject();
      }
      w.EndArray();
      w.Key("quietingDown");
      w.Bool(false);
      w.Key("useCrumbs");
      w.Bool(true);
      w.Key("useSecurity");
      w.Bool(secured);
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Listed Jenkins jobs");
  }

  ApiReply WhoAmI() {
    const bool signed_in = AcceptsBasic(request_.in, request_.Header("authorization"));
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("_class");
      w.String("hudson.security.WhoAmI");
      w.Key("name");
      w.String(signed_in ? "admin" : "anonymous");
      w.Key("authenticated");
      w.Bool(signed_in);
      w.Key("authorities");
      w.Raw(signed_in ? R"(["authenticated"])" : R"(["anonymous"])");
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Checked the Jenkins account");
  }

  ApiReply CreateJob() {
    const std::string* name = sdk::QueryValue(request_.web.target.query, "name");
    if (!name || !IsObjectName(*name)) return ApiReply::Message(400, "Invalid job name");
    const std::string& config = request_.Body();
    const std::string root = RootElement(config);
    if (root != "project" && root != "flow-definition") return ApiReply::Message(400, "Unsupported job configuration");
    if (state_.Get(JobKey(*name))) return ApiReply::Message(400, "Job already exists");
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("Name");
      w.String(*name);
      w.Key("Config");
      w.String(config);
      w.Key("Builds");
      w.Int(0);
      w.Key("Disabled");
      w.Bool(false);
    });
    if (!state_.Put(JobKey(*name), record)) return ApiReply::Message(507, "Job quota exceeded");
    const bool commands = config.find("<command>") != std::string::npos || config.find("<script>") != std::string::npos;
    return ApiReply::Text(200, "", "text/plain; charset=utf-8")
        .Raise(commands ? "risk.execution" : "access.interaction", "Submitted a Jenkins job configuration");
  }

  ApiReply JobOperation(Job& job, const std::vector<std::string_view>& rest) {
    const std::string op = rest.empty() ? "" : std::string(rest[0]);
    if (rest.size() == 2 && op == "api" && rest[1] == "json") return ReadJob(job);
    if (rest.size() == 1 && (op == "build" || op == "buildWithParameters")) return Build(job);
    if (rest.size() == 1 && op == "config.xml" && request_.Method() == "GET") {
      return ApiReply::Text(200, ScalarText(job.record.Find("Config")), "application/xml")
          .Raise("access.interaction", "Read a Jenkins job configuration");
    }
    if (rest.size() == 1 && op == "doDelete") {
      state_.Remove(JobKey(job.name));
      ApiReply reply = ApiReply::Text(302, "", "text/plain; charset=utf-8");
      reply.headers["Location"] = Root();
      return reply.Raise("risk.disruption", "Deleted a simulated Jenkins job");
    }
    if (rest.size() == 1 && (op == "enable" || op == "disable")) {
      job.SetDisabled(op == "disable");
      if (!state_.Put(JobKey(job.name), JSONText(job.record))) return ApiReply::Message(507, "Job quota exceeded");
      return ApiReply::Text(200, "", "text/plain; charset=utf-8")
          .Raise("access.interaction", "Changed whether a Jenkins job is enabled");
    }
    if (rest.size() == 2 && (rest[1] == "consoleText" || rest[1] == "api")) return BuildResult(job, op, rest[1]);
    if (rest.size() == 3 && rest[1] == "api" && rest[2] == "json") return BuildResult(job, op, "api");
    return ApiReply::Message(404, "Unknown job endpoint");
  }

  ApiReply ReadJob(const Job& job) {
    const int64_t builds = job.Builds();
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("_class");
      w.String("hudson.model.FreeStyleProject");
      w.Key("name");
      w.String(job.name);
      w.Key("url");
      w.String(JobURL(job.name));
      w.Key("buildable");
      w.Bool(!job.Disabled());
      w.Key("nextBuildNumber");
      w.Int(builds + 1);
      w.Key("lastBuild");
      if (builds == 0) {
        w.Null();
      } else {
        w.BeginObject();
        w.Key("number");
        w.Int(builds);
        w.Key("url");
        w.String(JobURL(job.name) + std::to_string(builds) + "/");
        w.EndObject();
      }
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Read a Jenkins job");
  }

  ApiReply Build(Job& job) {
    if (job.Disabled()) return ApiReply::Message(409, "Job is disabled");
    const int64_t number = job.Builds() + 1;
    job.SetBuilds(number);
    const std::string item = std::to_string(++state_.seq);
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("job");
      w.String(job.name);
      w.Key("build");
      w.Int(number);
    });
    if (!state_.Put(JobKey(job.name), JSONText(job.record)) || !state_.Put(std::string(kQueueKey) + item, record)) {
      return ApiReply::Message(507, "Queue quota exceeded");
    }
    ApiReply reply = ApiReply::Text(201, "", "text/plain; charset=utf-8");
    reply.headers["Location"] = "/queue/item/" + item + "/";
    return reply.Raise("risk.execution", "Requested execution of a Jenkins job");
  }

  // A build by number, or the last one.
  ApiReply BuildResult(const Job& job, std::string_view which, std::string_view what) {
    const int64_t builds = job.Builds();
    const int64_t number = which == "lastBuild" ? builds : IsNumber(which) ? static_cast<int64_t>(LeadingNumber(which)) : 0;
    if (number < 1 || number > builds) return ApiReply::Message(404, "Build not found");
    if (what == "consoleText") {
      return ApiReply::Text(200, "Started by user admin\nFinished: SUCCESS\n", "text/plain; charset=utf-8")
          .Raise("access.interaction", "Read a simulated Jenkins build log");
    }
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("_class");
      w.String("hudson.model.FreeStyleBuild");
      w.Key("number");
      w.Int(number);
      w.Key("building");
      w.Bool(false);
      w.Key("result");
      w.String("SUCCESS");
      w.Key("duration");
      w.Int(1000);
      w.Key("url");
      w.String(JobURL(job.name) + std::to_string(number) + "/");
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Read a simulated Jenkins build result");
  }

  ApiReply QueueItem(std::string_view id) {
    const std::optional<JSONValue> item =
        IsNumber(id) ? StoredObject(state_, std::string(kQueueKey) + std::string(id)) : std::nullopt;
    if (!item) return ApiReply::Message(404, "Queue item not found");
    const std::string job = ScalarText(item->Find("job"));
    const std::string build = ScalarText(item->Find("build"));
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("_class");
      w.String("hudson.model.Queue$LeftItem");
      w.Key("id");
      w.Raw(id);
      w.Key("cancelled");
      w.Bool(false);
      w.Key("executable");
      w.BeginObject();
      w.Key("number");
      w.Raw(build);
      w.Key("url");
      w.String(JobURL(job) + build + "/");
      w.EndObject();
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Read the Jenkins build queue");
  }

  const ApiRequest& request_;
  ApiState& state_;
  sdk::Query form_;
};

ApiReply Answer(const ApiRequest& request, ApiState& state) {
  if (std::optional<ApiReply> refused = RequireConfiguredBasic(request, "Jenkins")) return std::move(*refused);
  std::string_view path = request.Path();
  if (path == "/jenkins" || path.starts_with("/jenkins/")) path.remove_prefix(8);
  return BuildServer(request, state).Route(path.empty() ? "/" : path);
}

}  // namespace

ApiReply BuildServerAPI(const ApiRequest& request, ApiState& state) {
  ApiReply reply = Answer(request, state);
  reply.headers["X-Jenkins"] = "2.452.3";
  return reply;
}

}  // namespace decoys
