// SCRAM-SHA-256 (RFC 5802, RFC 7677) on the server side: the client-first and client-final
// messages, and the proof check against a password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/wire.h"

namespace mongodb {

inline constexpr uint32_t kScramIterations = 4096;

// A conversation in progress, kept in the session state.
struct Scram {
  std::string User;
  std::string ClientBare;   // client-first message without the channel-binding header
  std::string ServerFirst;
  std::string Nonce;        // client and server nonce combined
  sdk::Bytes Salt;
  int64_t Stage = 0;
  // The salted password derived so far (the last HMAC and the running XOR) and the iterations
  // done: the derivation is spread over the two calls of the conversation.
  sdk::Bytes Derivation;
  int64_t Iterations = 0;
  template <class V>
  void Fields(V& v) {
    v("User", User);
    v("ClientBare", ClientBare);
    v("ServerFirst", ServerFirst);
    v("Nonce", Nonce);
    v("Salt", Salt);
    v("Stage", Stage);
    v("Derivation", Derivation, sdk::kOmitEmpty);
    v("Iterations", Iterations, sdk::kOmitEmpty);
  }
};

// Reads a client-first message and answers with the server-first message, drawing the server's
// nonce and salt. "" on success, else the error message of the reply.
std::string ScramStart(std::string_view payload, Scram& s);

struct ClientFinal {
  std::string without_proof;  // "c=...,r=..." as the client wrote it
  std::string proof;          // 32 bytes
};

// Reads a client-final message of the conversation; false when it does not carry c=biws, the
// combined nonce and a 32-byte proof.
bool ReadClientFinal(std::string_view payload, const Scram& s, ClientFinal& out);

// Runs the first half of the salted password's iterations for password, so that neither call of
// the conversation carries all 4096 of them (they are the costliest work an engine call does).
void ScramPrepare(Scram& s, std::string_view password);

// The server signature when the proof is right for password, else "".
std::string ScramVerify(const Scram& s, const ClientFinal& f, std::string_view password);

}  // namespace mongodb
