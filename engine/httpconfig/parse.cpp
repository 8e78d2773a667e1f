// Parse: the YAML text to a Pack, then every rule in the order the messages are promised.
#include <algorithm>
#include <set>

#include "httpconfig/httpconfig.h"
#include "httpconfig/internal.h"
#include "regexp/regexp.h"
#include "sdk/http.h"
#include "sdk/text.h"
#include "yamlreader/yamlreader.h"

namespace httpconfig {
namespace {

using yamlreader::Kind;
using yamlreader::Node;

template <class T>
using Result = sdk::expected<T, std::string>;

// The pack needs five levels (pack, routes, route, match, headers); the reader's default depth
// leaves headroom.
constexpr yamlreader::Limits kYamlLimits = {kMaxPackBytes, yamlreader::Limits{}.max_depth, 20000};

// Aliases, anchors and tags other than the standard "!!" ones are refused anywhere in the tree.
bool UsesYamlReferences(const Node& n) {
  if (n.kind == Kind::kAlias || !n.anchor.empty() || (!n.tag.empty() && !n.tag.starts_with("!!"))) return true;
  return std::any_of(n.children.begin(), n.children.end(), UsesYamlReferences);
}

std::string Describe(const Node& n) {
  return n.kind == Kind::kSequence ? "a sequence" : n.kind == Kind::kMapping ? "a mapping" : "a scalar";
}

Result<void> ExpectKind(const Node& n, Kind kind, std::string_view what) {
  if (n.kind == kind || yamlreader::IsNull(n)) return {};
  return sdk::unexpected(yamlreader::ErrorAt(n, "cannot read " + Describe(n) + " as " + std::string(what)));
}

Result<std::vector<std::string>> StringList(const Node& n, std::string_view what) {
  if (auto ok = ExpectKind(n, Kind::kSequence, what); !ok) return sdk::unexpected(std::move(ok).error());
  std::vector<std::string> out;
  for (const Node& item : n.children) {
    auto s = yamlreader::AsString(item);
    if (!s) return sdk::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<StringMap> Strings(const Node& n, std::string_view what) {
  if (auto ok = ExpectKind(n, Kind::kMapping, what); !ok) return sdk::unexpected(std::move(ok).error());
  StringMap out;
  for (size_t i = 0; i < n.MappingSize(); ++i) {
    auto key = yamlreader::AsString(n.Key(i));
    if (!key) return sdk::unexpected(std::move(key).error());
    auto value = yamlreader::AsString(n.Value(i));
    if (!value) return sdk::unexpected(std::move(value).error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<int> Int(const Node& n) {
  auto v = yamlreader::AsInt(n);
  if (!v) return sdk::unexpected(std::move(v).error());
  if (*v < -2147483647 || *v > 2147483647) {
    return sdk::unexpected(yamlreader::ErrorAt(n, "integer \"" + n.value + "\" is out of range"));
  }
  return static_cast<int>(*v);
}

#define VS_DECODE(target, expr)                                       \
  do {                                                                \
    auto vs_decoded = (expr);                                         \
    if (!vs_decoded) return sdk::unexpected(std::move(vs_decoded).error()); \
    target = std::move(*vs_decoded);                                  \
  } while (0)

Result<void> DecodeMatch(const Node& n, Match& m) {
  if (auto ok = ExpectKind(n, Kind::kMapping, "a match"); !ok) return ok;
  if (auto ok = yamlreader::CheckKeys(n, {"methods", "paths", "pathRegex", "headers", "query", "bodyRegex", "inputRegex"},
                                      "a match");
      !ok) {
    return ok;
  }
  for (size_t i = 0; i < n.MappingSize(); ++i) {
    const std::string& key = n.Key(i).value;
    const Node& v = n.Value(i);
    if (key == "methods") VS_DECODE(m.methods, StringList(v, "a list of methods"));
    if (key == "paths") VS_DECODE(m.paths, StringList(v, "a list of paths"));
    if (key == "pathRegex") VS_DECODE(m.path_regex, yamlreader::AsString(v));
    if (key == "headers") VS_DECODE(m.headers, Strings(v, "a map of headers"));
    if (key == "query") VS_DECODE(m.query, Strings(v, "a map of query keys"));
    if (key == "bodyRegex") VS_DECODE(m.body_regex, yamlreader::AsString(v));
    if (key == "inputRegex") VS_DECODE(m.input_regex, yamlreader::AsString(v));
  }
  return {};
}

Result<void> DecodeResponse(const Node& n, Response& r) {
  if (auto ok = ExpectKind(n, Kind::kMapping, "a response"); !ok) return ok;
  if (auto ok = yamlreader::CheckKeys(n, {"status", "headers", "body", "builtin", "basicAuth"}, "a response"); !ok) return ok;
  for (size_t i = 0; i < n.MappingSize(); ++i) {
    const std::string& key = n.Key(i).value;
    const Node& v = n.Value(i);
    if (key == "status") VS_DECODE(r.status, Int(v));
    if (key == "headers") VS_DECODE(r.headers, Strings(v, "a map of headers"));
    if (key == "body") VS_DECODE(r.body, yamlreader::AsString(v));
    if (key == "builtin") VS_DECODE(r.builtin, yamlreader::AsString(v));
    if (key == "basicAuth") VS_DECODE(r.basic_auth, yamlreader::AsBool(v));
  }
  return {};
}

Result<void> DecodeRoute(const Node& n, Route& r) {
  if (auto ok = ExpectKind(n, Kind::kMapping, "a route"); !ok) return ok;
  if (auto ok = yamlreader::CheckKeys(n, {"id", "device", "source", "match", "response"}, "a route"); !ok) return ok;
  for (size_t i = 0; i < n.MappingSize(); ++i) {
    const std::string& key = n.Key(i).value;
    const Node& v = n.Value(i);
    if (key == "id") VS_DECODE(r.id, yamlreader::AsString(v));
    if (key == "device") VS_DECODE(r.device, yamlreader::AsString(v));
    if (key == "source") VS_DECODE(r.source, yamlreader::AsString(v));
    if (key == "match") {
      if (auto ok = DecodeMatch(v, r.match); !ok) return ok;
    }
    if (key == "response") {
      if (auto ok = DecodeResponse(v, r.response); !ok) return ok;
    }
  }
  return {};
}

Result<void> DecodeDetection(const Node& n, Detection& d) {
  if (auto ok = ExpectKind(n, Kind::kMapping, "a detection"); !ok) return ok;
  if (auto ok = yamlreader::CheckKeys(n, {"id", "match", "policy", "summary"}, "a detection"); !ok) return ok;
  for (size_t i = 0; i < n.MappingSize(); ++i) {
    const std::string& key = n.Key(i).value;
    const Node& v = n.Value(i);
    if (key == "id") VS_DECODE(d.id, yamlreader::AsString(v));
    if (key == "policy") VS_DECODE(d.policy, yamlreader::AsString(v));
    if (key == "summary") VS_DECODE(d.summary, yamlreader::AsString(v));
    if (key == "match") {
      if (auto ok = DecodeMatch(v, d.match); !ok) return ok;
    }
  }
  return {};
}

Result<void> DecodePack(const Node& n, Pack& p) {
  if (auto ok = ExpectKind(n, Kind::kMapping, "a rules pack"); !ok) return ok;
  if (auto ok = yamlreader::CheckKeys(n, {"version", "routes", "detections"}, "the rules pack"); !ok) return ok;
  for (size_t i = 0; i < n.MappingSize(); ++i) {
    const std::string& key = n.Key(i).value;
    const Node& v = n.Value(i);
    if (key == "version") VS_DECODE(p.version, Int(v));
    if (key == "routes") {
      if (auto ok = ExpectKind(v, Kind::kSequence, "a list of routes"); !ok) return ok;
      for (const Node& item : v.children) {
        if (auto ok = DecodeRoute(item, p.routes.emplace_back()); !ok) return ok;
      }
    }
    if (key == "detections") {
      if (auto ok = ExpectKind(v, Kind::kSequence, "a list of detections"); !ok) return ok;
      for (const Node& item : v.children) {
        if (auto ok = DecodeDetection(item, p.detections.emplace_back()); !ok) return ok;
      }
    }
  }
  return {};
}

#undef VS_DECODE

bool NoControl(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool ValidMethod(std::string_view m) {
  return !m.empty() && m.size() <= 16 && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

Result<void> Refuse(std::string message) { return sdk::unexpected(std::move(message)); }

std::string CheckRegex(const std::string& pattern, bool compile) {
  if (pattern.size() > kMaxRegexBytes) return "regex exceeds 512 bytes";
  if (!compile) return {};
  auto re = regexp::Regexp::Compile(pattern);
  if (!re) return "invalid RE2 expression: " + re.error();
  return {};
}

Result<void> CheckMatch(const Match& m, bool compile) {
  if (m.methods.size() > 8 || m.paths.size() > 16 || m.headers.size() > 8 || m.query.size() > 8) {
    return Refuse("too many match conditions");
  }
  for (const std::string& method : m.methods) {
    if (!ValidMethod(method)) return Refuse("invalid method");
  }
  for (const std::string& path : m.paths) {
    if (path.empty() || path.size() > 512 || path[0] != '/' || !NoControl(path) || path.find('?') != std::string::npos) {
      return Refuse("paths must be absolute paths without queries");
    }
  }
  for (const auto& [name, pattern] : m.headers) {
    if (!sdk::IsToken(name) || std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return Refuse("match header names must be lowercase");
    }
  }
  for (const auto& [key, pattern] : m.query) {
    if (key.empty() || key.size() > 64 || !NoControl(key)) return Refuse("invalid query key");
  }
  std::vector<const std::string*> patterns;
  for (const std::string* p : {&m.path_regex, &m.body_regex, &m.input_regex}) {
    if (!p->empty()) patterns.push_back(p);
  }
  for (const auto& [name, pattern] : m.headers) patterns.push_back(&pattern);
  for (const auto& [key, pattern] : m.query) patterns.push_back(&pattern);
  for (const std::string* p : patterns) {
    if (std::string err = CheckRegex(*p, compile); !err.empty()) return Refuse(std::move(err));
  }
  return {};
}

bool StatusAllowed(int s) {
  return s == 0 || (s >= 200 && s <= 203) || (s >= 205 && s <= 303) || (s >= 305 && s <= 599);
}

Result<void> CheckRoute(const Route& r, std::set<std::string>& ids, bool compile) {
  if (!ValidId(r.id) || ids.contains(r.id) || r.device.empty() || r.device.size() > 100 || !NoControl(r.device) ||
      r.source.size() > 300 || !NoControl(r.source)) {
    return Refuse("invalid or duplicate HTTP route " + sdk::Quote(r.id));
  }
  ids.insert(r.id);
  if (auto ok = CheckMatch(r.match, compile); !ok) return Refuse("route " + r.id + ": " + ok.error());
  const Response& resp = r.response;
  if (!StatusAllowed(resp.status) || resp.body.size() > 8192 || resp.headers.size() > 12) {
    return Refuse("route " + r.id + ": response exceeds limits or has unsupported status");
  }
  if (!resp.builtin.empty() && resp.builtin != "login" && resp.builtin != "onvif" && resp.builtin != "status" &&
      resp.builtin != "reolink") {
    return Refuse("unknown response builtin");
  }
  if (!resp.body.empty() && !resp.builtin.empty()) return Refuse("choose a body or a builtin response");
  std::set<std::string> names;
  for (const auto& [name, value] : resp.headers) {
    const std::string lower = sdk::ToLower(name);
    if (!sdk::IsToken(name) || value.size() > 512 || !NoControl(value) || names.contains(lower)) {
      return Refuse("invalid response header");
    }
    names.insert(lower);
    for (std::string_view refused :
         {"connection", "content-encoding", "content-length", "set-cookie", "trailer", "transfer-encoding", "upgrade"}) {
      if (lower == refused) return Refuse("response framing, cookies and encodings are host controlled");
    }
    if (lower == "location" &&
        (!value.starts_with('/') || value.starts_with("//") || value.find('\\') != std::string::npos)) {
      return Refuse("redirects must stay on this decoy");
    }
  }
  return {};
}

bool HasInputCondition(const Match& m) {
  return !m.paths.empty() || !m.path_regex.empty() || !m.headers.empty() || !m.query.empty() || !m.body_regex.empty() ||
         !m.input_regex.empty();
}

Result<void> CheckDetection(const Detection& d, std::set<std::string>& ids, bool compile) {
  if (!ValidId(d.id) || ids.contains(d.id) || d.summary.empty() || d.summary.size() > 180 || !NoControl(d.summary)) {
    return Refuse("invalid detection");
  }
  ids.insert(d.id);
  if (auto ok = CheckMatch(d.match, compile); !ok) return ok;
  if (!HasInputCondition(d.match)) return Refuse("detections need an input condition");
  if (PolicySeverity(d.policy).empty()) return Refuse("unknown detection policy");
  return {};
}

}  // namespace

sdk::expected<Pack, std::string> Parse(std::string_view text) { return ParsePack(text, true); }

sdk::expected<Pack, std::string> ParsePack(std::string_view text, bool compile_expressions) {
  if (text.empty() || text.size() > kMaxPackBytes) return sdk::unexpected(std::string("HTTP rules must be 1–24 KiB"));
  auto doc = yamlreader::Read(text, kYamlLimits);
  if (!doc) return sdk::unexpected(std::move(doc).error());
  if (UsesYamlReferences(doc->root)) {
    return sdk::unexpected(std::string("HTTP rules cannot contain YAML aliases, anchors or custom tags"));
  }
  Pack pack;
  if (auto ok = DecodePack(doc->root, pack); !ok) return sdk::unexpected(std::move(ok).error());
  if (doc->more) return sdk::unexpected(std::string("HTTP rules require one YAML document"));
  if (pack.version != 1 || pack.routes.empty() || pack.routes.size() > 64 || pack.detections.size() > 16) {
    return sdk::unexpected(std::string("HTTP rules require version 1, 1–64 routes and at most 16 detections"));
  }
  std::set<std::string> ids;
  for (const Route& r : pack.routes) {
    if (auto ok = CheckRoute(r, ids, compile_expressions); !ok) return sdk::unexpected(std::move(ok).error());
  }
  for (const Detection& d : pack.detections) {
    if (auto ok = CheckDetection(d, ids, compile_expressions); !ok) return sdk::unexpected(std::move(ok).error());
  }
  return pack;
}

}  // namespace httpconfig
