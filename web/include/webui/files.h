// The built web UI (the Vite build of web/), embedded at build time: every file of its dist
// directory with its path relative to the UI's root ("index.html", "assets/index-3f2a91c4.js").
#pragma once

#include <span>
#include <string_view>

namespace webui {

struct File {
  std::string_view path;
  std::string_view data;
};

// The files in path order; the table lives as long as the program.
std::span<const File> Files();

}  // namespace webui
