// The configuration routes: the configuration as the API shows it, as JSON and as YAML, and
// changes through apply.
#include "core/config/yaml.h"
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/service.h"

namespace core {
namespace {

void ApplyAndAnswer(Service& s, Response& w, core::Config cfg) {
  if (auto applied = s.Apply(false, std::move(cfg)); !applied) {
    ApiError(w, 409, applied.error().Message());
    return;
  }
  WriteJson(w, 200, base::json::ToValue(s.SnapshotConfig()));
}

}  // namespace

Awaitable ConfigGetRoute(Service& s, Request&, Response& w) {
  WriteJson(w, 200, base::json::ToValue(s.SnapshotConfig()));
  co_return;
}

Awaitable ConfigPutRoute(Service& s, Request& q, Response& w) {
  core::Config cfg;
  if (!Decode(w, q, cfg)) co_return;
  ApplyAndAnswer(s, w, std::move(cfg));
}

Awaitable ConfigYamlGetRoute(Service& s, Request&, Response& w) {
  base::json::Value v = base::json::Value::object();
  v["yaml"] = ConfigYAML(s.SnapshotConfig());
  WriteJson(w, 200, v);
  co_return;
}

Awaitable ConfigYamlPutRoute(Service& s, Request& q, Response& w) {
  YAMLConfig body;
  if (!Decode(w, q, body)) co_return;
  core::Config cfg;
  if (auto ok = DecodeConfigYAML(body.yaml, cfg); !ok) {
    ApiError(w, 400, ok.error().Message());
    co_return;
  }
  ApplyAndAnswer(s, w, std::move(cfg));
}

}  // namespace core
