// The service's local HTTP API: the route table, the reply and decoding conventions, the status
// reply, the event stream and the evidence export.
#include <crypt.h>

#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build.h"
#include "base/file.h"
#include "base/random.h"
#include "core/alerts/policy.h"
#include "core/config/helpers.h"
#include "core/config/yaml.h"
#include "core/ipc/ipc.h"
#include "core/network/network.h"
#include "core/service/api.h"
#include "core/service/service.h"
#include "core/store/alerting.h"

namespace core {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using httpserver::Request;
using httpserver::Response;
using Awaitable = asio::awaitable<void>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct OK {
  bool ok = true;
  template <class V>
  void Fields(V& v) {
    v("ok", ok);
  }
};

struct AccountRequest {
  std::string username;
  std::string password;
  template <class V>
  void Fields(V& v) {
    v("username", username);
    v("password", password);
  }
};

struct IncidentEdit {
  std::string status;
  std::string notes;
  base::Time mutedUntil;
  template <class V>
  void Fields(V& v) {
    v("status", status);
    v("notes", notes);
    v("mutedUntil", mutedUntil);
  }
};

struct DeviceLabel {
  std::string label;
  template <class V>
  void Fields(V& v) {
    v("label", label);
  }
};

struct YAMLConfig {
  std::string yaml;
  template <class V>
  void Fields(V& v) {
    v("yaml", yaml);
  }
};

struct Status {
  std::string version = base::kVersion;
  int64_t build = base::kBuild;
  int64_t apiVersion = 1;
  std::string profileIdentity;
  std::string instanceId;
  base::Time started;
  int64_t dropped = 0;
  json::Value workerCoverage;
  core::Stats stats;
  core::Config config;
  std::vector<Network> networks;
  NetworkGuard networkGuard;
  bool accountExists = false;
  std::string accountName;
  std::string accountRevision;
  AlertPolicy alertPolicy;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("build", build);
    v("apiVersion", apiVersion);
    v("profileIdentity", profileIdentity);
    v("instanceId", instanceId);
    v("started", started);
    v("dropped", dropped);
    v("workerCoverage", workerCoverage);
    v("stats", stats);
    v("config", config);
    v("networks", networks);
    v("networkGuard", networkGuard);
    v("accountExists", accountExists);
    v("accountName", accountName);
    v("accountRevision", accountRevision);
    v("alertPolicy", alertPolicy);
  }
};

int64_t QueryInt(const Request& req, std::string_view key) {
  const std::string text = req.QueryValue(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() ? n : 0;
}

// bcrypt at cost 12 through libxcrypt.
base::Result<std::string> HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 12, nullptr, 0, salt, sizeof salt) == nullptr) {
    return base::Fail("could not prepare the password hash");
  }
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* hash = crypt_r(password.c_str(), salt, &data);
  if (hash == nullptr || hash[0] == '*') return base::Fail("could not hash the password");
  return std::string(hash);
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  if (hash.empty()) return false;
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* again = crypt_r(password.c_str(), hash.c_str(), &data);
  return again != nullptr && base::ConstantTimeEqual(again, hash);
}

}  // namespace


class ServiceAPI {
 public:
  explicit ServiceAPI(Service& s) : s_(s) {}

