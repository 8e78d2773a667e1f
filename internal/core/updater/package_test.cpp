#include "core/updater/package.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/digest.h"
#include "core/config/yaml.h"
#include "core/updater/testrepo.h"

namespace core {
namespace {

const std::string kEngine = std::string("\0asm\1\0\0\0", 8) + "engine body";

// A newer release of the built-in SSH profile on the built-in engine.
Module SshRelease() {
  for (Module m : DefaultConfig().modules) {
    if (m.id == "ssh") {
      m.version = "1.0.6";
      return m;
    }
  }
  return {};
}

std::string Read(std::string_view bytes, std::string* error = nullptr) {
  auto pkg = ReadPackage(bytes);
  if (error) *error = pkg ? "" : pkg.error().Message();
  return pkg ? "ok" : pkg.error().Message();
}

TEST(ReadPackage, WithEngine) {
  auto pkg = ReadPackage(PackageBytes(TestManifest(LabModule()), kEngine));
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_TRUE(pkg->hasEngine);
  EXPECT_EQ(pkg->engine, kEngine);
  EXPECT_EQ(pkg->manifest.engineSha256, base::Sha256Hex(kEngine));
  EXPECT_EQ(pkg->manifest.module.id, "lab-echo");
  EXPECT_EQ(pkg->manifest.module.persona.at("banner"), "lab-echo 1.0.0\n");
}

TEST(ReadPackage, BuiltinEngineAndNormalisedFields) {
  Module m = SshRelease();
  m.engine = "ssh";  // a legacy engine kind
  m.engineRef.clear();
  m.endpoints = {{.transport = "tcp", .port = 22}};
  auto pkg = ReadPackage(PackageBytes(TestManifest(m), std::nullopt));
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_FALSE(pkg->hasEngine);
  EXPECT_EQ(pkg->manifest.module.engine, "wasm");
  EXPECT_EQ(pkg->manifest.module.engineRef, "ssh");
  EXPECT_EQ(pkg->manifest.module.endpoints.at(0).transport, "ssh");

  Manifest with_digest = TestManifest(SshRelease());
  with_digest.engineSha256 = base::Sha256Hex(kEngine);
  EXPECT_EQ(Read(PackageBytes(with_digest, std::nullopt, true)),
            "module requires an engine artifact or a bundled engine reference");
  EXPECT_EQ(Read(PackageBytes(TestManifest(LabModule()), std::nullopt)),
            "module requires an engine artifact or a bundled engine reference");
}

TEST(ReadPackage, ArchiveShape) {
  const std::string manifest = yaml::Encode(TestManifest(LabModule()));
  std::vector<ZipEntry> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back({.name = "README" + std::to_string(i), .data = "x"});
  std::string corrupt = ZipArchive({{.name = "manifest.yaml", .data = manifest, .deflate = false}});
  corrupt[30 + 13 + 5] ^= 0x20;  // a byte of the stored manifest, after its CRC was taken

  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"third entry", ZipArchive({{.name = "manifest.yaml", .data = manifest}, {.name = "README", .data = "hi"}}),
       "unexpected package file \"README\""},
      {"directory entry", ZipArchive({{.name = "engine/", .data = ""}}), "unexpected package file \"engine/\""},
      {"two engines",
       ZipArchive({{.name = "manifest.yaml", .data = manifest},
                   {.name = "engine.wasm", .data = kEngine},
                   {.name = "engine.wasm", .data = kEngine}}),
       "invalid package entry"},
      {"symbolic link", ZipArchive({{.name = "manifest.yaml", .data = "/etc/passwd", .unixMode = 0120777}}),
       "invalid package entry"},
      {"17 entries", ZipArchive(seventeen), "package has too many files"},
      {"claims 17 MiB", ZipArchive({{.name = "engine.wasm", .data = "x", .declaredSize = 17u << 20}}),
       "package entry too large"},
      {"unpacks past 16 MiB",
       ZipArchive({{.name = "engine.wasm", .data = std::string((16 << 20) + 1, '\0'), .declaredSize = 1024}}),
       "invalid compressed entry"},
      {"damaged entry", corrupt, "invalid compressed entry"},
      {"no manifest", ZipArchive({{.name = "engine.wasm", .data = kEngine}}), "yaml: the package manifest is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.bytes), c.want) << c.name;
  EXPECT_TRUE(Read("not a zip file").starts_with("zip: ")) << Read("not a zip file");
}

TEST(ReadPackage, ManifestRules) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string want;  // "ok" when accepted
  } cases[] = {
      {"schema version 2", [](Manifest& m) { m.schemaVersion = 2; },
       "module requires a different service or engine interface"},
      {"interface 2", [](Manifest& m) { m.abi = 2; }, "module requires a different service or engine interface"},
      {"newer minor service", [](Manifest& m) { m.minService = "0.2.0"; },
       "module requires a different service or engine interface"},
      {"other major service", [](Manifest& m) { m.minService = "1.0.0"; },
       "module requires a different service or engine interface"},
      {"this service", [](Manifest& m) { m.minService = "0.1.45"; }, "ok"},
      {"older service", [](Manifest& m) { m.minService = "0.0.9"; }, "ok"},
      {"later patch", [](Manifest& m) { m.minService = "0.1.46"; },
       "module requires a different service or engine interface"},
      {"alert policy 1", [](Manifest& m) { m.eventPolicy = 1; }, "ok"},
      {"alert policy 2", [](Manifest& m) { m.eventPolicy = 2; },
       "module requires alert policy 2; update Vellastone before installing it"},
      {"two-part version", [](Manifest& m) { m.module.version = "1.0"; }, "invalid module version"},
      {"pre-release version", [](Manifest& m) { m.module.version = "1.0.0-beta"; }, "invalid module version"},
      {"engine path", [](Manifest& m) { m.module.engineFile = "/usr/lib/x.wasm"; },
       "module packages cannot select filesystem paths"},
      {"secret capture inherit", [](Manifest& m) { m.module.secretCapture = "inherit"; }, "ok"},
      {"secret capture retain", [](Manifest& m) { m.module.secretCapture = "retain"; },
       "module packages cannot override the user's secret capture policy"},
      {"upper-case digest", [](Manifest& m) { m.engineSha256 = base::ToUpper(base::Sha256Hex(kEngine)); },
       "engine digest mismatch"},
      {"other digest", [](Manifest& m) { m.engineSha256 = base::Sha256Hex("other"); }, "engine digest mismatch"},
      {"invalid profile", [](Manifest& m) { m.module.endpoints = {{.transport = "tcp", .port = 70000}}; }, ""},
  };
  for (const Case& c : cases) {
    Manifest m = TestManifest(LabModule());
    m.engineSha256 = base::Sha256Hex(kEngine);
    c.change(m);
    const std::string got = Read(PackageBytes(m, kEngine, true));
    if (c.want.empty()) {
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ReadPackage, StrictManifest) {
  const std::string manifest = yaml::Encode(TestManifest(SshRelease()));
  auto with = [](const std::string& text) {
    return Read(ZipArchive({{.name = "manifest.yaml", .data = text}}));
  };
  EXPECT_EQ(with(manifest), "ok");
  EXPECT_NE(with(manifest + "signedBy: someone\n").find("unknown field \"signedBy\""), std::string::npos);
  EXPECT_NE(with(manifest + "abi: 1\n").find("given twice"), std::string::npos);
  std::string status = manifest;
  status.replace(status.find("module:\n"), 8, "module:\n  status: running\n");
  EXPECT_NE(with(status).find("unknown field \"module.status\""), std::string::npos) << with(status);
}

}  // namespace
}  // namespace core
