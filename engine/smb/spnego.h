// SPNEGO (RFC 4178) in DER: the server's three tokens and what the engine reads from a client's,
// around the NTLMSSP mechanism, the only one offered.
#pragma once

#include <string>
#include <string_view>

namespace smb::spnego {

// The negotiate reply's NegTokenInit inside its GSS-API wrapper: mechTypes with NTLMSSP alone.
std::string InitToken();
// NegTokenResp: accept-incomplete, supportedMech NTLMSSP and the challenge as responseToken.
std::string ChallengeToken(std::string_view ntlm_challenge);
// NegTokenResp: accept-completed and nothing else.
std::string AcceptToken();

// What a client's token carries: its mechanism token and the DER of its mechTypes list (only in
// a NegTokenInit).
struct ClientToken {
  std::string_view mech_token;
  std::string_view mech_types;
};
// Reads a NegTokenInit (wrapped or bare) or a NegTokenResp; false for anything else.
bool ParseClient(std::string_view token, ClientToken& out);

}  // namespace smb::spnego
