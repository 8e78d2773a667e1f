// headless.json, the custom certificate check, the systemd user unit and linger.
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "base/ip.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/config/helpers.h"
#include "core/enginehost/certificate.h"
#include "headless/headless.h"

namespace headless {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxOptions = 16384;

base::Status PrivateWrite(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, {.temp_prefix = ".headless-", .mode = 0600, .dir_mode = 0700, .sync = false});
}

// One argument of a unit's ExecStart line.
std::string UnitArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string UnitPath() { return base::JoinPath(core::UserConfigDir(), std::string("systemd/user/") + kUnitName); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

bool UnsafePath(std::string_view path) {
  // A unit file's line and a C string end at the ASCII controls. A C1 control is two bytes of a
  // file name there, which a path that headless.json stored before may hold.
  return !path.starts_with('/') ||
         std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

base::Status Options::Validate() const {
  if (Port < 0 || Port > 65535) return base::Fail("dashboard port must be 0–65535");
  if (Cert.empty() != Key.empty()) return base::Fail("custom HTTPS requires both --cert and --key");
  if ((!Cert.empty() && UnsafePath(Cert)) || (!Key.empty() && UnsafePath(Key))) {
    return base::Fail("certificate paths must be absolute paths without control characters");
  }
  return {};
}

base::Result<Options> LoadOptions(const std::string& data_dir) {
  auto text = base::ReadFileLimited(base::JoinPath(data_dir, "headless.json"), kMaxOptions, "invalid headless settings");
  if (!text) {
    if (text.error().Sys() == ENOENT) return Options{};
    return std::unexpected(text.error());
  }
  Options o;
  VS_TRY(base::json::Decode(*text, o, /*strict=*/false));
  VS_TRY(o.Validate());
  return o;
}

base::Status SaveOptions(const std::string& data_dir, const Options& options) {
  VS_TRY(options.Validate());
  return PrivateWrite(base::JoinPath(data_dir, "headless.json"), base::json::Encode(options, 2));
}

base::Status Options::ValidateCertificate(const core::Config& cfg) const {
  if (Cert.empty()) return {};
  auto cert = base::ReadFileLimited(Cert, 1 << 20, "certificate file is too large");
  auto key = cert ? base::ReadFileLimited(Key, 1 << 20, "key file is too large") : base::Result<std::string>();
  if (!cert || !key) return base::Fail("custom HTTPS certificate/key: " + (!cert ? cert : key).error().Message());
  auto pair = core::ParseCertificatePair(*cert, *key);
  if (!pair) return base::Fail("custom HTTPS certificate/key: " + pair.error().Message());
  const base::Time now = base::Now();
  if (now.Before(pair->notBefore) || now.After(pair->notAfter)) {
    return base::Fail("custom HTTPS certificate is not currently valid");
  }
  if (!cfg.remoteManagement.enabled) return {};
  std::unique_ptr<BIO, BIOFree> in(BIO_new_mem_buf(pair->certificate.data(), static_cast<int>(pair->certificate.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!leaf) return base::Fail("custom HTTPS certificate/key: unreadable certificate");
  const std::string& host = cfg.bindAddress;
  const bool covered = base::IPAddr::Parse(host) ? X509_check_ip_asc(leaf.get(), host.c_str(), 0) == 1
                                                 : X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) == 1;
  if (!covered) return base::Fail("x509: certificate is not valid for " + host);
  return {};
}

base::Result<std::string> Unit(const std::string& launcher, const std::string& data_dir) {
  if (UnsafePath(launcher) || UnsafePath(data_dir)) {
    return base::Fail("service paths must be absolute and contain no control characters");
  }
  return "# Managed by Vellastone Linux setup\n"
         "[Unit]\n"
         "Description=Vellastone headless dashboard and monitoring\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         UnitArg(launcher) + " --headless-supervisor --data " + UnitArg(data_dir) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "KillMode=control-group\n"
         "TimeoutStopSec=30\n"
         "UMask=0077\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

base::Status InstallService(const std::string& launcher, const std::string& data_dir, int output_fd) {
  if (core::UserConfigDir().empty()) return base::Fail("the account's configuration directory is unknown");
  auto text = Unit(launcher, data_dir);
  if (!text) return std::unexpected(text.error());
  const std::string path = UnitPath();
  auto existing = base::ReadFileLimited(path, 65536, "unit file is too large");
  if (existing && *existing != *text) {
    return base::Failf("{} already configures a different location; review and remove that registration before "
                       "installing another",
                       path);
  }
  if (!existing && existing.error().Sys() != ENOENT) return std::unexpected(existing.error());
  VS_TRY(PrivateWrite(path, *text));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
                                               std::vector<std::string>{"systemctl", "--user", "enable", "--now", kUnitName}}) {
    auto failure = [&](const std::string& cause) {
      return base::Failf("saved {}, but systemctl could not enable it: {}; use a normal SSH login with a systemd user "
                         "session, then run systemctl --user daemon-reload && systemctl --user enable --now {}",
                         path, cause, kUnitName);
    };
    const std::string exe = base::LookPath(args[0]);
    if (exe.empty()) return failure("exec: \"systemctl\": executable file not found in $PATH");
    base::SpawnOptions o{.path = exe, .args = args};
    o.out = {.mode = base::SpawnOptions::Stdio::kFd, .fd = output_fd};
    o.err = {.mode = base::SpawnOptions::Stdio::kFd, .fd = output_fd};
    auto child = base::Spawn(o);
    if (!child) return failure(child.error().Message());
    auto done = child->WaitFor(20s);
    if (!done) return failure(done.error().Message());
    if (!*done) {
      child->Kill(SIGKILL);
      (void)child->Wait();
      return failure("signal: killed");
    }
    if (!(*done)->Success()) return failure((*done)->Describe());
  }
  return {};
}

Startup InspectStartup() {
  Startup s;
  s.uid = static_cast<int64_t>(::getuid());
  auto session = base::RunCommand({"systemctl", "--user", "show-environment"}, 3s, 1 << 20);
  if (!session || !session->status.Success()) {
    s.detail = "no systemd user session";
    return s;
  }
  s.userSession = true;
  auto linger = base::RunCommand({"loginctl", "show-user", std::to_string(s.uid), "--property=Linger", "--value"}, 3s,
                                 4096);
  s.linger = linger && linger->status.Success() && base::TrimSpace(linger->out) == "yes";
  s.canEnable = base::Exists("/usr/bin/sudo") && base::Exists("/usr/bin/loginctl");
  return s;
}

base::Status EnableLinger(int input_fd, int output_fd) {
  if (::geteuid() == 0) return base::Fail("run setup as your regular Linux account");
  base::SpawnOptions o{.path = "/usr/bin/sudo",
                       .args = {"/usr/bin/sudo", "--", "/usr/bin/loginctl", "enable-linger", std::to_string(::getuid())}};
  o.in = {.mode = base::SpawnOptions::Stdio::kFd, .fd = input_fd};
  o.out = {.mode = base::SpawnOptions::Stdio::kFd, .fd = output_fd};
  o.err = {.mode = base::SpawnOptions::Stdio::kFd, .fd = output_fd};
  auto child = base::Spawn(o);
  base::Result<base::ExitStatus> done = child ? child->Wait() : std::unexpected(child.error());
  if (!done || !done->Success()) {
    return base::Fail("boot/after-logout permission was not enabled: " +
                      (done ? done->Describe() : done.error().Message()));
  }
  if (!InspectStartup().linger) return base::Fail("Linux has not confirmed boot/after-logout permission");
  return {};
}

}  // namespace headless
