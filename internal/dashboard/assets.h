// The web UI files the dashboard serves for every path outside /api/: a table of file names
// (relative, "index.html", "assets/main-3f2a91c4.js") to their bytes and content type. The built
// UI's script and stylesheet carry a content hash in their names under assets/, so those are
// cached for a year; index.html is never stored, so that a new build is picked up at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/httpserver.h"

namespace dashboard {

struct Asset {
  std::string_view path;  // relative to the UI's root, without a leading "/"
  std::string_view data;
  std::string_view contentType;  // empty: taken from the file name's extension
};

class AssetTable {
 public:
  explicit AssetTable(const std::vector<Asset>& files);

  // Serves a GET or HEAD: the file the path names, else index.html; conditional requests by
  // entity tag.
  void Serve(const httpserver::Request& req, httpserver::Response& res) const;

 private:
  struct File {
    std::string_view data;
    std::string contentType;
    std::string etag;
    std::string cacheControl;
  };
  std::map<std::string, File, std::less<>> files_;
};

// The UI built into the program.
const AssetTable& EmbeddedAssets();

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string_view ContentTypeOf(std::string_view name);

}  // namespace dashboard