  void Register(httpserver::Router& r) {
    r.Handle("GET /api/v1/binding/status", [this](Request& q, Response& w) { return BindingStatus(q, w); });
    r.Handle("POST /api/v1/binding/retry", [this](Request& q, Response& w) { return BindingRetry(q, w); });
    for (const char* p :
         {"GET /api/v1/explore", "GET /api/v1/explore/inventory", "GET /api/v1/explore/inventory/{id}",
          "GET /api/v1/explore/inventory/{id}/alerts", "PATCH /api/v1/explore/inventory/{id}",
          "PUT /api/v1/explore/preferences", "POST /api/v1/explore/jobs", "GET /api/v1/explore/jobs/{id}",
          "POST /api/v1/explore/jobs/{id}/cancel", "DELETE /api/v1/explore/jobs/{id}", "GET /api/v1/explore/device",
          "GET /api/v1/risk-policy", "GET /api/v1/explore/services"}) {
      r.Handle(p, Unavailable("Network discovery and scanning are not available in this version of the service"));
    }
    r.Handle("POST /api/v1/incidents/batch", [this](Request& q, Response& w) { return IncidentBatch(q, w); });
    for (const char* p :
         {"POST /api/v1/onboarding/complete", "GET /api/v1/onboarding", "POST /api/v1/onboarding/discovery"}) {
      r.Handle(p, Unavailable("Guided setup is not available in this version of the service"));
    }
    for (const char* p : {"GET /api/v1/sharing", "POST /api/v1/sharing/preview"}) {
      r.Handle(p, Unavailable("Data sharing is not available in this version of the service"));
    }
    for (const char* p :
         {"GET /api/v1/external-scans", "PUT /api/v1/external-scans", "POST /api/v1/external-scans/run"}) {
      r.Handle(p, Unavailable("Internet exposure scans are not available in this version of the service"));
    }
    r.Handle("GET /api/v1/status", [this](Request& q, Response& w) { return StatusReply(q, w); });
    r.Handle("POST /api/v1/account/setup", [this](Request& q, Response& w) { return AccountSetup(q, w, true); });
    r.Handle("POST /api/v1/account/configure", [this](Request& q, Response& w) { return AccountSetup(q, w, false); });
    r.Handle("POST /api/v1/runtime/stop", [this](Request& q, Response& w) { return RuntimeStop(q, w); });
    r.Handle("POST /api/v1/account/login", [this](Request& q, Response& w) { return AccountLogin(q, w); });
    r.Handle("GET /api/v1/config", [this](Request&, Response& w) -> Awaitable {
      WriteJson(w, 200, json::ToValue(s_.SnapshotConfig()));
      co_return;
    });
    r.Handle("PUT /api/v1/config", [this](Request& q, Response& w) -> Awaitable {
      core::Config cfg;
      if (!Decode(w, q, cfg)) co_return;
      ApplyAndAnswer(w, std::move(cfg));
    });
    r.Handle("GET /api/v1/config/yaml", [this](Request&, Response& w) -> Awaitable {
      json::Value v = json::Value::object();
      v["yaml"] = ConfigYAML(s_.SnapshotConfig());
      WriteJson(w, 200, v);
      co_return;
    });
    r.Handle("PUT /api/v1/config/yaml", [this](Request& q, Response& w) -> Awaitable {
      YAMLConfig body;
      if (!Decode(w, q, body)) co_return;
      core::Config cfg;
      if (auto ok = DecodeConfigYAML(body.yaml, cfg); !ok) {
        ApiError(w, 400, ok.error().Message());
        co_return;
      }
      ApplyAndAnswer(w, std::move(cfg));
    });
    r.Handle("GET /api/v1/incidents", [this](Request& q, Response& w) { return Incidents(q, w); });
    r.Handle("GET /api/v1/incidents/{id}", [this](Request& q, Response& w) { return IncidentGet(q, w); });
    r.Handle("PATCH /api/v1/incidents/{id}", [this](Request& q, Response& w) { return IncidentPatch(q, w); });
    r.Handle("GET /api/v1/devices", [this](Request&, Response& w) -> Awaitable {
      WriteJson(w, 200, json::ToValue(s_.GetStore().Devices()));
      co_return;
    });
    r.Handle("PATCH /api/v1/devices/{id}", [this](Request& q, Response& w) { return DevicePatch(q, w); });
    r.Handle("POST /api/v1/test-incident", [this](Request&, Response& w) -> Awaitable {
      s_.TestIncident();
      WriteJson(w, 202, json::ToValue(OK{}));
      co_return;
    });
    for (const char* p : {"GET /api/v1/updates", "POST /api/v1/updates/check", "POST /api/v1/updates/install/{id}"}) {
      r.Handle(p, Unavailable("Decoy module updates are not available in this version of the service"));
    }
    r.Handle("GET /api/v1/deliveries", [this](Request&, Response& w) -> Awaitable {
      std::vector<Delivery> list = s_.GetStore().Deliveries(false);
      for (Delivery& d : list) d.payload.clear();
      WriteJson(w, 200, json::ToValue(list));
      co_return;
    });
    r.Handle("GET /api/v1/notifications/desktop", [this](Request&, Response& w) -> Awaitable {
      WriteJson(w, 200, json::ToValue(s_.desktop_->Status()));
      co_return;
    });
    r.Handle("POST /api/v1/notifications/desktop/authorize", [this](Request&, Response& w) -> Awaitable {
      s_.desktop_->Authorize();
      WriteJson(w, 202, json::ToValue(OK{}));
      co_return;
    });
    r.Handle("POST /api/v1/notifications/test/{id}", [this](Request& q, Response& w) { return NotificationTest(q, w); });
    r.Handle("GET /api/v1/export", [this](Request& q, Response& w) { return Export(q, w); });
    r.Handle("GET /api/v1/events", [this](Request& q, Response& w) { return Events(q, w); });
  }

