// The request gate: every request of every listener passes here, in this order: security
// headers, local or remote, remote admission, origin, session, then the routes.
#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/network/management.h"
#include "dashboard/dashboard.h"
#include "dashboard/startup.h"
#include "desktop/endpoint.h"
#include "support/support.h"

namespace dashboard {

using httpserver::Request;
using httpserver::Response;
using httpserver::WriteError;
using httpserver::WriteJson;
namespace json = base::json;

namespace {

constexpr char kLocalCookie[] = "oq_local_session";
constexpr char kRemoteCookie[] = "oq_session";
constexpr int kSessionSeconds = 43200;
constexpr size_t kSmallBody = 4096;
constexpr int kMaxSignIns = 8;
constexpr size_t kMaxFailureEntries = 4096;
constexpr size_t kMaxPreviews = 8;
constexpr auto kPreviewLife = std::chrono::minutes(15);
constexpr size_t kMaxReportBody = 32768;
constexpr size_t kMaxReportsPerMinute = 5;
constexpr std::string_view kCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'self'";
constexpr std::string_view kUnavailable =
    "The monitoring service is not responding. Check the connection or use Repair connection.";

// Headers the gate owns on every reply; a relayed reply never replaces them.
constexpr std::string_view kGateHeaders[] = {"X-Vellastone-Instance", "X-Content-Type-Options", "X-Frame-Options",
                                             "Referrer-Policy", "Content-Security-Policy"};
// Hop-by-hop headers, which belong to one connection and are never relayed.
constexpr std::string_view kHopHeaders[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer",
                                            "Upgrade", "Proxy-Connection", "Content-Length"};

bool OneOfNames(std::string_view name, std::span<const std::string_view> names) {
  const std::string lower = base::ToLower(name);
  for (std::string_view n : names) {
    if (lower == base::ToLower(n)) return true;
  }
  return false;
}

// The host part of a Host header: inside the brackets of an IPv6 literal, before the port
// otherwise; the whole header when it has no port.
std::string RequestedHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    return std::string(end == std::string_view::npos ? host : host.substr(1, end - 1));
  }
  if (std::count(host.begin(), host.end(), ':') == 1) return std::string(host.substr(0, host.find(':')));
  return std::string(host);
}

bool LoopbackIP(std::string_view text) {
  auto addr = base::IPAddr::Parse(text);
  return addr && addr->IsLoopback();
}

std::string Cookie(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (base::ToLower(k) != "cookie") continue;
    for (const std::string& part : base::Split(v, ';')) {
      std::string_view p = base::TrimSpace(part);
      const size_t eq = p.find('=');
      if (eq != std::string_view::npos && p.substr(0, eq) == name) return std::string(p.substr(eq + 1));
    }
  }
  return "";
}

std::string CookieHeader(bool local, const std::string& value, int max_age) {
  std::string out = std::string(local ? kLocalCookie : kRemoteCookie) + "=" + value + "; Path=/; Max-Age=" +
                    std::to_string(max_age) + "; HttpOnly; SameSite=Strict";
  if (!local) out += "; Secure";
  return out;
}

void StatusOnly(Response& res, int status) { res.SetStatus(status); }

bool StateChanging(const std::string& method) { return method != "GET" && method != "HEAD"; }

// A relayed reply of the service: its status, JSON, at most 4096 bytes of its body.
void PassOn(Response& res, const ServiceReply& reply) {
  res.SetStatus(reply.status);
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Cache-Control", "no-store");
  res.Write(std::string_view(reply.body).substr(0, kSmallBody));
}

// The service's answer to a good sign-in.
struct SignInReply {
  std::string accountRevision;
  template <class V>
  void Fields(V& f) {
    f("accountRevision", accountRevision);
  }
};

// The certificate the page showed when it asked to open it.
struct OfferedCertificate {
  std::string fingerprint;
  template <class V>
  void Fields(V& f) {
    f("fingerprint", fingerprint);
  }
};

// The request's place and standing, worked out by the gate's first steps.
struct Visit {
  bool local = false;
  std::string ip;
  core::Config cfg;              // remote requests: from the service's status
  std::string accountRevision;   // remote requests: from the service's status
  std::string token;             // the session cookie's value
  bool valid = false;            // the request carries a valid session
  std::string csrf;              // of the valid session
};

// The body of PUT /api/startup.
struct StartupChoice {
  std::optional<bool> enabled;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
  }
};

