#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <utility>

#include "appinstall/appinstall.h"
#include "base/digest.h"
#include "base/random.h"
#include "base/strings.h"
#include "dashboard/dashboard.h"
#include "desktop/endpoint.h"

namespace dashboard {
namespace {

constexpr int64_t kIdleSeconds = 300;
constexpr auto kSessionLife = std::chrono::hours(12);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};

base::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm = {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return base::Time::FromUnix(timegm(&tm));
}

std::string IPText(const ASN1_OCTET_STRING* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes->length == 4) {
    inet_ntop(AF_INET, bytes->data, text, sizeof text);
  } else if (bytes->length == 16) {
    inet_ntop(AF_INET6, bytes->data, text, sizeof text);
  }
  return text;
}

}  // namespace

std::unique_ptr<Server> New(const std::string& data_dir, const AssetTable& assets, bool preview) {
  std::unique_ptr<Server> s(new Server(data_dir, assets, preview));
  s->Runtime = NewController(*s);
  s->Updates = appupdate::New(data_dir);
  s->Log.Record("dashboard.ready");
  return s;
}

Server::Server(const std::string& data_dir, const AssetTable& assets, bool preview)
    : Log(diagnostics::New(data_dir, "dashboard")),
      InstanceID(base::NewToken()),
      Dir(data_dir),
      Preview(preview),
      Client(data_dir),
      Assets(assets),
      launchToken_(base::NewToken()),
      lastActivity_(base::Now().Unix()) {}

Server::~Server() { blocking_.join(); }

base::Result<base::json::Value> Server::Status() { return StatusFromReply(Client.SendNow(StatusRequest())); }

asio::awaitable<base::Result<base::json::Value>> Server::StatusAsync() {
  co_return StatusFromReply(co_await Client.Send(StatusRequest()));
}

core::Config Server::Config() {
  core::Config cfg;
  auto status = Status();
  if (!status) return cfg;
  auto it = status->find("config");
  if (it == status->end() || !base::json::FromValue(*it, cfg, /*strict=*/false)) return core::Config{};
  return cfg;
}

namespace {

ServiceRequest JSONCall(std::string_view method, std::string_view path, std::string body) {
  ServiceRequest req;
  req.method = std::string(method);
  req.target = std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(15);
  return req;
}

}  // namespace

asio::awaitable<base::Result<ServiceReply>> Server::Call(std::string_view method, std::string_view path, std::string body) {
  co_return co_await Client.Send(JSONCall(method, path, std::move(body)));
}


bool Server::Idle() {
  if (Updates && Updates->Busy()) return false;
  return base::Now().Unix() - lastActivity_.load() > kIdleSeconds;
}

base::Status Server::InstallHandoff(const std::string& release_json) {
  if (UpdateURL.empty()) return base::Fail("application relaunch settings are unavailable");
  auto plan = appinstall::Prepare(Dir, release_json, UpdateArgs, UpdateURL, InstanceID);
  if (!plan) return std::unexpected(plan.error());
  if (auto launched = appinstall::Launch(Dir, *plan); !launched) return launched;
  RequestShutdown(Ending::kUpdate);
  return {};
}

base::Status Server::PublishEndpoint(int port) {
  std::lock_guard lock(mu_);
  endpointURL_ = "http://localhost:" + std::to_string(port) + "/";
  return desktop::SaveEndpoint(Dir, endpointURL_, InstanceID, launchToken_,
                               certificate_ ? certificate_->fingerprint : "");
}

bool Server::RenewLaunchToken() {
  const std::string next = base::NewToken();
  if (!endpointURL_.empty() &&
      !desktop::SaveEndpoint(Dir, endpointURL_, InstanceID, next, certificate_ ? certificate_->fingerprint : "")) {
    return false;
  }
  launchToken_ = next;
  return true;
}

void Server::RenewUsedLaunchToken() {
  int64_t used = 0;
  {
    std::lock_guard lock(mu_);
    if (usedLaunches_ == 0 || !RenewLaunchToken()) return;
    used = std::exchange(usedLaunches_, 0);
  }
  Log.Record("dashboard.launch_renewed", {.count = used});
}

AccessInfo Server::Access() {
  std::lock_guard lock(mu_);
  return access_;
}

void Server::SetAccess(const AccessInfo& access) {
  std::lock_guard lock(mu_);
  access_ = access;
}

