#include "device/helpers.h"

#include <charconv>

#include "sdk/encoding.h"
#include "sdk/system.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kMaxBasicBytes = 2048;

}  // namespace

bool CredentialsPass(const sdk::Input& in, std::string_view user, std::string_view password) {
  if (in.persona.Get("authentication") != "configured") return true;
  // Both comparisons run, so the time does not tell which one failed.
  const bool user_ok = sdk::ConstantTimeEqual(user, in.persona.Get("username"));
  const bool password_ok = sdk::ConstantTimeEqual(password, in.persona.Get("password"));
  return user_ok && password_ok;
}

bool BasicCredentials(std::string_view authorization, std::string& user, std::string& password) {
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !sdk::EqualFoldASCII(authorization.substr(0, space), "Basic")) return false;
  const std::string_view encoded = authorization.substr(space + 1);
  std::string text;
  if (encoded.size() > kMaxBasicBytes || !sdk::Base64Decode(encoded, text)) return false;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return true;
}

bool AcceptsBasic(const sdk::Input& in, std::string_view authorization) {
  std::string user, password;
  return BasicCredentials(authorization, user, password) && CredentialsPass(in, user, password);
}

std::string SessionToken() { return sdk::HexEncode(sdk::RandomBytes(16)); }

std::string ListenerHost(const sdk::Input& in) {
  const std::string& address = in.localAddress;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return "127.0.0.1";
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host.empty() ? "127.0.0.1" : host;
}

std::string URLHost(const sdk::Input& in) {
  std::string host = ListenerHost(in);
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string PersonaValue(const sdk::Input& in, std::string_view key, std::string_view fallback) {
  const std::string_view v = in.persona.Get(key);
  return std::string(v.empty() || v.size() > 128 ? fallback : v);
}

bool IsObjectName(std::string_view name) {
  return !name.empty() && name.size() <= 100 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

uint64_t LeadingNumber(std::string_view text) {
  uint64_t n = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) return 0;
  return n;
}

}  // namespace decoys
