#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "base/ip.h"
#include "base/net.h"
#include "base/strings.h"
#include "core/config/config.h"
#include "core/network/management.h"
#include "dashboard/dashboard.h"

namespace dashboard {
namespace {

constexpr int kPortAttempts = 128;

httpserver::Options ListenerOptions() {
  httpserver::Options o;
  o.read_header_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_header_bytes = 16384;
  // Above the service's own 1 MiB, so that the service refuses an oversized body itself.
  o.max_body_bytes = 4 << 20;
  return o;
}

// "192.0.2.1:47843", "[2001:db8::1]:47843".
std::string HostPort(const std::string& address, int64_t port) {
  const auto ip = base::IPAddr::Parse(address);
  if (ip && ip->Is6()) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

int BoundPort(int fd) {
  const base::SocketAddress local = base::SocketAddress::Local(fd);
  const std::string text = local.String();
  return std::atoi(text.substr(text.rfind(':') + 1).c_str());
}

// The key pair's leaf covers the address as an IP name.
base::Status CoversAddress(const core::CertificatePair& pair, const std::string& address) {
  if (pair.certificate.empty()) return base::Fail("HTTPS certificate is unavailable");
  BIO* in = BIO_new_mem_buf(pair.certificate.data(), static_cast<int>(pair.certificate.size()));
  X509* leaf = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  const bool covered = leaf && X509_check_ip_asc(leaf, address.c_str(), 0) == 1;
  X509_free(leaf);
  ERR_clear_error();
  if (!covered) {
    return base::Fail(
        "HTTPS certificate does not cover this address; reopen the application to refresh a generated certificate, "
        "or supply a matching custom certificate");
  }
  return {};
}

base::Result<std::shared_ptr<asio::ssl::context>> TLSContext(const core::CertificatePair& pair) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (!ec) ctx->use_certificate_chain(asio::buffer(pair.certificate), ec);
  if (!ec) ctx->use_private_key(asio::buffer(pair.key), asio::ssl::context::pem, ec);
  if (ec) return base::Fail("TLS key pair: " + base::ToLower(ec.message()));
  return ctx;
}

}  // namespace

struct Listeners::Binding {
  Binding(asio::any_io_executor executor, httpserver::Handler handler)
      : server(std::move(executor), std::move(handler), ListenerOptions()) {}
  httpserver::Server server;
};

std::vector<int64_t> ReservedPorts(const core::Config& current) {
  std::vector<int64_t> out;
  const core::Config defaults = core::DefaultConfig();
  for (const core::Config* cfg : {&defaults, &current}) {
    for (const auto& m : cfg->modules) {
      for (const auto& ep : m.endpoints) out.push_back(ep.port);
    }
  }
  out.push_back(current.remoteManagement.port == 0 ? core::kDefaultManagementPort : current.remoteManagement.port);
  return out;
}

Listeners::Listeners(Server& server, const core::CertificatePair& pair, asio::any_io_executor executor)
    : s_(server), executor_(std::move(executor)), pair_(pair) {}

Listeners::~Listeners() { Close(); }

base::Result<std::unique_ptr<Listeners>> NewListeners(Server& server, int port, const core::CertificatePair& pair,
                                                      asio::any_io_executor executor) {
  if (port < 0 || port > 65535) return base::Fail("invalid dashboard port");
  const std::vector<int64_t> reserved = ReservedPorts(server.Config());
  std::unique_ptr<Listeners> l(new Listeners(server, pair, std::move(executor)));
  std::vector<base::Fd> opened;
  for (int attempt = 0; attempt < kPortAttempts && opened.empty(); ++attempt) {
    auto v4 = base::Listen("127.0.0.1:" + std::to_string(port));
    if (!v4) return std::unexpected(v4.error());
    const int bound = BoundPort(v4->get());
    if (std::find(reserved.begin(), reserved.end(), bound) != reserved.end()) {
      if (port == 0) continue;
      return base::Failf("port {} is reserved for a decoy or remote HTTPS; use automatic selection", port);
    }
    auto v6 = base::Listen("[::1]:" + std::to_string(bound));
    if (!v6 && v6.error().Sys() == EADDRINUSE) {
      if (port != 0) return std::unexpected(v6.error());
      continue;
    }
    l->port_ = bound;
    opened.push_back(std::move(*v4));
    // A host without IPv6 is served on 127.0.0.1 alone.
    if (v6) opened.push_back(std::move(*v6));
  }
  if (opened.empty()) return base::Fail("could not reserve a dashboard port outside decoy ports");
  for (base::Fd& fd : opened) {
    auto b = std::make_unique<Listeners::Binding>(l->executor_, server.Handler());
    VS_TRY(b->server.ServeTCP(std::move(fd)));
    l->loopback_.push_back(std::move(b));
  }
  l->Refresh(core::Config{});
  return l;
}

base::Status Listeners::OpenRemote(const std::string& address, int64_t port) {
  VS_TRY(CoversAddress(pair_, address));
  auto ctx = TLSContext(pair_);
  if (!ctx) return std::unexpected(ctx.error());
  auto fd = base::Listen(HostPort(address, port));
  if (!fd) return std::unexpected(fd.error());
  auto b = std::make_unique<Binding>(executor_, s_.Handler());
  VS_TRY(b->server.ServeTLS(std::move(*fd), std::move(*ctx)));
  remote_ = std::move(b);
  return {};
}

void Listeners::Refresh(const core::Config& cfg) {
  AccessInfo access;
  access.mode = "local";
  access.localUrl = "http://localhost:" + std::to_string(port_);
  std::string address;
  if (cfg.remoteManagement.enabled) {
    if (s_.Preview) {
      access.mode = "preview";
      access.detail = "The development preview only accepts local connections.";
    } else {
      address = core::ManagementAddress(s_.networks(), cfg);
      if (address.empty()) {
        access.mode = "blocked";
        access.detail = "Remote access is waiting for the approved network.";
      }
    }
  }
  std::string key;
  if (!address.empty()) {
    key = address + "|" + cfg.bindInterface + "|" + cfg.networkFingerprint + "|" +
          base::Join(cfg.remoteManagement.allowedSources, ",");
    auto status = s_.Status();
    if (!status) {
      access.mode = "blocked";
      access.detail = "Remote access is waiting for the monitoring service.";
      address.clear();
    } else {
      std::string revision;
      if (auto it = status->find("accountRevision"); it != status->end() && it->is_string()) {
        revision = it->get<std::string>();
      }
      key += "|" + revision;
    }
  }
  const int64_t port = cfg.remoteManagement.port == 0 ? core::kDefaultManagementPort : cfg.remoteManagement.port;
  const std::string full = address.empty() ? "" : HostPort(address, port) + "|" + key;
  if (remote_ && remoteKey_ != full) {
    remote_->server.Close();
    remote_.reset();
    remoteKey_.clear();
  }
  if (!address.empty()) {
    base::Status opened;
    if (!remote_) {
      opened = OpenRemote(address, port);
      if (opened) remoteKey_ = full;
    }
    if (!opened) {
      access.mode = "error";
      access.detail = fmt::format("Remote dashboard could not listen on {}: {}", HostPort(address, port),
                                  opened.error().Message());
    } else {
      access.mode = "remote";
      access.remoteUrl = "https://" + HostPort(address, port);
    }
  }
  s_.SetAccess(access);
}

void Listeners::Close() {
  if (remote_) {
    remote_->server.Close();
    remote_.reset();
    remoteKey_.clear();
  }
  for (auto& b : loopback_) b->server.Close();
  loopback_.clear();
}

}  // namespace dashboard
