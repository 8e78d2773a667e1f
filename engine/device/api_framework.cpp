// The API framework: state, rating and response of every request a web API answers.
#include "device/api.h"
#include "device/events.h"
#include "sdk/event.h"
#include "sdk/http.h"
#include "sdk/json.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kMaxObjects = 24;
constexpr size_t kMaxObjectBytes = 4096;
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxResponseBody = 32768;
constexpr int64_t kUpgradeDelayMs = 50;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string Headers(const ApiReply& reply) {
  std::string out;
  for (const auto& [name, value] : reply.headers) {
    if (HasLineBreak(name) || HasLineBreak(value)) continue;
    out += sdk::Cat({name, ": ", value, "\r\n"});
  }
  return out;
}

sdk::Event ToSDK(const httpconfig::Event& e) { return {e.detection, e.kind, e.summary, e.evidence, e.severity}; }
httpconfig::Event FromSDK(const sdk::Event& e) { return {e.detection, e.kind, e.summary, e.evidence, e.severity}; }

}  // namespace

bool ApiState::Put(const std::string& key, std::string_view value) {
  if (value.size() > kMaxObjectBytes || key.size() > kMaxKeyBytes) return false;
  auto it = objects.find(key);
  if (it == objects.end() && objects.size() >= kMaxObjects) return false;
  const bool fresh = it == objects.end();
  sdk::RawJSON previous = fresh ? sdk::RawJSON() : it->second;
  objects[key] = sdk::RawJSON(value);
  if (sdk::json::Encode(*this).size() <= kMaxSimulationBytes) return true;
  if (fresh) {
    objects.erase(key);
  } else {
    objects[key] = std::move(previous);
  }
  return false;
}

const sdk::RawJSON* ApiState::Get(const std::string& key) const {
  const auto it = objects.find(key);
  return it == objects.end() ? nullptr : &it->second;
}

std::vector<std::string> ApiState::Keys(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto it = objects.lower_bound(std::string(prefix)); it != objects.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

std::string_view ApiRequest::Header(const std::string& name) const {
  const auto it = web.http.headers.find(name);
  return it == web.http.headers.end() ? std::string_view() : std::string_view(it->second);
}

ApiReply::ApiReply() = default;
ApiReply::ApiReply(const ApiReply&) = default;
ApiReply::ApiReply(ApiReply&&) noexcept = default;
ApiReply& ApiReply::operator=(const ApiReply&) = default;
ApiReply& ApiReply::operator=(ApiReply&&) noexcept = default;
ApiReply::~ApiReply() = default;

ApiReply ApiReply::JSON(int status, std::string json) { return Text(status, std::move(json), "application/json"); }

ApiReply ApiReply::Message(int status, std::string_view message) {
  sdk::json::Writer w;
  w.BeginObject();
  w.Key("message");
  w.String(message);
  w.EndObject();
  return JSON(status, w.Take());
}

ApiReply ApiReply::Text(int status, std::string body, std::string content_type) {
  ApiReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

ApiReply& ApiReply::Raise(std::string_view d, std::string_view s) {
  detection = d;
  summary = s;
  return *this;
}

sdk::Output ServeApi(const Decoy& decoy, const sdk::Input& in, const WebRequest& request) {
  ApiState before;
  if (!in.simulation.empty() && !sdk::json::Decode(in.simulation, before)) return Refusal("Invalid simulation state");
  const Api& api = decoy.api;
  if (!api.handle) return Refusal("Unsupported API profile");
  const std::string before_text = sdk::json::Encode(before);

  ApiState state = before;
  const ApiReply reply = api.handle(ApiRequest{request, in}, state);

  auto raised = httpconfig::RaiseDetections(PackText(in), request.http, FromSDK(BaseEvent(request.http)));
  if (!raised) return Refusal(raised.error());
  sdk::Event event = ToSDK(*raised);
  if (!reply.detection.empty()) {
    sdk::Event own = RuleEvent(reply.detection, "request", reply.summary, event.evidence);
    if (sdk::SeverityRank(own.severity) >= sdk::SeverityRank(event.severity)) event = std::move(own);
  }
  const std::string status = std::to_string(reply.status);
  const std::string_view reason = sdk::ReasonPhrase(reply.status);
  event.evidence = CutEvidence(sdk::Cat({"Service: ", decoy.module, "\nResponse: HTTP ", status, " ", reason, "\n", event.evidence}));

  if (reply.status >= 400 && !(reply.status == 401 && api.keeps_refused_sign_ins)) state = before;
  sdk::Output out;
  if (std::string after = sdk::json::Encode(state); after != before_text) {
    if (in.simulationVersion != 1) return Refusal("This API requires simulation capability version 1");
    if (after.size() > kMaxSimulationBytes) return Refusal("Simulation capacity exceeded");
    out.simulation = std::move(after);
  }

  const std::string& content_type = reply.content_type.empty() ? "text/plain; charset=utf-8" : reply.content_type;
  const std::string body = reply.status == 204 || reply.status == 304 ? std::string() : reply.body;
  if (body.size() > kMaxResponseBody) return Refusal("API response exceeds limit");
  if (reply.status == 101) {
    // The connection now carries the upgraded protocol: its first bytes follow the head a little
    // later, as a client that switches protocols expects them.
    out.data = sdk::Cat({"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nContent-Type: ", content_type, "\r\n",
                         Headers(reply), "\r\n"});
    out.frames.push_back({sdk::Bytes(body), kUpgradeDelayMs});
  } else {
    out.data = sdk::Cat({"HTTP/1.1 ", status, " ", reason, "\r\nContent-Type: ", content_type,
                         "\r\nContent-Length: ", std::to_string(body.size()),
                         "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src "
                         "'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'\r\n",
                         Headers(reply), "\r\n", body});
  }
  out.events.push_back(std::move(event));
  out.close = true;
  return out;
}

}  // namespace decoys
