#include "core/updater/package.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <set>

#include "base/build.h"
#include "base/digest.h"
#include "base/strings.h"
#include "core/config/validate.h"
#include "core/config/yaml.h"
#include "core/modules/bundled.h"

namespace core {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string ZipText(const char* text) {
  std::string s = text != nullptr ? text : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return "zip: " + s;
}

// The whole entry, read through a bound of one byte above the entry limit.
base::Result<std::string> ReadEntry(zip_t* za, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) return base::Fail(ZipText(zip_strerror(za)));
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return base::Fail("invalid compressed entry");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxPackageEntryBytes) return base::Fail("invalid compressed entry");
  }
  return out;
}

bool IsSymlink(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

}  // namespace

base::Result<ModulePackage> ReadPackage(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = ZipText(zip_error_strerror(&error));
    zip_error_fini(&error);
    return base::Fail(std::move(text));
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!za) {
    std::string text = ZipText(zip_error_strerror(&error));
    zip_error_fini(&error);
    zip_source_free(source);
    return base::Fail(std::move(text));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return base::Fail(ZipText(zip_strerror(za.get())));
  if (count > kMaxPackageEntries) return base::Fail("package has too many files");

  std::set<std::string> seen;
  std::string manifest_text, engine;
  bool has_engine = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0) return base::Fail(ZipText(zip_strerror(za.get())));
    const std::string name = st.name != nullptr ? st.name : "";
    if (!seen.insert(name).second || IsSymlink(za.get(), index)) return base::Fail("invalid package entry");
    if (name != "manifest.yaml" && name != "engine.wasm") {
      return base::Fail("unexpected package file " + base::Quote(name));
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kMaxPackageEntryBytes)) {
      return base::Fail("package entry too large");
    }
    auto content = ReadEntry(za.get(), index);
    if (!content) return std::unexpected(content.error());
    if (name == "manifest.yaml") {
      manifest_text = std::move(*content);
    } else {
      engine = std::move(*content);
      has_engine = true;
    }
  }

  ModulePackage pkg;
  Manifest& m = pkg.manifest;
  if (base::TrimSpace(manifest_text).empty()) return base::Fail("yaml: the package manifest is empty");
  VS_TRY(yaml::Decode(manifest_text, m, /*strict=*/true));
  if (m.schemaVersion != 1 || m.abi != 1 || !ServiceCompatible(m.minService, base::kVersion)) {
    return base::Fail("module requires a different service or engine interface");
  }
  if (m.eventPolicy > kAlertPolicyVersion) {
    return base::Failf("module requires alert policy {}; update Vellastone before installing it", m.eventPolicy);
  }
  if (!RegexpVersion(m.module.version)) return base::Fail("invalid module version");
  if (!m.module.engineFile.empty()) return base::Fail("module packages cannot select filesystem paths");
  if (!m.module.secretCapture.empty() && m.module.secretCapture != "inherit") {
    return base::Fail("module packages cannot override the user's secret capture policy");
  }
  Config alone = DefaultConfig();
  alone.modules = {m.module};
  NormalizeEngines(alone);
  VS_TRY(ValidateConfig(alone));
  m.module = alone.modules.front();

  if (has_engine) {
    if (m.module.engine != "wasm" || m.engineSha256 != base::Sha256Hex(engine)) {
      return base::Fail("engine digest mismatch");
    }
    pkg.hasEngine = true;
    pkg.engine = std::move(engine);
    return pkg;
  }
  if (!m.engineSha256.empty() || !IsBuiltinEngine(m.module.engineRef)) {
    return base::Fail("module requires an engine artifact or a bundled engine reference");
  }
  return pkg;
}

}  // namespace core