// The body of POST /api/support/report.
struct ReportRequest {
  std::string id;
  base::Time createdAt;
  std::string message;
  bool includeLogs = false;
  std::string logSnapshotId;
  template <class V>
  void Fields(V& f) {
    f("id", id);
    f("createdAt", createdAt);
    f("message", message);
    f("includeLogs", includeLogs);
    f("logSnapshotId", logSnapshotId);
  }
};

}  // namespace

// g++ 12 takes the release of the gate's coroutine frame, once the frame's creation is inlined
// into the handler, for a mismatched delete; the frame is made and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

struct Server::Gate {
  Server& s;

  asio::awaitable<void> Serve(Request& req, Response& res) {
    // 1. Headers.
    res.SetHeader("X-Vellastone-Instance", s.InstanceID);
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("Referrer-Policy", "no-referrer");
    res.SetHeader("Content-Security-Policy", std::string(kCSP));

    // 2. Local or remote.
    Visit v;
    v.ip = base::HostOfAddress(req.remote_address);
    const std::string host_header = req.Header("Host");
    const std::string host = RequestedHost(host_header);
    v.local = !req.tls && LoopbackIP(v.ip) && (host == "localhost" || LoopbackIP(host));

    // 3. Remote admission.
    if (!v.local) {
      auto status = co_await s.StatusAsync();
      if (status) {
        if (auto it = status->find("config"); it != status->end()) {
          if (!json::FromValue(*it, v.cfg, /*strict=*/false)) v.cfg = core::Config{};
        }
        if (auto it = status->find("accountRevision"); it != status->end() && it->is_string()) {
          v.accountRevision = it->get<std::string>();
        }
      }
      const std::string address = core::ManagementAddress(s.networks(), v.cfg);
      const auto requested = base::IPAddr::Parse(host);
      const auto management = base::IPAddr::Parse(address);
      if (s.Preview || !req.tls || !management || !requested || *requested != *management ||
          !core::ManagementSourceAllowed(v.ip, v.cfg)) {
        WriteError(res, 403, "Remote management is not allowed from this address");
        co_return;
      }
    }

    // 4. Origin. The launch page is a file of its own, so the browser marks its step to the
    // app's page as cross-site; the page itself is the same for everyone and reads nothing, so a
    // top-level navigation to it passes. Everything under /api/ keeps the rule.
    const std::string expected = std::string(v.local ? "http://" : "https://") + host_header;
    const std::string origin = req.Header("Origin");
    const bool has_origin = HasHeader(req, "Origin");
    const bool page_navigation = !req.path.starts_with("/api/") && !StateChanging(req.method) &&
                                 req.Header("Sec-Fetch-Mode") == "navigate" &&
                                 req.Header("Sec-Fetch-Dest") == "document";
    if (!page_navigation && (req.Header("Sec-Fetch-Site") == "cross-site" || (has_origin && origin != expected) ||
                             (StateChanging(req.method) && origin != expected))) {
      WriteError(res, 403, "Request origin did not match");
      co_return;
    }

    // 5. Session.
    FindSession(req, v);

    // 6. Routes served without a session.
    const std::string& path = req.path;
    if (path == "/api/health") {
      if (!v.local || req.method != "GET") co_return StatusOnly(res, 404);
      json::Value body = json::Value::object();
      body["app"] = "Vellastone";
      body["local"] = true;
      body["build"] = base::kBuild;
      co_return WriteJson(res, 200, body);
    }
    if (path == "/api/session") {
      if (req.method != "GET") co_return StatusOnly(res, 405);
      co_return SessionRoute(req, res, v);
    }
    if (path == "/api/login") {
      if (req.method != "POST") co_return StatusOnly(res, 405);
      if (v.local) co_return WriteError(res, 400, "Local access does not require a password");
      co_return co_await SignIn(req, res, v);
    }

    // 8. The web UI.
    if (!path.starts_with("/api/")) {
      if (req.method != "GET" && req.method != "HEAD") co_return StatusOnly(res, 405);
      co_return s.Assets.Serve(req, res);
    }

    // 7. Every other /api/ path.
    if (!v.valid) co_return WriteError(res, 401, "Sign in to continue");
    if (StateChanging(req.method) && !base::ConstantTimeEqual(req.Header("X-CSRF-Token"), v.csrf)) {
      co_return WriteError(res, 403, "Session verification failed; reload the dashboard");
    }
    // Dot segments and doubled slashes would let a relayed path dodge the checks below.
    const std::string clean = base::CleanPath(path);
    if ((clean != path && clean + "/" != path) || path.starts_with("/api/v1/account/") ||
        path.starts_with("/api/v1/runtime/")) {
      co_return StatusOnly(res, 404);
    }
    if (path == "/api/v1/notifications/desktop/authorize" && !v.local) {
      co_return WriteError(res, 403, "Open Vellastone on this computer to allow desktop notifications");
    }
    if (path == "/api/support" || path.starts_with("/api/support/")) co_return co_await SupportRoute(req, res, v);
    if (path == "/api/application-update" || path.starts_with("/api/application-update/")) {
      if (!v.local) co_return WriteError(res, 403, "Open Vellastone on this computer to update the application");
      co_return UpdateRoute(req, res);
    }
    if (co_await OwnRoute(req, res, v)) co_return;
    co_await Proxy(req, res);
  }