 private:
  // The first JSON value of the body into target, strictly; on failure the 400 reply is written.
  template <class T>
  bool Decode(Response& res, const Request& req, T& target) {
    if (req.body_too_large) {
      ApiError(res, 400, "invalid request: http: request body too large");
      return false;
    }
    if (auto ok = json::Decode(req.body, target); !ok) {
      ApiError(res, 400, "invalid request: " + ok.error().Message());
      return false;
    }
    return true;
  }

  void ApplyAndAnswer(Response& w, core::Config cfg) {
    if (auto applied = s_.Apply(false, std::move(cfg)); !applied) {
      ApiError(w, 409, applied.error().Message());
      return;
    }
    WriteJson(w, 200, json::ToValue(s_.SnapshotConfig()));
  }

  static httpserver::Handler Unavailable(std::string message) {
    return [message](Request&, Response& w) -> Awaitable {
      ApiError(w, 503, message);
      co_return;
    };
  }

  Awaitable BindingStatus(Request&, Response& w) {
    auto r = CheckBindingHelper(s_.DataDir());
    if (r) {
      json::Value v = json::Value::object();
      v["ready"] = true;
      WriteJson(w, 200, v);
    } else if (r.error().identity) {
      json::Value v = json::Value::object();
      v["state"] = "identity-rejected";
      v["error"] = r.error().error.Message();
      WriteJson(w, 409, v);
    } else {
      ApiError(w, 409, r.error().error.Message());
    }
    co_return;
  }

  Awaitable BindingRetry(Request&, Response& w) {
    if (auto r = CheckBindingHelper(s_.DataDir()); !r) {
      ApiError(w, 409, r.error().error.Message());
      co_return;
    }
    {
      std::lock_guard change(s_.change_);
      {
        std::unique_lock lock(s_.mu_);
        for (auto it = s_.instances_.begin(); it != s_.instances_.end();) {
          if (it->second->failures.empty()) {
            ++it;
            continue;
          }
          it->second->Stop();
          it = s_.instances_.erase(it);
        }
      }
      s_.Reconcile(s_.Config());
    }
    WriteJson(w, 200, json::ToValue(OK{}));
  }

  Awaitable IncidentBatch(Request& q, Response& w) {
    incidentBatch batch;
    if (!Decode(w, q, batch)) co_return;
    if (auto valid = batch.Validate(); !valid) {
      ApiError(w, 400, valid.error().Message());
      co_return;
    }
    if (auto done = s_.GetStore().BatchIncidents(batch.action, batch.ids); !done) {
      if (done.error().Message() == kAlertsUnavailable) {
        ApiError(w, 409, done.error().Message());
      } else {
        ApiError(w, 500, "could not update the selected alerts; no changes were saved");
      }
      co_return;
    }
    s_.Broadcast("event");
    json::Value v = json::Value::object();
    v["action"] = batch.action;
    v["count"] = static_cast<int64_t>(batch.ids.size());
    v["ids"] = json::ToValue(batch.ids);
    WriteJson(w, 200, v);
  }

