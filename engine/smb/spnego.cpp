#include "smb/spnego.h"

#include <cstdint>

#include "sdk/encoding.h"

namespace smb::spnego {
namespace {

using sdk::EncodeTLV;

constexpr std::string_view kSPNEGO = "\x2b\x06\x01\x05\x05\x02";                   // 1.3.6.1.5.5.2
constexpr std::string_view kNTLMSSP = "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";  // 1.3.6.1.4.1.311.2.2.10

// One DER element at in[pos]; lengths of up to four bytes, definite form only.
bool Next(std::string_view in, size_t& pos, uint8_t& tag, std::string_view& value) {
  if (pos + 2 > in.size()) return false;
  tag = static_cast<uint8_t>(in[pos]);
  size_t len = static_cast<uint8_t>(in[pos + 1]);
  size_t at = pos + 2;
  if (len & 0x80) {
    const size_t bytes = len & 0x7F;
    if (bytes == 0 || bytes > 4 || at + bytes > in.size()) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = len << 8 | static_cast<uint8_t>(in[at + i]);
    at += bytes;
  }
  if (len > in.size() - at) return false;
  value = in.substr(at, len);
  pos = at + len;
  return true;
}

// The single element that makes up all of in.
bool Only(std::string_view in, uint8_t want, std::string_view& value) {
  size_t pos = 0;
  uint8_t tag;
  return Next(in, pos, tag, value) && tag == want && pos == in.size();
}

}  // namespace

std::string InitToken() {
  const std::string mech_types = EncodeTLV(0xa0, EncodeTLV(0x30, EncodeTLV(0x06, kNTLMSSP)));
  return EncodeTLV(0x60, EncodeTLV(0x06, kSPNEGO) + EncodeTLV(0xa0, EncodeTLV(0x30, mech_types)));
}

std::string ChallengeToken(std::string_view ntlm_challenge) {
  return EncodeTLV(0xa1, EncodeTLV(0x30, EncodeTLV(0xa0, EncodeTLV(0x0a, "\x01")) +
                                         EncodeTLV(0xa1, EncodeTLV(0x06, kNTLMSSP)) +
                                         EncodeTLV(0xa2, EncodeTLV(0x04, ntlm_challenge))));
}

std::string AcceptToken() {
  return EncodeTLV(0xa1, EncodeTLV(0x30, EncodeTLV(0xa0, EncodeTLV(0x0a, std::string_view("\x00", 1)))));
}

bool ParseClient(std::string_view token, ClientToken& out) {
  std::string_view body;
  bool init = false;
  if (Only(token, 0x60, body)) {
    size_t pos = 0;
    uint8_t tag;
    std::string_view oid;
    if (!Next(body, pos, tag, oid) || tag != 0x06 || oid != kSPNEGO) return false;
    token = body.substr(pos);
  }
  std::string_view choice;
  if (Only(token, 0xa0, choice)) {
    init = true;
  } else if (!Only(token, 0xa1, choice)) {
    return false;
  }
  std::string_view seq;
  if (!Only(choice, 0x30, seq)) return false;
  ClientToken got;
  size_t pos = 0;
  while (pos < seq.size()) {
    uint8_t tag;
    std::string_view field;
    if (!Next(seq, pos, tag, field)) return false;
    std::string_view inner;
    if (init && tag == 0xa0) {
      if (!Only(field, 0x30, inner)) return false;
      // The SEQUENCE inside the context tag is what a mechListMIC covers.
      got.mech_types = field;
    } else if (tag == 0xa2) {
      if (!Only(field, 0x04, inner)) return false;
      got.mech_token = inner;
    }
  }
  out = got;
  return true;
}

}  // namespace smb::spnego