  static bool HasHeader(const Request& req, std::string_view name) {
    for (const auto& h : req.headers) {
      if (base::ToLower(h.first) == base::ToLower(name)) return true;
    }
    return false;
  }

  void FindSession(const Request& req, Visit& v) {
    v.token = Cookie(req, v.local ? kLocalCookie : kRemoteCookie);
    {
      std::lock_guard lock(s.mu_);
      auto it = v.token.empty() ? s.sessions_.end() : s.sessions_.find(v.token);
      if (it != s.sessions_.end() && it->second.Expires.After(base::Now()) && it->second.Local == v.local) {
        const Session& session = it->second;
        if (!v.local && session.AccountRevision != v.accountRevision) {
          s.sessions_.erase(it);
        } else if (!v.local) {
          v.valid = true;
          v.csrf = session.CSRF;
        } else if (session.CSRF.size() == 64 &&
                   base::ConstantTimeEqual(req.Header("X-Vellastone-Session"), session.CSRF)) {
          v.valid = true;
          v.csrf = session.CSRF;
        }
      }
    }
    if (v.valid) s.lastActivity_.store(base::Now().Unix());
  }

  json::Value Description(const Visit& v, bool authenticated, const std::string& csrf) {
    json::Value d = json::Value::object();
    d["app"] = "Vellastone";
    d["version"] = base::kVersion;
    d["build"] = base::kBuild;
    d["authenticated"] = authenticated;
    d["needsSetup"] = false;
    d["local"] = v.local;
    d["csrf"] = authenticated ? csrf : "";
    d["preview"] = s.Preview;
    return d;
  }

  void SessionRoute(const Request& req, Response& res, const Visit& v) {
    if (!v.local || v.valid) return WriteJson(res, 200, Description(v, v.valid, v.csrf));
    // The launch exchange: one launch token opens one session while the endpoint files can be
    // renewed.
    const std::string offered = req.Header("X-Vellastone-Launch");
    bool accepted = false;
    bool published = false;
    int64_t used = 0;     // sign-ins with a token that could not be renewed, this one included
    int64_t renewed = 0;  // those before this one, whose token this one renewed
    {
      std::lock_guard lock(s.mu_);
      published = !s.endpointURL_.empty();
      if (offered.size() == 64 && s.launchToken_.size() == 64 && base::ConstantTimeEqual(offered, s.launchToken_)) {
        accepted = true;
        // Without room for the endpoint files the token they still name signs in until it can
        // be renewed, so that a full disk does not lock the owner out of the dashboard that says
        // what to free; the run loop renews it once there is room.
        if (s.RenewLaunchToken()) {
          renewed = std::exchange(s.usedLaunches_, 0);
        } else {
          used = ++s.usedLaunches_;
        }
      }
    }
    if (used == 1) s.Log.Record("dashboard.launch_unrenewed");
    if (renewed > 0) s.Log.Record("dashboard.launch_renewed", {.count = renewed});
    if (!accepted) {
      // Someone with only the printed address learns where the launch page lies; the page
      // itself, which holds the token, stays readable by its owner alone.
      json::Value refusal = json::Value::object();
      refusal["error"] = "Open the Vellastone app to connect";
      if (published) refusal["launchPage"] = desktop::LaunchURL(s.Dir, "");
      return WriteJson(res, 403, refusal);
    }
    // Every window of one browser shares its cookies: a window that opens while another one is
    // signed in joins that window's session, since a new one would take the cookie from under it.
    std::optional<std::pair<std::string, std::string>> joined = s.RenewLocalSession(v.token);
    auto [token, csrf] = joined ? std::move(*joined) : s.NewSession(true, "");
    res.AddHeader("Set-Cookie", CookieHeader(true, token, kSessionSeconds));
    s.lastActivity_.store(base::Now().Unix());
    WriteJson(res, 200, Description(v, true, csrf));
  }

