// HTTP/1.x request framing for the gateway's description and control server: one request at a
// time out of the session's buffer.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace upnp {

inline constexpr size_t kMaxHeaderBlock = 8192;
inline constexpr size_t kMaxHeaderLines = 64;

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::map<std::string, std::string> headers;  // names in lower case; a repeated header keeps the first
  std::string body;
  std::string Header(std::string_view name) const;
};

enum class Framing { kIncomplete, kRequest, kMalformed };

// Takes one request off the front of buffer into r. kIncomplete leaves the buffer alone while
// the header block or the body is still arriving; kMalformed means the session cannot go on.
Framing TakeRequest(std::string& buffer, Request& r);

}  // namespace upnp