namespace {

// The first certificate of the PEM text.
base::Result<std::unique_ptr<X509, X509Free>> ParseLeaf(std::string_view pem) {
  std::unique_ptr<BIO, BIOFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) return base::Fail("certificate unavailable");
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return base::Fail(std::string("parse certificate: ") + text);
  }
  return leaf;
}

base::Result<std::string> Fingerprint(X509* leaf) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return base::Fail("parse certificate: unreadable encoding");
  std::string hex = base::ToUpper(base::HexEncode(
      base::Sha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)))));
  OPENSSL_free(der);
  return hex;
}

}  // namespace

base::Result<std::string> CertificateFingerprint(std::string_view pem) {
  auto leaf = ParseLeaf(pem);
  if (!leaf) return std::unexpected(leaf.error());
  return Fingerprint(leaf->get());
}

base::Status WriteCertificateInfo(std::FILE* out, const std::string& data_dir, const std::string& cert_path,
                                  const std::vector<std::string>& chain_pem) {
  if (chain_pem.empty()) return base::Fail("HTTPS certificate unavailable");
  auto fingerprint = CertificateFingerprint(chain_pem.front());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  const std::string shown = cert_path.empty() ? base::JoinPath(data_dir, "dashboard.crt") : cert_path;
  std::fprintf(out, "HTTPS certificate: %s\nSHA-256 fingerprint: %s\n", shown.c_str(), fingerprint->c_str());
  std::fprintf(out,
               "For the generated certificate, copy only the .crt file over SSH to your client and import it into the "
               "browser/OS trust store. Compare this fingerprint before trusting it. Never copy the .key file.\n");
  std::fprintf(out,
               "Alternatively provide a trusted certificate covering the selected IP with --cert "
               "/absolute/certificate.pem --key /absolute/private-key.pem. Vellastone does not change firewall rules "
               "or router port forwarding.\n");
  return {};
}

base::Status Server::SetCertificate(const core::CertificatePair& pair) {
  auto parsed = ParseLeaf(pair.certificate);
  if (!parsed) return std::unexpected(parsed.error());
  std::unique_ptr<X509, X509Free> leaf = std::move(*parsed);
  CertificateInfo info;
  auto fingerprint = Fingerprint(leaf.get());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  info.fingerprint = *fingerprint;
  info.expires = FromASN1(X509_get0_notAfter(leaf.get()));
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> ips;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* d = g->d.dNSName;
      info.names.emplace_back(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->length));
    } else if (g->type == GEN_IPADD) {
      ips.push_back(IPText(g->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
  info.names.insert(info.names.end(), ips.begin(), ips.end());
  std::unique_ptr<BIO, BIOFree> out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), leaf.get()) != 1) return base::Fail("encode certificate");
  char* p = nullptr;
  const long n = BIO_get_mem_data(out.get(), &p);
  std::lock_guard lock(mu_);
  certificate_ = std::move(info);
  certificatePEM_.assign(p, static_cast<size_t>(n));
  return {};
}

std::optional<CertificateInfo> Server::Certificate() {
  std::lock_guard lock(mu_);
  return certificate_;
}

std::optional<std::pair<std::string, std::string>> Server::RenewLocalSession(const std::string& token) {
  std::lock_guard lock(mu_);
  const base::Time now = base::Now();
  auto it = token.empty() ? sessions_.end() : sessions_.find(token);
  if (it == sessions_.end() || !it->second.Local || !it->second.Expires.After(now)) return std::nullopt;
  it->second.Expires = now.Add(kSessionLife);
  return std::pair{token, it->second.CSRF};
}

std::pair<std::string, std::string> Server::NewSession(bool local, const std::string& account_revision) {
  constexpr size_t kMaxSessions = 256;
  Session session{base::NewToken(), base::Now().Add(kSessionLife), local, account_revision};
  std::string token = base::NewToken();
  std::string csrf = session.CSRF;
  std::lock_guard lock(mu_);
  const base::Time now = base::Now();
  std::erase_if(sessions_, [&](const auto& entry) { return !entry.second.Expires.After(now); });
  if (sessions_.size() >= kMaxSessions) {
    auto first = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.Expires.Before(first->second.Expires)) first = it;
    }
    sessions_.erase(first);
  }
  sessions_.emplace(token, std::move(session));
  return {std::move(token), std::move(csrf)};
}

}  // namespace dashboard