  asio::awaitable<void> SignIn(const Request& req, Response& res, const Visit& v) {
    {
      // Every attempt counts, malformed ones included; only a successful sign-in clears it.
      std::lock_guard lock(s.mu_);
      const base::Time now = base::Now();
      auto it = s.failures_.find(v.ip);
      Failures entry{0, now.Add(std::chrono::minutes(10))};
      if (it != s.failures_.end() && it->second.Until.After(now)) entry = it->second;
      if (entry.Count >= kMaxSignIns) co_return WriteError(res, 429, "Too many attempts. Try again in ten minutes.");
      std::erase_if(s.failures_, [&](const auto& e) { return !e.second.Until.After(now); });
      const size_t others = s.failures_.size() - (s.failures_.contains(v.ip) ? 1 : 0);
      if (others >= kMaxFailureEntries) co_return WriteError(res, 429, "Try again later");
      s.failures_[v.ip] = Failures{entry.Count + 1, entry.Until};
    }
    if (req.body_too_large || req.body.size() > kSmallBody) co_return WriteError(res, 400, "Invalid sign-in request");
    auto reply = co_await s.Call("POST", "/api/v1/account/login", req.body);
    if (!reply) co_return WriteError(res, 503, "Service unavailable");
    if (reply->status != 200) co_return PassOn(res, *reply);
    SignInReply accepted;
    auto parsed = json::Parse(reply->body);
    if (reply->truncated || reply->body.size() > kSmallBody || !parsed || !parsed->is_object() ||
        !parsed->contains("accountRevision") || !json::FromValue(*parsed, accepted, /*strict=*/false)) {
      co_return WriteError(res, 503, "Sign-in response unavailable");
    }
    auto [token, csrf] = s.NewSession(false, accepted.accountRevision);
    {
      std::lock_guard lock(s.mu_);
      s.failures_.erase(v.ip);
    }
    res.AddHeader("Set-Cookie", CookieHeader(false, token, kSessionSeconds));
    json::Value body = json::Value::object();
    body["csrf"] = csrf;
    WriteJson(res, 200, body);
  }

  // The dashboard's own paths after the session checks; false when the path is none of them.
  asio::awaitable<bool> OwnRoute(const Request& req, Response& res, const Visit& v) {
    const std::string& path = req.path;
    const std::string& method = req.method;
    if (path == "/api/logout") {
      if (method != "POST") co_return Only(res, 405);
      {
        std::lock_guard lock(s.mu_);
        s.sessions_.erase(v.token);
      }
      res.AddHeader("Set-Cookie", CookieHeader(v.local, "", 0));
      co_return Ok(res);
    }
    if (path == "/api/close") {
      if (!v.local) co_return Only(res, 403);
      if (method != "POST") co_return Only(res, 405);
      Ok(res);
      co_await res.Flush();
      s.RequestShutdown(Ending::kWindow);
      co_return true;
    }
    if (path == "/api/dashboard") {
      if (method != "GET") co_return Only(res, 405);
      WriteJson(res, 200, json::ToValue(s.Access()));
      co_return true;
    }
    if (path == "/api/runtime" || path.starts_with("/api/runtime/")) {
      co_return co_await RuntimeRoute(req, res, v);
    }
    if (path == "/api/startup") {
      if (!v.local) co_return Refuse(res, "Open Vellastone on this computer to manage automatic startup");
      co_return co_await StartupRoute(req, res);
    }
    if (path == "/api/port-setup" || path.starts_with("/api/port-setup/")) co_return co_await PortSetup(req, res, v);
    if (path == "/api/certificate" || path == "/api/certificate/open" || path == "/api/certificate/download") {
      if (!v.local) co_return Only(res, 403);
      co_return CertificateRoute(req, res);
    }
    if (path == "/api/remote-account") {
      if (!v.local) co_return Only(res, 403);
      if (method != "POST") co_return Only(res, 405);
      co_await RemoteAccount(req, res);
      co_return true;
    }
    co_return false;
  }

