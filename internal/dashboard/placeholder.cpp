// The web UI until the built one is embedded: one page that tells the user the dashboard runs.
#include "dashboard/assets.h"

namespace dashboard {
namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="theme-color" content="#202c40">
<meta name="description" content="Vellastone keeps watch with local decoys, device discovery, and clear activity evidence.">
<link rel="icon" href="/vellastone.svg">
<title>Vellastone</title>
<style>
body { margin: 0; font: 16px/1.5 system-ui, sans-serif; background: #202c40; color: #f4f1e8; }
main { max-width: 36rem; margin: 15vh auto; padding: 0 1.5rem; }
h1 { font-size: 1.6rem; margin: 0 0 .5rem; }
</style>
</head>
<body>
<main>
<h1>Vellastone</h1>
<p>The dashboard is running. Its user interface is not part of this build.</p>
</main>
</body>
</html>
)";

constexpr std::string_view kIcon = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128"><rect width="128" height="128" rx="28" fill="#202c40"/><path d="M64 22 100 38v26c0 22-15 37-36 44-21-7-36-22-36-44V38z" fill="#f2c230"/></svg>
)";

}  // namespace

const AssetTable& EmbeddedAssets() {
  static const AssetTable kTable({
      {"index.html", kIndex, ""},
      {"vellastone.svg", kIcon, ""},
  });
  return kTable;
}

}  // namespace dashboard
