// NTLMSSP messages ([MS-NLMP]) as the file server answers them: the challenge it issues, the
// authenticate message it reads, and NTLMv2 verification with the session key it yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace smb::ntlm {

inline constexpr uint32_t kNegotiate = 1;
inline constexpr uint32_t kChallenge = 2;
inline constexpr uint32_t kAuthenticate = 3;

inline constexpr uint32_t kFlagUnicode = 0x00000001;
inline constexpr uint32_t kFlagExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kFlagKeyExchange = 0x40000000;
// What the challenge offers: Unicode, target requested, signing, NTLM, always-sign, extended
// session security, target information and 128-bit keys.
inline constexpr uint32_t kChallengeFlags = 0x20888215;

// True when msg begins with the NTLMSSP signature; its type is then MessageType.
bool IsMessage(std::string_view msg);
uint32_t MessageType(std::string_view msg);
uint32_t NegotiateFlags(std::string_view negotiate);

// The 48-byte challenge message (no version field) with target name "WORKGROUP" and the target
// information of a workgroup member named computer.
std::string ChallengeMessage(std::string_view server_challenge, std::string_view computer, uint64_t filetime);

struct Authenticate {
  std::string user;
  std::string domain;
  std::string nt_response;
  std::string encrypted_session_key;
  uint32_t flags = 0;
};

// Reads an authenticate message; on failure the reason the evidence shows ("Invalid NTLM
// response", "Invalid NTLM domain", "Invalid NTLM username", "Invalid NTLM identity").
std::optional<std::string> ParseAuthenticate(std::string_view msg, Authenticate& out);

// An NTLMv2 response: 48-2048 bytes, the proof, then a blob of version 1.1 with its reserved
// zeros and a well-formed attribute list.
bool IsNTLMv2(std::string_view nt_response);

// NTOWFv2: HMAC-MD5 under the MD4 of the UTF-16 password over the upper-case user and domain.
std::string NTOWFv2(std::string_view password, std::string_view user, std::string_view domain);

// Checks the proof of an NTLMv2 response against the password and, where the client flagged
// them, unwraps the exchanged key and checks the message integrity code over the three messages.
// Returns the exported session key, or nullopt when any of it fails.
std::optional<std::string> Verify(const Authenticate& auth, std::string_view password, std::string_view challenge,
                                  std::string_view negotiate_msg, std::string_view challenge_msg,
                                  std::string_view authenticate_msg);

}  // namespace smb::ntlm
