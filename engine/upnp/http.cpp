#include "upnp/http.h"

#include <charconv>

#include "sdk/text.h"
#include "upnp/text.h"

namespace upnp {

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

Framing TakeRequest(std::string& buffer, Request& r) {
  size_t end = buffer.find("\r\n\r\n");
  size_t sep = 4;
  if (const size_t lf = buffer.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
    end = lf;
    sep = 2;
  }
  if (end == std::string::npos) return buffer.size() > kMaxHeaderBlock ? Framing::kMalformed : Framing::kIncomplete;
  if (end + sep > kMaxHeaderBlock) return Framing::kMalformed;
  const std::string_view block = std::string_view(buffer).substr(0, end);
  r = Request{};
  size_t pos = 0, lines = 0;
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (++lines > kMaxHeaderLines + 1) return Framing::kMalformed;
    if (lines == 1) {
      const size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string_view::npos || a == b || a == 0) return Framing::kMalformed;
      r.method = std::string(line.substr(0, a));
      r.target = std::string(line.substr(a + 1, b - a - 1));
      r.version = std::string(line.substr(b + 1));
      if (r.target.empty() || r.target.find(' ') != std::string::npos ||
          (r.version != "HTTP/1.0" && r.version != "HTTP/1.1")) {
        return Framing::kMalformed;
      }
      for (char c : r.method) {
        if (c < 'A' || c > 'Z') return Framing::kMalformed;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Framing::kMalformed;
    const std::string name = sdk::ToLower(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return Framing::kMalformed;
    r.headers.emplace(name, std::string(Trim(line.substr(colon + 1))));
  }
  if (r.headers.count("transfer-encoding")) return Framing::kMalformed;
  size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const std::string& v = it->second;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return Framing::kMalformed;
  }
  const size_t head = end + sep;
  if (buffer.size() - head < length) return Framing::kIncomplete;
  r.body = buffer.substr(head, length);
  buffer.erase(0, head + length);
  return Framing::kRequest;
}

}  // namespace upnp
