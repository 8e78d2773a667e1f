// The container host's API: version and host information, one image, containers the attacker
// creates, starts, stops and deletes, and commands run in them through exec instances, whose
// output comes from the simulated shell. Nothing is pulled, built, run or transferred.
#include <algorithm>
#include <charconv>

#include "device/api_handlers.h"
#include "device/api_servers.h"
#include "device/helpers.h"
#include "device/shell.h"
#include "sdk/clock.h"
#include "sdk/identity.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "sdk/url.h"

namespace decoys {
namespace {

using Writer = sdk::json::Writer;
using Type = JSONValue::Type;

constexpr std::string_view kImageName = "alpine";
constexpr std::string_view kContainerKey = "container/";
constexpr std::string_view kExecKey = "exec/";
constexpr std::string_view kStream = "application/vnd.docker.raw-stream";
// The image was built long before the decoy pulled it.
constexpr int64_t kImageCreated = 1700000000;

std::string ImageID(std::string_view image) { return "sha256:" + SyntheticID("image", image); }

// Output in the multiplexed stream form: one frame of standard output.
std::string StreamFrame(std::string_view payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame("\x01\0\0\0", 4);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(n >> shift);
  return frame + std::string(payload);
}

std::string JoinWords(const JSONValue* list) {
  std::string out;
  if (!list) return out;
  for (const JSONValue& item : list->items) {
    if (!out.empty()) out += ' ';
    out += item.text;
  }
  return out;
}

// A list of texts: a JSON array of strings, or a null or absent member (an empty list).
bool IsTextList(const JSONValue* v) {
  if (!v || v->type == Type::kNull) return true;
  if (v->type != Type::kArray) return false;
  for (const JSONValue& item : v->items) {
    if (item.type != Type::kString) return false;
  }
  return true;
}

bool IsTrue(const JSONValue* v) { return v && v->type == Type::kBool && v->boolean; }

int64_t NowSeconds() { return sdk::NowUnixNanos() / sdk::kNanosPerSecond; }

// A span of time as the daemon words it in a container's status ("Up 5 minutes").
std::string HumanDuration(int64_t seconds) {
  if (seconds < 1) return "Less than a second";
  if (seconds == 1) return "1 second";
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  const int64_t minutes = seconds / 60;
  if (minutes == 1) return "About a minute";
  if (minutes < 60) return std::to_string(minutes) + " minutes";
  const int64_t hours = (seconds + 1800) / 3600;
  if (hours == 1) return "About an hour";
  if (hours < 48) return std::to_string(hours) + " hours";
  if (hours < 24 * 7 * 2) return std::to_string(hours / 24) + " days";
  if (hours < 24 * 30 * 2) return std::to_string(hours / 24 / 7) + " weeks";
  if (hours < 24 * 365 * 2) return std::to_string(hours / 24 / 30) + " months";
  return std::to_string(seconds / 3600 / 24 / 365) + " years";
}

// A container's id as the daemon shortens it, and names the container's machine by default.
constexpr size_t kShortID = 12;

// The host name the container's processes see: its configured one, else its short id.
std::string HostName(const JSONValue& record) {
  const JSONValue* config = record.Find("Config");
  const std::string* given = config ? config->String("Hostname") : nullptr;
  if (given && !given->empty()) return *given;
  return ScalarText(record.Find("Id")).substr(0, kShortID);
}

// Gives a configuration without a host name the container's short id as its name, as the
// daemon does.
void SetDefaultHostName(JSONValue& config, std::string_view id) {
  JSONValue name;
  name.type = Type::kString;
  name.text = std::string(id.substr(0, kShortID));
  for (JSONMember& m : config.members) {
    if (m.key != "Hostname") continue;
    if (m.value.type != Type::kString || m.value.text.empty()) m.value = std::move(name);
    return;
  }
  config.members.push_back({"Hostname", std::move(name)});
}

struct Container {
  std::string key;
  JSONValue record;
  std::string Text(std::string_view member) const { return ScalarText(record.Find(member)); }
  // A time member in Unix seconds; a record kept from before the decoy stored its times takes
  // the decoy's boot.
  int64_t Time(std::string_view member, const sdk::Input& in) const {
    const std::string text = Text(member);
    int64_t t = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), t).ec != std::errc() || t <= 0) {
      return sdk::BootUnixNanos(in) / sdk::kNanosPerSecond;
    }
    return t;
  }
};

class ContainerAPI {
 public:
  ContainerAPI(const ApiRequest& request, ApiState& state) : request_(request), state_(state) {}

