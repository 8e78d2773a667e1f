#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"
#include "httpclient/httpclient.h"

namespace httpclient {

std::string BaseURL(const char* variable, std::string_view fallback) {
  const char* v = std::getenv(variable);
  std::string url = v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string CloudAPI() { return BaseURL("VELLASTONE_CLOUD_API", "https://cloud.vellastone.app"); }

std::optional<URL> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  URL out;
  out.scheme = base::ToLower(std::string_view(u.scheme().data(), u.scheme().size()));
  out.userinfo = u.has_userinfo();
  out.host = u.host_address();
  if (u.has_port()) out.port = std::string(u.port());
  out.path = std::string(u.encoded_path());
  out.query = u.has_query();
  out.fragment = u.has_fragment();
  return out;
}

std::optional<std::string> ResolveURL(std::string_view base, std::string_view reference) {
  auto b = boost::urls::parse_uri(boost::core::string_view(base.data(), base.size()));
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(reference.data(), reference.size()));
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  return std::string(out.buffer());
}

std::string PathEscape(std::string_view segment) {
  static constexpr std::string_view kKept = "-._~$&+,:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace httpclient
