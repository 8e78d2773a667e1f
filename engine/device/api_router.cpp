// The router's JSON-RPC management interface: sign-in with a session token, settings read and
// written per configuration, status and board information, and the calls that would run
// commands or restart the router, none of which does anything.
#include "device/api_handlers.h"
#include "device/helpers.h"
#include "device/json_body.h"
#include "sdk/clock.h"
#include "sdk/json.h"
#include "sdk/system.h"
#include "sdk/text.h"

namespace decoys {
namespace {

// ubus status codes.
constexpr int kOK = 0;
constexpr int kInvalidArgument = 2;
constexpr int kMethodNotFound = 3;
constexpr int kNotFound = 4;
constexpr int kPermissionDenied = 6;

// One answer: the ubus status, optionally its data (a JSON text), and the event.
struct Call {
  int status = kOK;
  std::string data;
  std::string_view detection, summary;
};

struct CallRequest {
  const ApiRequest& api;
  ApiState& state;
  const JSONValue& args;
  std::string_view Arg(std::string_view key) const {
    const std::string* v = args.String(key);
    return v ? std::string_view(*v) : std::string_view();
  }
};

Call Interaction(int status, std::string data, std::string_view summary) {
  return {status, std::move(data), "access.interaction", summary};
}

Call UciGet(const CallRequest& c) {
  const sdk::RawJSON* stored = c.state.Get("uci/" + std::string(c.Arg("config")));
  return Interaction(kOK, JSONObject([&](sdk::json::Writer& w) {
                       w.Key("values");
                       if (stored) return w.Raw(*stored);
                       w.BeginObject();
                       w.Key("lan");
                       w.BeginObject();
                       w.Key(".type");
                       w.String("interface");
                       w.Key("proto");
                       w.String("static");
                       w.Key("ipaddr");
                       w.String(ListenerHost(c.api.in));
                       w.EndObject();
                       w.EndObject();
                     }),
                     "Read simulated router settings");
}

Call UciSet(const CallRequest& c) {
  const JSONValue* values = c.args.Find("values");
  const std::string_view config = c.Arg("config");
  if (!values || values->type != JSONValue::Type::kObject || !IsObjectName(config) ||
      !c.state.Put("uci/" + std::string(config), JSONText(*values))) {
    return {kInvalidArgument, {}, {}, {}};
  }
  return Interaction(kOK, {}, "Changed simulated router settings");
}

Call FileRead(const CallRequest& c) {
  const auto it = c.api.in.files.find(std::string(c.Arg("path")));
  if (it == c.api.in.files.end()) return Interaction(kNotFound, {}, "Requested a file from the router");
  return Interaction(kOK, JSONObject([&](sdk::json::Writer& w) {
                       w.Key("data");
                       w.String(it->second);
                     }),
                     "Read a simulated router file");
}

Call SystemBoard(const CallRequest& c) {
  return Interaction(kOK, JSONObject([&](sdk::json::Writer& w) {
                       const auto text = [&](std::string_view key, std::string_view value) {
                         w.Key(key);
                         w.String(value);
                       };
                       text("kernel", "5.15.150");
                       text("hostname", PersonaValue(c.api.in, "hostname", "home-router"));
                       text("system", "ARMv8 Processor");
                       text("model", PersonaValue(c.api.in, "model", "Home Router"));
                       text("board_name", "generic,router");
                       w.Key("release");
                       w.BeginObject();
                       text("distribution", "OpenWrt");
                       text("version", "23.05.3");
                       text("revision", "r23809");
                       text("target", "armsr/armv8");
                       text("description", "OpenWrt 23.05.3");
                       w.EndObject();
                     }),
                     "Read router model and firmware information");
}

Call LanStatus(const CallRequest& c) {
  return Interaction(kOK, JSONObject([&](sdk::json::Writer& w) {
                       w.Key("up");
                       w.Bool(true);
                       w.Key("pending");
                       w.Bool(false);
                       w.Key("available");
                       w.Bool(true);
                       w.Key("proto");
                       w.String("static");
                       w.Key("device");
                       w.String("br-lan");
                       w.Key("ipv4-address");
                       w.BeginArray();
                       w.BeginObject();
                       w.Key("address");
                       w.String(ListenerHost(c.api.in));
                       w.Key("mask");
                       w.Int(24);
                       w.EndObject();
                       w.EndArray();
                     }),
                     "Read the router network configuration");
}

// The router's clock: the present as its local time (kept in UTC) and the time since its boot.
Call SystemInfo(const CallRequest& c) {
  const std::string data = sdk::Cat({R"({"uptime":)", std::to_string(sdk::UptimeNanos(c.api.in) / sdk::kNanosPerSecond),
                                     R"(,"localtime":)", std::to_string(sdk::NowUnixNanos() / sdk::kNanosPerSecond),
                                     R"(,"memory":{"total":268435456,"free":134217728},"load":[0,0,0]})"});
  return Interaction(kOK, data, "Read router status");
}

struct Operation {
  std::string_view name;  // object and method joined with "."
  Call (*run)(const CallRequest& c);
};

constexpr Operation kOperations[] = {
    {"uci.get", UciGet},
    {"uci.set", UciSet},
    {"uci.commit", [](const CallRequest&) { return Interaction(kOK, {}, "Saved simulated router settings"); }},
    {"file.exec",
     [](const CallRequest&) {
       return Call{kOK, R"({"code":0,"stdout":"","stderr":""})", "risk.execution",
                   "Submitted a command through the router management API"};
     }},
    {"file.read", FileRead},
    {"system.info", SystemInfo},
    {"system.board", SystemBoard},
    {"system.reboot", [](const CallRequest&) { return Call{kOK, {}, "risk.disruption", "Requested a router restart"}; }},
    {"network.interface.lan.status", LanStatus},
    {"session.destroy",
     [](const CallRequest& c) {
       c.state.token.clear();
       return Interaction(kOK, {}, "Signed out of the router");
     }},
};

Call Login(const ApiRequest& request, ApiState& state, const JSONValue& args) {
  const std::string* user = args.String("username");
  const std::string* password = args.String("password");
  if (!user || !password || !CredentialsPass(request.in, *user, *password)) {
    return {kPermissionDenied, {}, "access.authentication", "Attempted to sign in to the router"};
  }
  state.token = SessionToken();
  return {kOK, JSONObject([&](sdk::json::Writer& w) {
            w.Key("ubus_rpc_session");
            w.String(state.token);
            w.Key("timeout");
            w.Int(300);
            w.Key("expires");
            w.Int(299);
            w.Key("acls");
            w.Raw(R"({"ubus":{"*":["*"]}})");
            w.Key("data");
            w.BeginObject();
            w.Key("username");
            w.String(*user);
            w.EndObject();
          }),
          "access.authentication", "Signed in to the simulated router"};
}

Call Dispatch(const ApiRequest& request, ApiState& state, std::string_view session, const std::string& object,
              const std::string& method, const JSONValue& args) {
  if (object == "session" && method == "login") return Login(request, state, args);
  if (state.token.empty() || !sdk::ConstantTimeEqual(session, state.token)) {
    return {kPermissionDenied, {}, "access.authentication", "Attempted a router action without a valid session"};
  }
  const std::string name = object + "." + method;
  for (const Operation& op : kOperations) {
    if (op.name == name) return op.run(CallRequest{request, state, args});
  }
  return Interaction(kMethodNotFound, {}, "Requested an unsupported router operation");
}

}  // namespace

bool IsRouterAPIPath(std::string_view path) { return path == "/ubus" || path.starts_with("/ubus/"); }

ApiReply RouterAPI(const ApiRequest& request, ApiState& state) {
  if (request.Method() != "POST") return ApiReply::Message(405, "Use JSON-RPC POST");
  const auto body = ParseJSONBody(request.Body());
  const JSONValue* params = body ? body->Find("params") : nullptr;
  const std::string* version = body ? body->String("jsonrpc") : nullptr;
  const std::string* rpc = body ? body->String("method") : nullptr;
  if (!version || *version != "2.0" || !rpc || *rpc != "call" || !params || params->type != JSONValue::Type::kArray ||
      params->items.size() != 4) {
    return ApiReply::Message(400, "Invalid ubus call");
  }
  const auto& p = params->items;
  if (p[0].type != JSONValue::Type::kString || p[1].type != JSONValue::Type::kString ||
      p[2].type != JSONValue::Type::kString || p[3].type != JSONValue::Type::kObject) {
    return ApiReply::Message(400, "Invalid ubus parameters");
  }
  const Call call = Dispatch(request, state, p[0].text, p[1].text, p[2].text, p[3]);

  sdk::json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  if (const JSONValue* id = body->Find("id")) {
    WriteJSON(w, *id);
  } else {
    w.Null();
  }
  w.Key("result");
  w.BeginArray();
  w.Int(call.status);
  if (!call.data.empty()) w.Raw(call.data);
  w.EndArray();
  w.EndObject();
  ApiReply reply = ApiReply::JSON(200, w.Take());
  if (!call.detection.empty()) reply.Raise(call.detection, call.summary);
  return reply;
}

}  // namespace decoys
