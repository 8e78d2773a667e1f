// Decoy identities: a random seed made once per installation, from which every decoy's persona
// gets an identity value (one per device class, so that decoys of one class agree and
// installations differ), the persona rules that decide how decoys treat credentials, and the
// decoys' self-signed TLS certificates under their persona host names.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/config/config.h"
#include "sdk/wire.h"

namespace core {

struct DecoyTLSIdentity {
  std::string certificate;  // PEM
  std::string key;          // PEM, PKCS#8
  std::string name;         // the host name, ending in ".local"
  base::Time expires;
};

// Owned by the service; shared with the engine host.
class DecoyIdentities {
 public:
  const std::string& Seed() const { return seed_; }

 private:
  friend base::Result<std::shared_ptr<DecoyIdentities>> LoadDecoyIdentities(const std::string& data_dir);
  friend base::Result<DecoyTLSIdentity> DecoyCertificate(DecoyIdentities*, const std::vector<Module>&, const Module&);
  std::string dataDir_;
  std::string seed_;  // 32 bytes, read-only after loading
  std::mutex mu_;     // certificates_, and the making of decoy certificates
  std::map<std::string, DecoyTLSIdentity> certificates_;
};

// Reads `decoy-identity-seed` in the data directory, making it (32 random bytes, mode 0600) when
// missing; the first seed made wins when two processes race. A seed of any other length:
// "invalid decoy identity seed; restore from backup".
base::Result<std::shared_ptr<DecoyIdentities>> LoadDecoyIdentities(const std::string& data_dir);

// The label whose HMAC is a decoy's identity value: the identity class of the built-in engine of
// that id ("mac", "gateway", "camera"), else the id itself.
std::string IdentityClass(const std::string& module_id);

// The credential rules of every persona an engine gets, from the traits of the engine that the
// module's id or engineRef names: `authentication` is "observe" unless it is "none" on an
// authenticationNone engine (vnc); `username` and `password` are removed for a
// withoutCredentials engine (mqtt).
void ApplyPersonaRules(sdk::StringMap& persona, const Module& m);

// The persona the engine receives: the module's persona under applyPersonaRules, with
// `identity`, the hexadecimal HMAC-SHA-256 of the module's identity class under the seed, when
// there are identities.
sdk::StringMap DecoyPersona(const DecoyIdentities* identities, const Module& m);

// The decoy's files as its engine gets them: with its HTTP rules as "http-routes.yaml" unless
// the files hold that name already.
sdk::StringMap EngineFiles(const Module& m);

// The TLS identity of a decoy, or of the route decoys of a shared listener (the fallback route,
// else the one with the smallest id): made and kept under `decoy-certificates`, renewed when
// fewer than 14 days remain or the host name changed. "decoy identities are unavailable" without
// identities.
base::Result<DecoyTLSIdentity> DecoyCertificate(DecoyIdentities* identities, const std::vector<Module>& routes,
                                                const Module& m);

}  // namespace core