  static bool Only(Response& res, int status) {
    res.SetStatus(status);
    return true;
  }
  static bool Ok(Response& res) {
    json::Value ok = json::Value::object();
    ok["ok"] = true;
    WriteJson(res, 200, ok);
    return true;
  }
  static bool Refuse(Response& res, const std::string& text) {
    WriteError(res, 403, text);
    return true;
  }

  asio::awaitable<bool> RuntimeRoute(const Request& req, Response& res, const Visit& v) {
    if (!v.local) co_return Refuse(res, "Open Vellastone on this computer to manage background services");
    if (req.path == "/api/runtime") {
      if (req.method != "GET") co_return Only(res, 405);
      WriteJson(res, 200, json::ToValue(co_await s.Offload([this] { return s.Runtime->State(); })));
      co_return true;
    }
    const std::string action = req.path.substr(std::string_view("/api/runtime/").size());
    if (action != "start" && action != "stop" && action != "repair" && action != "restart") co_return false;
    if (req.method != "POST") co_return Only(res, 405);
    // The work holds only pointers: g++ 12 mishandles the destruction of a temporary with owning
    // members across a co_await.
    auto done = co_await s.Offload([this, &action] { return s.Runtime->Action(action); });
    if (!done) {
      WriteError(res, 409, done.error().Message());
      co_return true;
    }
    WriteJson(res, 200, json::ToValue(co_await s.Offload([this] { return s.Runtime->State(); })));
    co_return true;
  }

  asio::awaitable<bool> StartupRoute(const Request& req, Response& res) {
    auto registration = [this] { return NewStartupRegistration(s.Dir, s.Runtime->Executable()); };
    if (req.method == "GET") {
      WriteJson(res, 200, json::ToValue(co_await s.Offload([&] { return registration().State(); })));
      co_return true;
    }
    if (req.method != "PUT") co_return Only(res, 405);
    StartupChoice choice;
    if (req.body_too_large || req.body.size() > 1024 || !support::Decode(req.body, choice) || !choice.enabled) {
      WriteError(res, 400, "Choose whether to start at sign-in");
      co_return true;
    }
    const bool on = *choice.enabled;
    auto done = co_await s.Offload([&] { return registration().Set(on); });
    if (!done) {
      WriteError(res, 409, done.error().Message());
      co_return true;
    }
    WriteJson(res, 200, json::ToValue(co_await s.Offload([&] { return registration().State(); })));
    co_return true;
  }

  asio::awaitable<bool> PortSetup(const Request& req, Response& res, const Visit& v) {
    const std::string& path = req.path;
    if (path == "/api/port-setup") {
      if (!v.local) co_return Refuse(res, "Open Vellastone on this computer for port setup");
      if (req.method != "GET") co_return Only(res, 405);
      auto setup = co_await s.Offload([this] { return BuildPortSetup(s); });
      if (!setup) {
        WriteError(res, 409, setup.error().Message());
      } else {
        WriteJson(res, 200, json::ToValue(*setup));
      }
      co_return true;
    }
    const bool settings = path == "/api/port-setup/settings";
    const bool removal = path == "/api/port-setup/remove";
    if (!settings && !removal && path != "/api/port-setup/enable") co_return false;
    if (!v.local) co_return Refuse(res, "Open Vellastone on this computer for administrator setup");
    if (req.method != "POST") co_return Only(res, 405);
    if (s.Preview) {
      WriteError(res, 409, "Administrator setup is unavailable in preview mode");
      co_return true;
    }
    if (settings) {
      WriteError(res, 409, "Open the installed macOS app to manage Background Items");
      co_return true;
    }
    WriteError(res, 409, AuthorizePorts(s.Dir, removal).error().Message());
    co_return true;
  }

  // Bug reports: the report format, the log previews a report may attach and the send limit.
  asio::awaitable<void> SupportRoute(const Request& req, Response& res, const Visit& v) {
    const std::string& path = req.path;
    if (path != "/api/support" && path != "/api/support/logs" && path != "/api/support/report") {
      co_return StatusOnly(res, 404);
    }
    const std::string want = path == "/api/support/report" ? "POST" : "GET";
    if (req.method != want) co_return StatusOnly(res, 405);
    if (path == "/api/support") {
      json::Value about = json::Value::object();
      about["version"] = base::kVersion;
      about["build"] = base::kBuild;
      about["platform"] = "linux";
      about["architecture"] = "amd64";
      about["endpoint"] = support::Endpoint();
      about["maxMessage"] = support::kMaxMessage;
      co_return WriteJson(res, 200, about);
    }
    if (path == "/api/support/logs") co_return co_await SupportLogs(res, v);
    co_await SupportReport(req, res, v);
  }