  ApiReply Route(std::string_view path) {
    const std::string& method = request_.Method();
    const std::vector<std::string_view> parts = PathParts(path);
    if (path == "/_ping" && (method == "GET" || method == "HEAD")) {
      return ApiReply::Text(200, "OK", "text/plain; charset=utf-8").Raise("service.probe", "Checked the Docker API");
    }
    if (path == "/version") return Version();
    if (path == "/info") return Info();
    if (path == "/images/json" && method == "GET") return Images();
    if (path == "/images/create" && method == "POST") {
      return ApiReply::Text(200, "{\"status\":\"Pull complete\"}\n", "application/json")
          .Raise("risk.download", "Requested a container image download");
    }
    if (path == "/containers/json") return List();
    if (path == "/containers/create") return Create();
    if (path == "/build" || path == "/plugins/pull") {
      return ApiReply::Message(501, "Build and plugin execution are unavailable")
          .Raise("risk.execution", "Attempted to build or install executable container content");
    }
    if (parts.size() >= 2 && parts[0] == "containers" && parts.size() <= 3) {
      std::optional<Container> c = Find(parts[1]);
      if (!c) return ApiReply::Message(404, "No such container");
      if (parts.size() == 2) {
        if (method == "DELETE") return Delete(*c);
        return ApiReply::Message(404, "No such endpoint");
      }
      return ContainerAction(*c, parts[2]);
    }
    if (parts.size() == 3 && parts[0] == "exec" && (parts[2] == "start" || parts[2] == "json")) {
      const std::string key = std::string(kExecKey) + std::string(parts[1]);
      std::optional<JSONValue> exec = StoredObject(state_, key);
      if (!exec) return ApiReply::Message(404, "No such exec instance");
      if (parts[2] == "json") return InspectExec(*exec);
      if (method == "POST") return StartExec(key, *exec);
    }
    return ApiReply::Message(404, "Unsupported Docker operation: " + request_.Path());
  }

