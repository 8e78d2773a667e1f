// The cluster job submission service's REST API: drivers the attacker submits are kept with their
// state, which a kill request ends; no program is fetched or run.

#include "device/api_handlers.h"
#include "device/api_servers.h"
#include "device/helpers.h"
#include "sdk/clock.h"
#include "sdk/system.h"
#include "sdk/text.h"

namespace decoys {
namespace {

using Writer = sdk::json::Writer;

constexpr std::string_view kDriverKey = "driver/";
constexpr std::string_view kVersion = "3.5.6";

// A reply of the API: its action and the server's version, then the members fill writes.
template <class F>
ApiReply Response(std::string_view action, F&& fill) {
  return ApiReply::JSON(200, JSONObject([&](Writer& w) {
                          w.Key("action");
                          w.String(action);
                          w.Key("serverSparkVersion");
                          w.String(kVersion);
                          fill(w);
                        }));
}

ApiReply Create(const ApiRequest& request, ApiState& state) {
  const std::optional<JSONValue> body = ParseJSONBody(request.Body());
  const std::string* action = body ? body->String("action") : nullptr;
  if (!action || *action != "CreateSubmissionRequest") return ApiReply::Message(400, "Invalid submission");
  // A driver is named after the moment of its submission.
  const sdk::UTCTime t = sdk::ToUTC(sdk::NowUnixNanos() / sdk::kNanosPerSecond);
  const std::string id = sdk::Cat({"driver-", sdk::ZeroPadded(t.year, 4), sdk::ZeroPadded(t.month, 2), sdk::ZeroPadded(t.day, 2),
                                   sdk::ZeroPadded(t.hour, 2), sdk::ZeroPadded(t.minute, 2), sdk::ZeroPadded(t.second, 2), "-",
                                   sdk::ZeroPadded(++state.seq, 4)});
  if (!state.Put(std::string(kDriverKey) + id, R"({"driverState":"SUBMITTED"})")) {
    return ApiReply::Message(507, "Submission quota exceeded");
  }
  return Response("CreateSubmissionResponse",
                  [&](Writer& w) {
                    w.Key("success");
                    w.Bool(true);
                    w.Key("submissionId");
                    w.String(id);
                    w.Key("message");
                    w.String("Driver successfully submitted");
                  })
      .Raise("risk.execution", "Submitted a program to run on Spark");
}

ApiReply Status(ApiState& state, const std::string& id) {
  const std::optional<JSONValue> driver =
      IsObjectName(id) ? StoredObject(state, std::string(kDriverKey) + id) : std::nullopt;
  return Response("SubmissionStatusResponse",
                  [&](Writer& w) {
                    w.Key("submissionId");
                    w.String(id);
                    w.Key("success");
                    w.Bool(driver.has_value());
                    w.Key("driverState");
                    w.String(driver ? ScalarText(driver->Find("driverState")) : "NOT_FOUND");
                    if (!driver) return;
                    w.Key("workerId");
                    w.String("worker-1");
                    w.Key("workerHostPort");
                    w.String("worker:7078");
                  })
      .Raise("access.interaction", "Read a Spark submission status");
}

ApiReply Kill(ApiState& state, const std::string& id) {
  const std::string key = std::string(kDriverKey) + id;
  const bool known = IsObjectName(id) && state.Get(key);
  if (known) state.Put(key, R"({"driverState":"KILLED"})");
  return Response("KillSubmissionResponse",
                  [&](Writer& w) {
                    w.Key("submissionId");
                    w.String(id);
                    w.Key("success");
                    w.Bool(known);
                    w.Key("message");
                    w.String(known ? "Kill request for " + id + " submitted" : "Driver " + id + " does not exist");
                  })
      .Raise("risk.disruption", "Attempted to stop a Spark submission");
}

}  // namespace

ApiReply SubmissionAPI(const ApiRequest& request, ApiState& state) {
  if (std::optional<ApiReply> refused = RequireConfiguredBasic(request, "Spark")) return std::move(*refused);
  const std::string& method = request.Method();
  const std::vector<std::string_view> parts = PathParts(request.Path());
  if (request.Path() == "/" && (method == "GET" || method == "HEAD")) {
    return ApiReply::Text(200, "Spark submission server", "text/plain; charset=utf-8")
        .Raise("service.probe", "Identified the Spark submission service");
  }
  if (parts.size() >= 3 && parts[0] == "v1" && parts[1] == "submissions") {
    if (parts.size() == 3 && parts[2] == "create" && method == "POST") return Create(request, state);
    if (parts.size() == 4 && parts[2] == "status" && method == "GET") return Status(state, std::string(parts[3]));
    if (parts.size() == 4 && parts[2] == "kill" && method == "POST") return Kill(state, std::string(parts[3]));
  }
  return ApiReply::Message(404, "Unsupported Spark operation");
}

}  // namespace decoys
