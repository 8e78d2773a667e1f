// Captured secrets: finding credentials in event texts and naming each by a keyed fingerprint,
// so that the same credential is recognised across events without being kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The per-installation fingerprint key.
using SecretKey = std::array<uint8_t, 32>;

// A secret found in a text; the value may be empty.
struct capturedSecret {
  std::string kind;  // "password", "token", "API key", "cookie", "authorization",
                     // "challenge response", "username" or "secret"
  std::string value;
  bool operator==(const capturedSecret&) const = default;
};

inline constexpr size_t kMaxSecrets = 64;
inline constexpr size_t kSecretSearchBytes = 32768;

// The secrets in the first 32,768 bytes of text, in pattern order and then text order, at most
// 64. Values written "[redacted]" or "[REDACTED]" are never captured.
std::vector<capturedSecret> CapturedSecrets(std::string_view text);

// The kind word for a matched name or tag.
std::string SecretKind(std::string_view name);

// "hmac256:" and the HMAC-SHA-256 under key of a fixed domain label and the value, in hexadecimal.
std::string SecretFingerprint(const SecretKey& key, std::string_view value);

// The stored form of the key: standard Base64 with padding.
std::string EncodeSecretKey(std::span<const uint8_t> key);
// The key from its stored form; nullopt unless it is valid Base64 of exactly 32 bytes.
std::optional<SecretKey> DecodeSecretKey(std::string_view text);

}  // namespace core