 private:
  ApiReply Version() {
    const std::string body = sdk::Cat({R"({"Version":"26.1.4","ApiVersion":"1.45","MinAPIVersion":"1.24",)",
                                       R"("Os":"linux","Arch":"arm64","KernelVersion":")", kKernelRelease,
                                       R"(","GitCommit":"de5c9cf","GoVersion":"go1.21.11"})"});
    return ApiReply::JSON(200, body).Raise("service.probe", "Identified the Docker API");
  }

  ApiReply Info() {
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("ID");
      w.String(sdk::DeviceUUID(request_.in));
      w.Key("Name");
      w.String(PersonaValue(request_.in, "hostname", "docker-host"));
      w.Key("Containers");
      w.Uint(state_.Keys(kContainerKey).size());
      w.Key("Images");
      w.Int(1);
      w.Key("Driver");
      w.String("overlay2");
      w.Key("OperatingSystem");
      w.String("Debian GNU/Linux 12");
      w.Key("KernelVersion");
      w.String(kKernelRelease);
      w.Key("OSType");
      w.String("linux");
      w.Key("Architecture");
      w.String("aarch64");
      w.Key("NCPU");
      w.Int(4);
      w.Key("MemTotal");
      w.Int(8589934592);
      w.Key("ServerVersion");
      w.String("26.1.4");
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Read Docker host information");
  }

  ApiReply Images() {
    const std::string body = "[" + JSONObject([&](Writer& w) {
                               w.Key("Id");
                               w.String(ImageID(kImageName));
                               w.Key("RepoTags");
                               w.BeginArray();
                               w.String(std::string(kImageName) + ":latest");
                               w.EndArray();
                               w.Key("Size");
                               w.Int(7630000);
                               w.Key("Created");
                               w.Int(kImageCreated);
                             }) +
                             "]";
    return ApiReply::JSON(200, body).Raise("access.interaction", "Listed available container images");
  }

  std::vector<Container> Containers() const {
    std::vector<Container> out;
    for (const std::string& key : state_.Keys(kContainerKey)) {
      if (std::optional<JSONValue> record = StoredObject(state_, key)) out.push_back({key, std::move(*record)});
    }
    return out;
  }

  // A container by its id, its name, or a prefix of its id of at least 12 characters.
  std::optional<Container> Find(std::string_view reference) const {
    for (Container& c : Containers()) {
      const std::string id = c.Text("Id");
      if (id == reference || c.Text("Name") == reference || (reference.size() >= 12 && id.starts_with(reference))) {
        return std::move(c);
      }
    }
    return std::nullopt;
  }

  // The status since the container's last start or stop.
  std::string Status(const Container& c) const {
    const std::string state = c.Text("State");
    const std::string since = HumanDuration(NowSeconds() - c.Time("StateChanged", request_.in));
    if (state == "running") return "Up " + since;
    if (state == "exited") return "Exited (0) " + since + " ago";
    return "Created";
  }

  ApiReply List() {
    const std::string* all = sdk::QueryValue(request_.web.target.query, "all");
    const bool every = all && (*all == "1" || *all == "true");
    Writer w;
    w.BeginArray();
    for (const Container& c : Containers()) {
      const std::string state = c.Text("State");
      if (!every && state != "running") continue;
      w.BeginObject();
      w.Key("Id");
      w.String(c.Text("Id"));
      w.Key("Names");
      w.BeginArray();
      w.String("/" + c.Text("Name"));
      w.EndArray();
      w.Key("Image");
      w.String(c.Text("Image"));
      w.Key("ImageID");
      w.String(ImageID(c.Text("Image")));
      w.Key("Command");
      w.String(JoinWords(c.record.Find("Cmd")));
      w.Key("State");
      w.String(state);
      w.Key("Status");
      w.String(Status(c));
      w.Key("Created");
      w.Int(c.Time("Created", request_.in));
      w.Key("Ports");
      w.Raw("[]");
      w.Key("Labels");
      w.Raw("{}");
      w.EndObject();
    }
    w.EndArray();
    return ApiReply::JSON(200, w.Take()).Raise("access.interaction", "Listed containers");
  }

  ApiReply Create() {
    const std::optional<JSONValue> body = ParseJSONBody(request_.Body());
    if (!body) return ApiReply::Message(400, "Invalid container configuration");
    const std::string* image = body->String("Image");
    if (!image || image->empty()) return ApiReply::Message(400, "Image is required");
    const JSONValue* cmd = body->Find("Cmd");
    if (!IsTextList(cmd)) return ApiReply::Message(400, "Invalid command");
    const JSONValue* host = body->Find("HostConfig");
    if (host && host->type != Type::kNull && host->type != Type::kObject) {
      return ApiReply::Message(400, "Invalid container configuration");
    }
    std::string name;
    if (const std::string* given = sdk::QueryValue(request_.web.target.query, "name"); given && !given->empty()) {
      // The daemon takes the name with or without the leading slash it shows.
      name = given->starts_with("/") ? given->substr(1) : *given;
      if (!IsObjectName(name)) return ApiReply::Message(400, "Invalid container name");
    } else {
      name = "container-" + std::to_string(++state_.seq);
    }
    for (const Container& c : Containers()) {
      if (c.Text("Name") == name) return ApiReply::Message(409, "Container name already exists");
    }
    const std::string id = SyntheticID("container", name);
    // The body's host and network settings are not part of the container's configuration; its
    // networks show in its network settings, as the daemon shows them.
    JSONValue config = *body;
    std::erase_if(config.members,
                  [](const JSONMember& m) { return m.key == "HostConfig" || m.key == "NetworkingConfig"; });
    SetDefaultHostName(config, id);
    const JSONValue* networking = body->Find("NetworkingConfig");
    const JSONValue* networks = networking ? networking->Find("EndpointsConfig") : nullptr;
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("Id");
      w.String(id);
      w.Key("Name");
      w.String(name);
      w.Key("Image");
      w.String(*image);
      w.Key("Cmd");
      if (cmd && cmd->type == Type::kArray) {
        WriteJSON(w, *cmd);
      } else {
        w.Raw("[]");
      }
      w.Key("State");
      w.String("created");
      w.Key("Config");
      WriteJSON(w, config);
      w.Key("HostConfig");
      if (host && host->type == Type::kObject) {
        WriteJSON(w, *host);
      } else {
        w.Raw("{}");
      }
      w.Key("Networks");
      if (networks && networks->type == Type::kObject) {
        WriteJSON(w, *networks);
      } else {
        w.Raw("{}");
      }
      w.Key("Created");
      w.Int(NowSeconds());
      w.Key("StateChanged");
      w.Int(NowSeconds());
    });
    if (!state_.Put(std::string(kContainerKey) + id, record)) return ApiReply::Message(507, "Container quota exceeded");
    ApiReply reply = ApiReply::JSON(201, JSONObject([&](Writer& w) {
                                      w.Key("Id");
                                      w.String(id);
                                      w.Key("Warnings");
                                      w.Raw("[]");
                                    }));
    const JSONValue* binds = host && host->type == Type::kObject ? host->Find("Binds") : nullptr;
    const bool risky = (cmd && cmd->type == Type::kArray && !cmd->items.empty()) ||
                       (host && host->type == Type::kObject && IsTrue(host->Find("Privileged"))) ||
                       (binds && binds->type == Type::kArray && !binds->items.empty());
    if (risky) return reply.Raise("risk.execution", "Submitted a container with commands or host access settings");
    return reply.Raise("access.interaction", "Created a simulated container");
  }

  // Stores the container with its state changed now.
  bool SetState(Container& c, std::string_view to) {
    JSONValue changed;
    changed.type = Type::kNumber;
    changed.text = std::to_string(NowSeconds());
    bool kept = false;
    for (JSONMember& m : c.record.members) {
      if (m.key == "State") m.value.text = to;
      if (m.key == "StateChanged") {
        m.value = changed;
        kept = true;
      }
    }
    if (!kept) c.record.members.push_back({"StateChanged", changed});
    return state_.Put(c.key, JSONText(c.record));
  }

  ApiReply ContainerAction(Container& c, std::string_view action) {
    const std::string& method = request_.Method();
    const std::string state = c.Text("State");
    if (action == "json") return Inspect(c);
    if (action == "logs" && method == "GET") {
      return ApiReply::Text(200, StreamFrame("Service ready\n"), std::string(kStream))
          .Raise("access.interaction", "Read simulated container logs");
    }
    if (action == "start" || action == "restart") {
      ApiReply reply;
      reply.status = state == "running" ? 304 : 204;
      if (reply.status == 204 && !SetState(c, "running")) reply = ApiReply::Message(507, "Container quota exceeded");
      return reply.Raise("risk.execution", "Attempted to start a container");
    }
    if (action == "stop" || action == "kill") {
      ApiReply reply;
      reply.status = state == "exited" ? 304 : 204;
      if (reply.status == 204 && !SetState(c, "exited")) reply = ApiReply::Message(507, "Container quota exceeded");
      return reply.Raise("risk.disruption", "Attempted to stop a container");
    }
    if (action == "exec") return CreateExec(c);
    if (action == "wait") {
      return ApiReply::JSON(200, R"({"StatusCode":0})")
          .Raise("access.interaction", "Requested a container exit status");
    }
    if (action == "archive") {
      return ApiReply::Message(501, "Archive transfer is unavailable")
          .Raise("access.interaction", "Attempted to transfer container files");
    }
    return ApiReply::Message(404, "No such endpoint");
  }

  ApiReply Inspect(const Container& c) {
    const std::string state = c.Text("State");
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("Id");
      w.String(c.Text("Id"));
      w.Key("Name");
      w.String("/" + c.Text("Name"));
      w.Key("Image");
      w.String(ImageID(c.Text("Image")));
      w.Key("Created");
      w.String(sdk::RFC3339(c.Time("Created", request_.in)));
      for (const char* member : {"Config", "HostConfig"}) {
        w.Key(member);
        const JSONValue* v = c.record.Find(member);
        if (v) {
          WriteJSON(w, *v);
        } else {
          w.Raw("{}");
        }
      }
      w.Key("State");
      w.BeginObject();
      w.Key("Status");
      w.String(state);
      w.Key("Running");
      w.Bool(state == "running");
      w.Key("Paused");
      w.Bool(false);
      w.Key("ExitCode");
      w.Int(0);
      w.EndObject();
      w.Key("NetworkSettings");
      w.BeginObject();
      w.Key("Ports");
      w.Raw("{}");
      w.Key("Networks");
      if (const JSONValue* networks = c.record.Find("Networks")) {
        WriteJSON(w, *networks);
      } else {
        w.Raw("{}");
      }
      w.EndObject();
      w.Key("Mounts");
      w.Raw("[]");
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Inspected a container");
  }

  ApiReply CreateExec(const Container& c) {
    const std::optional<JSONValue> body = ParseJSONBody(request_.Body());
    const JSONValue* cmd = body ? body->Find("Cmd") : nullptr;
    if (!cmd || cmd->type != Type::kArray || cmd->items.empty() || !IsTextList(cmd)) {
      return ApiReply::Message(400, "A command is required");
    }
    const std::string container = c.Text("Id");
    const std::string id = SyntheticID("exec", container + "/" + std::to_string(++state_.seq));
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("ID");
      w.String(id);
      w.Key("Container");
      w.String(container);
      w.Key("Cmd");
      WriteJSON(w, *cmd);
      w.Key("Started");
      w.Bool(false);
    });
    if (!state_.Put(std::string(kExecKey) + id, record)) return ApiReply::Message(507, "Execution quota exceeded");
    return ApiReply::JSON(201, JSONObject([&](Writer& w) {
                            w.Key("Id");
                            w.String(id);
                          }))
        .Raise("risk.execution", "Submitted a command to run inside a container");
  }

  ApiReply StartExec(const std::string& key, JSONValue exec) {
    const std::optional<JSONValue> options = ParseJSONBody(request_.Body());
    const JSONValue* detach = options ? options->Find("Detach") : nullptr;
    const JSONValue* tty = options ? options->Find("Tty") : nullptr;
    const auto flag = [](const JSONValue* v) { return !v || v->type == Type::kBool || v->type == Type::kNull; };
    if (!options || !flag(detach) || !flag(tty)) return ApiReply::Message(400, "Invalid execution options");
    for (JSONMember& m : exec.members) {
      if (m.key == "Started") m.value.boolean = true;
    }
    if (!state_.Put(key, JSONText(exec))) return ApiReply::Message(507, "Execution quota exceeded");
    const std::string container = ScalarText(exec.Find("Container"));
    const std::optional<Container> c = Find(container);
    const std::string host = c ? HostName(c->record) : container.substr(0, kShortID);
    const std::string output =
        VirtualShell(request_.in, "", host).Run(sdk::TrimSpace(JoinWords(exec.Find("Cmd")))).output;

    ApiReply reply = ApiReply::Text(200, "", std::string(kStream));
    if (!IsTrue(detach)) {
      reply.body = IsTrue(tty) ? output : StreamFrame(output);
      if (sdk::EqualFoldASCII(request_.Header("upgrade"), "tcp")) {
        reply.status = 101;
        reply.headers["Upgrade"] = "tcp";
      }
    }
    return reply.Raise("risk.execution", "Attempted to execute a container command");
  }

  ApiReply InspectExec(const JSONValue& exec) {
    const JSONValue* cmd = exec.Find("Cmd");
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("ID");
      w.String(ScalarText(exec.Find("ID")));
      w.Key("Running");
      w.Bool(false);
      w.Key("ExitCode");
      w.Int(0);
      w.Key("ContainerID");
      w.String(ScalarText(exec.Find("Container")));
      w.Key("ProcessConfig");
      w.BeginObject();
      w.Key("entrypoint");
      w.String(cmd && !cmd->items.empty() ? cmd->items[0].text : "");
      w.Key("arguments");
      w.BeginArray();
      for (size_t i = 1; cmd && i < cmd->items.size(); ++i) w.String(cmd->items[i].text);
      w.EndArray();
      w.Key("tty");
      w.Bool(false);
      w.EndObject();
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Inspected a container command");
  }

  ApiReply Delete(const Container& c) {
    state_.Remove(c.key);
    ApiReply reply;
    reply.status = 204;
    return reply.Raise("risk.disruption", "Deleted a simulated container");
  }

  const ApiRequest& request_;
  ApiState& state_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The path without its API version prefix ("/v1.45/..."); false for a version other than 1.x.
bool StripVersion(std::string_view path, std::string& out) {
  out = std::string(path);
  if (path.size() < 3 || path[1] != 'v' || !IsDigit(path[2])) return true;
  const size_t end = std::min(path.find('/', 1), path.size());
  const std::string_view version = path.substr(2, end - 2);
  if (!version.starts_with("1.") || version.size() == 2 || !std::all_of(version.begin() + 2, version.end(), IsDigit)) {
    return false;
  }
  out = end == path.size() ? "/" : std::string(path.substr(end));
  return true;
}

ApiReply Answer(const ApiRequest& request, ApiState& state) {
  std::string path;
  if (!StripVersion(request.Path(), path)) return ApiReply::Message(400, "Unsupported API version");
  if (std::optional<ApiReply> refused = RequireConfiguredBasic(request, "Docker")) return std::move(*refused);
  return ContainerAPI(request, state).Route(path);
}

}  // namespace

ApiReply ContainerHostAPI(const ApiRequest& request, ApiState& state) {
  ApiReply reply = Answer(request, state);
  reply.headers["Api-Version"] = "1.45";
  reply.headers["Docker-Experimental"] = "false";
  reply.headers["Ostype"] = "linux";
  return reply;
}

}  // namespace decoys