  asio::awaitable<void> SupportLogs(Response& res, const Visit& v) {
    auto logs = co_await s.Offload([this] { return diagnostics::Read(s.Dir); });
    if (!logs) co_return WriteError(res, 503, "Debug logs could not be read. You can still send a report without logs");
    const std::string id = base::NewToken();
    const base::Time now = base::Now();
    Server::LogPreview preview{*logs, now.Add(kPreviewLife), v.token};
    {
      std::lock_guard lock(s.supportMu_);
      std::erase_if(s.previews_, [&](const auto& p) { return !p.second.expires.After(now); });
      if (s.previews_.size() >= kMaxPreviews) {
        auto oldest = std::min_element(s.previews_.begin(), s.previews_.end(), [](const auto& a, const auto& b) {
          return a.second.expires.Before(b.second.expires);
        });
        s.previews_.erase(oldest);
      }
      s.previews_[id] = preview;
    }
    json::Value body = json::ToValue(preview.logs);
    body["id"] = id;
    body["expiresAt"] = json::ToValue(preview.expires);
    WriteJson(res, 200, body);
  }

  asio::awaitable<void> SupportReport(const Request& req, Response& res, const Visit& v) {
    ReportRequest body;
    if (req.body_too_large || req.body.size() > kMaxReportBody || !support::Decode(req.body, body)) {
      co_return WriteError(res, 400, "Invalid bug report");
    }
    auto report = std::make_shared<support::Report>();
    report->id = body.id;
    report->createdAt = body.createdAt;
    report->appVersion = base::kVersion;
    report->appBuild = base::kBuild;
    report->platform = "linux";
    report->architecture = "amd64";
    report->message = std::string(base::TrimSpace(body.message));
    if (auto valid = support::Validate(*report); !valid) co_return WriteError(res, 400, valid.error().Message());
    {
      std::lock_guard lock(s.supportMu_);
      const base::Time now = base::Now();
      if (body.includeLogs) {
        auto it = s.previews_.find(body.logSnapshotId);
        if (it == s.previews_.end() || it->second.owner != v.token || !it->second.expires.After(now)) {
          co_return WriteError(res, 409, "The log preview expired. Refresh the logs, then send again");
        }
        report->logs = it->second.logs;
      }
      std::erase_if(s.reportAttempts_, [&](base::Time t) { return !t.Add(std::chrono::seconds(60)).After(now); });
      if (s.reportAttempts_.size() >= kMaxReportsPerMinute) {
        co_return WriteError(res, 429, "Please wait a minute before sending another report");
      }
      s.reportAttempts_.push_back(now);
    }
    // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice, and this
    // one owns a reference to the report.
    auto send = [report] { return support::Sender{}.Send(*report); };
    auto receipt = co_await s.Offload(std::move(send));
    if (!receipt) {
      s.Log.Record("support.failed");
      co_return WriteError(res, 502, receipt.error().Message());
    }
    s.Log.Record("support.sent");
    WriteJson(res, 200, json::ToValue(*receipt));
  }

  bool CertificateRoute(const Request& req, Response& res) {
    const std::string& path = req.path;
    const std::string want = path == "/api/certificate/open" ? "POST" : "GET";
    if (req.method != want) return Only(res, 405);
    std::optional<CertificateInfo> info;
    std::string pem;
    {
      std::lock_guard lock(s.mu_);
      info = s.certificate_;
      pem = s.certificatePEM_;
    }
    if (pem.empty() || !info) {
      WriteError(res, 503, "Remote access certificate is unavailable");
      return true;
    }
    if (path == "/api/certificate") {
      WriteJson(res, 200, json::ToValue(*info));
    } else if (path == "/api/certificate/download") {
      res.SetStatus(200);
      res.SetHeader("Content-Type", "application/x-x509-ca-cert");
      res.SetHeader("Content-Disposition", "attachment; filename=\"Vellastone-remote-access.crt\"");
      res.SetHeader("Cache-Control", "no-store");
      res.Write(pem);
    } else {
      OfferedCertificate offered;
      if (req.body_too_large || req.body.size() > 1024 || !json::Decode(req.body, offered, /*strict=*/false) ||
          offered.fingerprint != info->fingerprint) {
        WriteError(res, 409, "Certificate changed. Reload before continuing.");
      } else {
        WriteError(res, 400, "Download the certificate and follow the browser trust instructions");
      }
    }
    return true;
  }

