#include "core/enginehost/identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/digest.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/config/catalog.h"
#include "core/enginehost/certificate.h"
#include "sdk/sha256.h"

namespace core {
namespace {

constexpr size_t kSeedSize = 32;
constexpr size_t kCachedCertificates = 128;
constexpr auto kCertificateMargin = std::chrono::hours(24 * 14);
constexpr const char* kBadSeed = "invalid decoy identity seed; restore from backup";

// Writes a fresh seed under a temporary name and links it into place, so that of two processes
// starting at once the first seed made wins; the seed in place is returned either way.
base::Result<std::string> MakeSeed(const std::string& data_dir, const std::string& path) {
  std::string tmp = base::JoinPath(data_dir, ".decoy-identity-XXXXXX");
  base::Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::Sys("create decoy identity seed", errno));
  struct Unlink {
    const std::string& path;
    ~Unlink() { unlink(path.c_str()); }
  } unlink_tmp{tmp};
  const std::vector<uint8_t> seed = base::RandomBytes(kSeedSize);
  const std::string bytes(seed.begin(), seed.end());
  if (fchmod(fd.get(), 0600) != 0) return base::Fail(base::Error::Sys("create decoy identity seed", errno));
  VS_TRY(base::WriteAll(fd.get(), bytes));
  if (fsync(fd.get()) != 0) return base::Fail(base::Error::Sys("sync decoy identity seed", errno));
  fd.reset();
  int rc;
  while ((rc = link(tmp.c_str(), path.c_str())) != 0 && errno == EINTR) {
  }
  if (rc == 0) return bytes;
  if (errno != EEXIST) return base::Fail(base::Error::Sys("link decoy identity seed", errno));
  return base::ReadFileLimited(path, kSeedSize, kBadSeed);
}

// The module's id or engine reference names a built-in engine with the trait.
bool HasTrait(const Module& m, bool EngineTraits::*trait) { return AnyEngineHas(trait, {m.id, m.engineRef}); }

// 1 to 63 of a-z, 0-9 and "-", neither first nor last a hyphen.
bool ValidHostLabel(std::string_view h) {
  if (h.empty() || h.size() > 63 || h.front() == '-' || h.back() == '-') return false;
  return std::ranges::all_of(h, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The module whose certificate a listener shows: on a shared listener the fallback route, else
// the route with the smallest id.
const Module& CertificateModule(const std::vector<Module>& routes, const Module& m) {
  if (routes.empty()) return m;
  for (const Module& r : routes) {
    if (r.routing && r.routing->fallback) return r;
  }
  return *std::ranges::min_element(routes, {}, &Module::id);
}

}  // namespace

base::Result<std::shared_ptr<DecoyIdentities>> LoadDecoyIdentities(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, "decoy-identity-seed");
  auto seed = base::ReadFileLimited(path, kSeedSize, kBadSeed);
  if (!seed && seed.error().NotFound()) seed = MakeSeed(data_dir, path);
  if (!seed) return std::unexpected(seed.error());
  if (seed->size() != kSeedSize) return base::Fail(kBadSeed);
  auto ids = std::make_shared<DecoyIdentities>();
  ids->dataDir_ = data_dir;
  ids->seed_ = std::move(*seed);
  return ids;
}

std::string IdentityClass(const std::string& id) {
  const EngineTraits* traits = BuiltinEngineTraits(id);
  return traits && !traits->identityClass.empty() ? traits->identityClass : id;
}

void ApplyPersonaRules(sdk::StringMap& persona, const Module& m) {
  if (!(persona.Get("authentication") == "none" && HasTrait(m, &EngineTraits::authenticationNone))) {
    persona["authentication"] = "observe";
  }
  if (HasTrait(m, &EngineTraits::withoutCredentials)) {
    persona.erase("username");
    persona.erase("password");
  }
}

sdk::StringMap DecoyPersona(const DecoyIdentities* identities, const Module& m) {
  sdk::StringMap persona = m.persona;
  ApplyPersonaRules(persona, m);
  if (identities) persona["identity"] = base::HexEncode(sdk::HMACSHA256(identities->Seed(), IdentityClass(m.id)));
  return persona;
}

sdk::StringMap EngineFiles(const Module& m) {
  sdk::StringMap files = m.files;
  if (!m.httpRules.empty() && !files.contains("http-routes.yaml")) files["http-routes.yaml"] = m.httpRules;
  return files;
}

base::Result<DecoyTLSIdentity> DecoyCertificate(DecoyIdentities* identities, const std::vector<Module>& routes,
                                                const Module& m) {
  if (!identities) return base::Fail("decoy identities are unavailable");
  const Module& cm = CertificateModule(routes, m);
  const std::string key = cm.routing ? "shared/" + cm.routing->group : "module/" + cm.id;
  const sdk::StringMap persona = DecoyPersona(identities, cm);
  std::string host = base::ToLower(persona.Get("hostname").empty() ? persona.Get("serverName") : persona.Get("hostname"));
  if (!ValidHostLabel(host)) host = "device-" + std::string(persona.Get("identity").substr(0, 8));
  const std::string name = host + ".local";

  std::lock_guard lock(identities->mu_);
  const base::Time now = base::Now();
  if (auto it = identities->certificates_.find(key);
      it != identities->certificates_.end() && it->second.name == name && it->second.expires.Sub(now) > kCertificateMargin) {
    return it->second;
  }
  const std::string dir = base::JoinPath(identities->dataDir_, "decoy-certificates");
  VS_TRY(base::MkdirAll(dir, 0700));
  auto pair = CertificateWithName(dir, base::HexEncode(base::Sha256(key).substr(0, 16)), name, {name}, {});
  if (!pair) return std::unexpected(pair.error());
  if (pair->certificate.find("-----BEGIN ") == std::string::npos) return base::Fail("invalid decoy certificate");
  DecoyTLSIdentity id{pair->certificate, pair->key, name, pair->notAfter};
  if (identities->certificates_.size() >= kCachedCertificates) identities->certificates_.clear();
  identities->certificates_[key] = id;
  return id;
}

}  // namespace core
