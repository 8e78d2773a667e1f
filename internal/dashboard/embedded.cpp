// The built web UI (library webui) as the dashboard's table of files.
#include "dashboard/assets.h"
#include "webui/files.h"

namespace dashboard {

const AssetTable& EmbeddedAssets() {
  static const AssetTable kTable = [] {
    std::vector<Asset> files;
    for (const webui::File& f : webui::Files()) files.push_back({f.path, f.data, ""});
    return AssetTable(files);
  }();
  return kTable;
}

}  // namespace dashboard