  asio::awaitable<void> RemoteAccount(const Request& req, Response& res) {
    if (req.body_too_large || req.body.size() > kSmallBody) co_return WriteError(res, 400, "Invalid account settings");
    auto reply = co_await s.Call("POST", "/api/v1/account/configure", req.body);
    if (!reply) co_return WriteError(res, 503, "Start the monitoring service first");
    if (reply->status == 200) {
      std::lock_guard lock(s.mu_);
      std::erase_if(s.sessions_, [](const auto& e) { return !e.second.Local; });
    }
    PassOn(res, *reply);
  }

  void UpdateRoute(const Request& req, Response& res) {
    const std::string& path = req.path;
    if (path == "/api/application-update" && req.method == "GET") {
      return WriteJson(res, 200, json::ToValue(s.Updates->State()));
    }
    if (req.method != "POST") return StatusOnly(res, 405);
    if (path == "/api/application-update/check") {
      s.Log.Record("update.check");
      if (auto started = s.Updates->CheckAsync(); !started) return WriteError(res, 409, started.error().Message());
      return WriteJson(res, 202, json::ToValue(s.Updates->State()));
    }
    if (path == "/api/application-update/cancel") {
      s.Updates->Cancel();
      return WriteJson(res, 202, json::ToValue(s.Updates->State()));
    }
    if (path != "/api/application-update/install") return StatusOnly(res, 404);
    // One member, a positive whole build number, and nothing after the object.
    auto body = req.body_too_large || req.body.size() > 1024 ? base::Result<json::Value>(base::Fail("too large"))
                                                            : json::Parse(req.body);
    if (!body || !body->is_object() || body->size() != 1 || !body->contains("build") ||
        !(*body)["build"].is_number_integer() || (*body)["build"].get<int64_t>() <= 0) {
      return WriteError(res, 400, "Choose a verified application release");
    }
    s.Log.Record("update.install");
    Server& server = s;
    auto started = s.Updates->InstallAsync((*body)["build"].get<int64_t>(), [&server](const std::string& release) {
      return server.InstallHandoff(release);
    });
    if (!started) return WriteError(res, 409, started.error().Message());
    WriteJson(res, 202, json::ToValue(s.Updates->State()));
  }

  asio::awaitable<void> Proxy(const Request& req, Response& res) {
    if (req.body_too_large) co_return WriteError(res, 413, "request body too large");
    ServiceRequest out;
    out.method = req.method;
    out.target = req.target;
    for (const auto& h : req.headers) {
      if (!OneOfNames(h.first, kHopHeaders)) out.headers.push_back(h);
    }
    out.body = req.body;
    if (req.method == "POST" && req.path == "/api/v1/onboarding/complete") out.header_timeout = std::chrono::seconds(90);
    auto exchange = co_await s.Client.Open(std::move(out));
    if (!exchange) {
      s.Log.Record("service.unavailable");
      co_return WriteError(res, 503, std::string(kUnavailable));
    }
    res.SetStatus((*exchange)->Status());
    for (const auto& [name, value] : (*exchange)->ReplyHeaders()) {
      if (OneOfNames(name, kHopHeaders) || OneOfNames(name, kGateHeaders)) continue;
      res.AddHeader(name, value);
    }
    for (;;) {
      auto piece = co_await (*exchange)->Next();
      if (!piece || !*piece) break;
      res.Write(**piece);
      if (!co_await res.Flush()) break;
    }
  }
};

template <class F>
auto Server::Offload(F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [this](auto handler, F work) {
        asio::post(blocking_, [handler = std::move(handler), work = std::move(work)]() mutable {
          R result = work();
          auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

httpserver::Handler Server::Handler() {
  auto gate = std::make_shared<Gate>(Gate{*this});
  return [gate](Request& req, Response& res) { return gate->Serve(req, res); };
}

#pragma GCC diagnostic pop

}  // namespace dashboard
