#include "smb/ntlm.h"

#include "sdk/text.h"
#include "sdk/encoding.h"
#include "sdk/legacyhash.h"
#include "sdk/rc4.h"
#include "sdk/sha256.h"
#include "smb/wire.h"

namespace smb::ntlm {
namespace {

constexpr std::string_view kSignature("NTLMSSP\0", 8);
constexpr size_t kBlobStart = 16;
// Blob header: version 1.1, six reserved zeros, timestamp, client challenge, four reserved bytes.
constexpr size_t kBlobHeader = 28;
constexpr uint16_t kAvEOL = 0, kAvNbComputer = 1, kAvNbDomain = 2, kAvDnsComputer = 3, kAvDnsDomain = 4,
                   kAvTimestamp = 7, kAvFlags = 6;
constexpr uint32_t kAvFlagMIC = 0x2;
constexpr size_t kMICOffset = 72;

void AvPair(std::string& out, uint16_t id, std::string_view value) {
  Put16(out, id);
  Put16(out, static_cast<uint16_t>(value.size()));
  out.append(value);
}

// A field descriptor (length, maximum length, offset) of an NTLM message, checked to lie inside.
bool Field(std::string_view msg, size_t at, std::string_view& out) {
  const uint16_t len = U16(msg, at);
  const uint32_t off = U32(msg, at + 4);
  if (!Has(msg, off, len)) return false;
  out = msg.substr(off, len);
  return true;
}

// Walks the attribute list of an NTLMv2 blob; false when it runs past the end before its
// terminator. flags gets the MsvAvFlags value when there is one.
bool AttributeList(std::string_view list, uint32_t& flags) {
  size_t pos = 0;
  for (;;) {
    if (!Has(list, pos, 4)) return false;
    const uint16_t id = U16(list, pos), len = U16(list, pos + 2);
    if (!Has(list, pos + 4, len)) return false;
    if (id == kAvEOL) return len == 0;
    if (id == kAvFlags && len == 4) flags = U32(list, pos + 4);
    pos += 4 + len;
  }
}

}  // namespace

bool IsMessage(std::string_view msg) { return msg.size() >= 12 && msg.substr(0, 8) == kSignature; }

uint32_t MessageType(std::string_view msg) { return U32(msg, 8); }

uint32_t NegotiateFlags(std::string_view negotiate) { return Has(negotiate, 12, 4) ? U32(negotiate, 12) : 0; }

std::string ChallengeMessage(std::string_view server_challenge, std::string_view computer, uint64_t filetime) {
  const std::string target = ToUTF16("WORKGROUP");
  std::string stamp;
  Put64(stamp, filetime);
  std::string info;
  AvPair(info, kAvNbDomain, target);
  AvPair(info, kAvNbComputer, ToUTF16(sdk::ToUpper(computer)));
  AvPair(info, kAvDnsDomain, ToUTF16("local"));
  AvPair(info, kAvDnsComputer, ToUTF16(sdk::ToLower(computer) + ".local"));
  AvPair(info, kAvTimestamp, stamp);
  AvPair(info, kAvEOL, "");

  constexpr uint32_t kHeader = 48;
  std::string out(kSignature);
  Put32(out, kChallenge);
  Put16(out, static_cast<uint16_t>(target.size()));
  Put16(out, static_cast<uint16_t>(target.size()));
  Put32(out, kHeader);
  Put32(out, kChallengeFlags);
  out.append(server_challenge);
  Put64(out, 0);
  Put16(out, static_cast<uint16_t>(info.size()));
  Put16(out, static_cast<uint16_t>(info.size()));
  Put32(out, kHeader + static_cast<uint32_t>(target.size()));
  out += target;
  out += info;
  return out;
}

std::optional<std::string> ParseAuthenticate(std::string_view msg, Authenticate& out) {
  std::string_view nt, domain, user, key;
  if (!Field(msg, 20, nt)) return "Invalid NTLM response";
  if (!Field(msg, 28, domain)) return "Invalid NTLM domain";
  if (!Field(msg, 36, user)) return "Invalid NTLM username";
  Authenticate a;
  if (!FromUTF16(user, a.user)) return "Invalid NTLM identity";
  if (!FromUTF16(domain, a.domain)) return "Invalid NTLM domain";
  if (Field(msg, 52, key)) a.encrypted_session_key = std::string(key);
  a.nt_response = std::string(nt);
  a.flags = U32(msg, 60);
  out = std::move(a);
  return std::nullopt;
}

bool IsNTLMv2(std::string_view nt) {
  if (nt.size() < 48 || nt.size() > 2048) return false;
  if (nt.substr(kBlobStart, 8) != std::string_view("\x01\x01\0\0\0\0\0\0", 8)) return false;
  uint32_t flags = 0;
  return AttributeList(nt.substr(kBlobStart + kBlobHeader), flags);
}

std::string NTOWFv2(std::string_view password, std::string_view user, std::string_view domain) {
  return sdk::HMACMD5(sdk::MD4Sum(ToUTF16(password)), ToUTF16(sdk::ToUpper(user) + std::string(domain)));
}

std::optional<std::string> Verify(const Authenticate& auth, std::string_view password, std::string_view challenge,
                                  std::string_view negotiate_msg, std::string_view challenge_msg,
                                  std::string_view authenticate_msg) {
  const std::string owf = NTOWFv2(password, auth.user, auth.domain);
  const std::string_view nt = auth.nt_response;
  const std::string_view blob = nt.substr(kBlobStart);
  const std::string proof = sdk::HMACMD5(owf, std::string(challenge) + std::string(blob));
  if (!sdk::ConstantTimeEqual(proof, nt.substr(0, kBlobStart))) return std::nullopt;

  // NTLMv2's key exchange key is its session base key.
  std::string key = sdk::HMACMD5(owf, proof);
  if (auth.flags & kFlagKeyExchange) {
    if (auth.encrypted_session_key.size() != 16) return std::nullopt;
    key = sdk::RC4(key).Apply(auth.encrypted_session_key);
  }
  uint32_t av_flags = 0;
  AttributeList(blob.substr(kBlobHeader), av_flags);
  if (av_flags & kAvFlagMIC) {
    if (!Has(authenticate_msg, kMICOffset, 16)) return std::nullopt;
    std::string zeroed(authenticate_msg);
    zeroed.replace(kMICOffset, 16, 16, '\0');
    const std::string mic = sdk::HMACMD5(key, std::string(negotiate_msg) + std::string(challenge_msg) + zeroed);
    if (!sdk::ConstantTimeEqual(mic, authenticate_msg.substr(kMICOffset, 16))) return std::nullopt;
  }
  return key;
}

}  // namespace smb::ntlm