  std::optional<Account> StoredAccount() {
    Account a;
    if (!s_.GetStore().Get("account", a)) return std::nullopt;
    return a;
  }

  Awaitable StatusReply(Request&, Response& w) {
    const std::optional<Account> account = StoredAccount();
    Status st;
    st.config = s_.SnapshotConfig();
    st.networks = Networks();
    st.networkGuard = AssessNetwork(st.networks, st.config);
    st.profileIdentity = ProfileIdentity(s_.DataDir());
    st.instanceId = s_.InstanceId();
    st.started = s_.Started();
    st.dropped = s_.Dropped();
    st.workerCoverage = Coverage(s_.GetEngineHost());
    st.stats = s_.GetStore().Stats(st.config.alertThreshold);
    st.accountExists = account && !account->hash.empty();
    if (account) {
      st.accountName = account->username;
      st.accountRevision = account->revision;
    }
    st.alertPolicy.rules = AlertRules();
    WriteJson(w, 200, json::ToValue(st));
    co_return;
  }

  Awaitable AccountSetup(Request& q, Response& w, bool setup) {
    std::lock_guard change(s_.change_);
    if (setup && StoredAccount()) {
      ApiError(w, 409, "an account already exists");
      co_return;
    }
    AccountRequest a;
    if (!Decode(w, q, a)) co_return;
    if (a.password.size() < 12 || a.password.size() > 72 || a.username.size() < 2 || a.username.size() > 80) {
      ApiError(w, 400, "use a name and a password of 12–72 characters");
      co_return;
    }
    auto hash = HashPassword(a.password);
    if (!hash) {
      ApiError(w, 500, hash.error().Message());
      co_return;
    }
    if (auto stored = s_.GetStore().Set("account", Account{a.username, *hash, ID()}); !stored) {
      ApiError(w, 500, stored.error().Message());
      co_return;
    }
    WriteJson(w, 200, json::ToValue(OK{}));
  }

  Awaitable AccountLogin(Request& q, Response& w) {
    AccountRequest a;
    if (!Decode(w, q, a)) co_return;
    const std::optional<Account> account = StoredAccount();
    if (account && account->username == a.username && PasswordMatches(a.password, account->hash)) {
      json::Value v = json::Value::object();
      v["ok"] = true;
      v["accountRevision"] = account->revision;
      WriteJson(w, 200, v);
      co_return;
    }
    ApiError(w, 401, "the name or password did not match");
  }

  Awaitable RuntimeStop(Request&, Response& w) {
    const std::string marker = base::JoinPath(s_.DataDir(), "service.disabled");
    if (auto written = base::WriteFileAtomic(marker, "Stopped from Vellastone\n", {.temp_prefix = ".service-disabled-"});
        !written) {
      ApiError(w, 500, written.error().Message());
      co_return;
    }
    WriteJson(w, 202, json::ToValue(OK{}));
    // The reply goes out before the process begins to shut down.
    co_await w.Flush();
    (void)s_.ShutdownRequest().TryPush(1);
  }

  Awaitable Incidents(Request& q, Response& w) {
    std::optional<std::string> threshold;
    const std::string t = q.QueryValue("threshold");
    if (t == "current") {
      threshold = s_.Config().alertThreshold;
    } else if (!t.empty()) {
      threshold = t;
    }
    auto list = s_.GetStore().Incidents(QueryInt(q, "limit"), QueryInt(q, "offset"), q.QueryValue("q"),
                                     q.QueryValue("status"), threshold);
    if (!list) {
      ApiError(w, 500, list.error().Message());
      co_return;
    }
    WriteJson(w, 200, json::ToValue(*list));
  }

