#include "mongodb/scram.h"

#include "sdk/text.h"
#include "sdk/encoding.h"
#include "sdk/pbkdf2.h"
#include "sdk/sha256.h"
#include "sdk/system.h"

namespace mongodb {
namespace {

constexpr size_t kMaxPayload = 2048;

// The value of attribute key ("n", "r", ...) in a comma-separated SCRAM message, or false.
bool Attribute(std::string_view msg, char key, std::string& out) {
  for (size_t pos = 0; pos <= msg.size();) {
    size_t end = msg.find(',', pos);
    if (end == std::string_view::npos) end = msg.size();
    const std::string_view part = msg.substr(pos, end - pos);
    if (part.size() >= 2 && part[0] == key && part[1] == '=') {
      out.assign(part.substr(2));
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// A SCRAM user name with its escapes undone; false on a stray "=".
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (in.substr(i, 3) == "=2C") {
      out += ',';
      i += 2;
    } else if (in.substr(i, 3) == "=3D") {
      out += '=';
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string AuthMessage(const Scram& s, std::string_view without_proof) {
  return s.ClientBare + "," + s.ServerFirst + "," + std::string(without_proof);
}

std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

}  // namespace

std::string ScramStart(std::string_view payload, Scram& s) {
  if (payload.size() > kMaxPayload) return "Invalid client first message";
  if (!payload.starts_with("n,,")) return "Unsupported channel binding";
  const std::string_view bare = payload.substr(3);
  std::string raw_user, nonce;
  if (!bare.starts_with("n=") || !Attribute(bare, 'n', raw_user) || !Attribute(bare, 'r', nonce) || nonce.empty()) {
    return "Invalid client first message";
  }
  if (!Unescape(raw_user, s.User) || s.User.empty()) return "Invalid client identity";
  s.ClientBare = std::string(bare);
  s.Nonce = nonce + sdk::Base64Encode(sdk::RandomBytes(18));
  s.Salt = sdk::RandomBytes(28);
  s.ServerFirst = "r=" + s.Nonce + ",s=" + sdk::Base64Encode(s.Salt) + ",i=" + std::to_string(kScramIterations);
  s.Stage = 1;
  return "";
}

bool ReadClientFinal(std::string_view payload, const Scram& s, ClientFinal& out) {
  if (payload.size() > kMaxPayload) return false;
  const size_t p = payload.rfind(",p=");
  if (p == std::string_view::npos) return false;
  out.without_proof = std::string(payload.substr(0, p));
  std::string binding, nonce;
  if (!Attribute(out.without_proof, 'c', binding) || binding != "biws" || !Attribute(out.without_proof, 'r', nonce) ||
      nonce != s.Nonce) {
    return false;
  }
  return sdk::Base64Decode(payload.substr(p + 3), out.proof) && out.proof.size() == sdk::SHA256::kSize;
}

void ScramPrepare(Scram& s, std::string_view password) {
  sdk::PBKDF2Progress p = sdk::PBKDF2SHA256Start(password, s.Salt);
  sdk::PBKDF2SHA256Continue(password, p, kScramIterations / 2);
  s.Derivation = p.u + p.t;
  s.Iterations = p.done;
}

std::string ScramVerify(const Scram& s, const ClientFinal& f, std::string_view password) {
  sdk::PBKDF2Progress p;
  if (s.Derivation.size() == 2 * sdk::SHA256::kSize && s.Iterations > 0 && s.Iterations <= kScramIterations) {
    p = {s.Derivation.substr(0, sdk::SHA256::kSize), s.Derivation.substr(sdk::SHA256::kSize), static_cast<uint32_t>(s.Iterations)};
  } else {
    p = sdk::PBKDF2SHA256Start(password, s.Salt);
  }
  sdk::PBKDF2SHA256Continue(password, p, kScramIterations);
  const std::string& salted = p.t;
  const std::string client_key = sdk::HMACSHA256(salted, "Client Key");
  const std::string message = AuthMessage(s, f.without_proof);
  const std::string signature = sdk::HMACSHA256(sdk::SHA256Sum(client_key), message);
  // The proof is the client key masked by the signature: unmask it and compare the stored keys.
  if (!sdk::ConstantTimeEqual(sdk::SHA256Sum(Xor(f.proof, signature)), sdk::SHA256Sum(client_key))) return "";
  return sdk::HMACSHA256(sdk::HMACSHA256(salted, "Server Key"), message);
}

}  // namespace mongodb
