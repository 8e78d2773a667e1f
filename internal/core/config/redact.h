// Credential masking for every text that is stored, exported or sent.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace core {

// Texts longer than this are cut, and " [truncated]" appended.
inline constexpr size_t kRedactLimit = 32768;

// Cuts the text at kRedactLimit bytes, repairs invalid UTF-8, then masks credentials: header
// lines of authorization, cookies and API keys keep their name; password, token, secret and
// key assignments keep their name and quotes around "[redacted]"; credential XML elements keep
// their tags; user information in http, https, rtsp and rtsps addresses becomes "[redacted]@".
// Masking a masked text changes nothing.
std::string Redact(std::string_view text);

// The four secret patterns, in masking order: header lines (group 1 the header name),
// assignments (group 1 the name with its separator, group 2 the value), XML elements (group 1
// the opening tag, group 2 the closing tag) and URL user information (group 1 the scheme and
// "://"). They are compiled once and shared with the captured-secret search.
struct SecretPatterns {
  const re2::RE2& header;
  const re2::RE2& assignment;
  const re2::RE2& element;
  const re2::RE2& address;
};
const SecretPatterns& Patterns();

}  // namespace core