  Awaitable IncidentGet(Request& q, Response& w) {
    auto detail = s_.GetStore().Incident(q.PathValue("id"));
    if (!detail) {
      ApiError(w, 404, "incident not found");
      co_return;
    }
    json::Value v = json::Value::object();
    v["incident"] = json::ToValue(detail->incident);
    v["events"] = json::ToValue(detail->events);
    WriteJson(w, 200, v);
  }

  Awaitable IncidentPatch(Request& q, Response& w) {
    IncidentEdit edit;
    if (!Decode(w, q, edit)) co_return;
    if (edit.notes.size() > 8192) {
      ApiError(w, 400, "notes are too long");
      co_return;
    }
    if (auto done = s_.GetStore().EditIncident(q.PathValue("id"), edit.status, edit.notes, edit.mutedUntil); !done) {
      ApiError(w, 400, done.error().Message());
      co_return;
    }
    s_.Broadcast("event");
    WriteJson(w, 200, json::ToValue(OK{}));
  }

  Awaitable DevicePatch(Request& q, Response& w) {
    DeviceLabel label;
    if (!Decode(w, q, label)) co_return;
    if (label.label.size() > 100) {
      ApiError(w, 400, "label too long");
      co_return;
    }
    if (auto done = s_.GetStore().LabelDevice(q.PathValue("id"), label.label); !done) {
      ApiError(w, 400, done.error().Message());
      co_return;
    }
    WriteJson(w, 200, json::ToValue(OK{}));
  }

  Awaitable NotificationTest(Request& q, Response& w) {
    const RouteReply reply = core::NotificationTest(s_.GetStore(), s_.Config(), q.PathValue("id"),
                                              [this](std::string topic) { s_.Broadcast(topic); });
    WriteJson(w, reply.status, reply.body);
    co_return;
  }

  Awaitable Export(Request&, Response& w) {
    w.SetHeader("Content-Type", "application/x-ndjson");
    w.SetHeader("Content-Disposition", "attachment; filename=\"vellastone-evidence.ndjson\"");
    const int64_t cutoff = Now().UnixMilli();
    int64_t after_ms = 0;
    std::string after_id;
    for (;;) {
      auto page = s_.GetStore().ExportPage(after_ms, after_id, cutoff);
      if (!page) co_return;
      for (const Event& e : *page) {
        w.Write(json::Encode(e) + "\n");
        after_ms = e.at.UnixMilli();
        after_id = e.id;
      }
      if (!co_await w.Flush()) co_return;
      if (page->size() < 1000) co_return;
    }
  }

  Awaitable Events(Request&, Response& w) {
    using namespace asio::experimental::awaitable_operators;
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Cache-Control", "no-cache");
    auto executor = co_await asio::this_coro::executor;
    auto channel = s_.Subscribe(executor);
    struct Unsubscribe {
      Service& s;
      std::shared_ptr<TopicChannel> ch;
      ~Unsubscribe() { s.Unsubscribe(ch); }
    } guard{s_, channel};
    w.Write(": connected\n\n");
    if (!co_await w.Flush()) co_return;
    asio::steady_timer keepalive(executor);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      keepalive.expires_at(next);
      auto got = co_await (channel->async_receive(kTuple) || keepalive.async_wait(kTuple));
      if (got.index() == 0) {
        auto [ec, topic] = std::get<0>(got);
        if (ec) co_return;
        json::Value v = json::Value::object();
        v["type"] = topic;
        w.Write("data: " + json::Write(v) + "\n\n");
      } else {
        auto [ec] = std::get<1>(got);
        if (ec) co_return;
        w.Write(": keepalive\n\n");
        next += std::chrono::seconds(20);
      }
      if (!co_await w.Flush()) co_return;
    }
  }

  Service& s_;
};

httpserver::Handler Service::Handler() {
  auto api = std::make_shared<ServiceAPI>(*this);
  auto router = std::make_shared<httpserver::Router>();
  api->Register(*router);
  return [api, router](Request& q, Response& w) { return (*router)(q, w); };
}

}  // namespace core
