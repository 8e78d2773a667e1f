#include "dashboard/assets.h"

#include "base/digest.h"
#include "base/strings.h"

namespace dashboard {

std::string_view ContentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  const std::string lower = base::ToLower(name);
  for (const auto& [ext, type] : kTypes) {
    if (lower.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

AssetTable::AssetTable(const std::vector<Asset>& files) {
  for (const Asset& a : files) {
    File f;
    f.data = a.data;
    f.contentType = std::string(a.contentType.empty() ? ContentTypeOf(a.path) : a.contentType);
    f.etag = "\"" + base::Sha256Hex(a.data).substr(0, 32) + "\"";
    if (a.path == "index.html") {
      f.cacheControl = "no-store";
    } else if (a.path.starts_with("assets/")) {
      f.cacheControl = "public, max-age=31536000, immutable";
    } else {
      f.cacheControl = "no-cache";
    }
    files_.emplace(std::string(a.path), std::move(f));
  }
}

void AssetTable::Serve(const httpserver::Request& req, httpserver::Response& res) const {
  std::string_view name = req.path;
  if (name.starts_with('/')) name.remove_prefix(1);
  auto it = files_.find(name);
  if (it == files_.end()) it = files_.find("index.html");
  if (it == files_.end()) {
    res.SetStatus(404);
    return;
  }
  const File& f = it->second;
  res.SetHeader("Content-Type", f.contentType);
  res.SetHeader("Cache-Control", f.cacheControl);
  res.SetHeader("ETag", f.etag);
  for (std::string_view tag : base::Split(req.Header("If-None-Match"), ',')) {
    tag = base::TrimSpace(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == f.etag || tag == "*") {
      res.SetStatus(304);
      return;
    }
  }
  res.SetStatus(200);
  res.Write(f.data);
}

}  // namespace dashboard
