#include "core/modules/bundled.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/file.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(BundledEngines, InstallVerifyAndRepair) {
  char tmpl[] = "/tmp/vs-bundled-XXXXXX";
  const std::string data = mkdtemp(tmpl);
  auto list = BundledEngineList();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_FALSE(list->empty()) << "the build carries engines";
  ASSERT_TRUE(InstallBundledEngines(data));
  for (const auto& [name, e] : *list) {
    const std::string path = data + "/bundled/" + name;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, e.size);
    EXPECT_EQ(base::Sha256Hex(*base::ReadFileLimited(path, 16 << 20, "x")), e.sha256);
  }
  struct stat dir {};
  ASSERT_EQ(stat((data + "/bundled").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  const auto& [name, entry] = *list->begin();
  const std::string path = data + "/bundled/" + name;
  // Installed and intact: left alone.
  const auto inode = fs::status(path);
  struct stat before {};
  stat(path.c_str(), &before);
  ASSERT_TRUE(InstallBundledEngines(data));
  struct stat after {};
  stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // One byte changed, or a link in its place: replaced by the carried engine.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(entry.size / 2);
    f.put('\x7f');
  }
  ASSERT_TRUE(InstallBundledEngines(data));
  EXPECT_EQ(base::Sha256Hex(*base::ReadFileLimited(path, 16 << 20, "x")), entry.sha256);
  fs::remove(path);
  fs::create_symlink("/etc/hostname", path);
  ASSERT_TRUE(InstallBundledEngines(data));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(std::distance(fs::directory_iterator(data + "/bundled"), fs::directory_iterator()),
            static_cast<long>(list->size())) << "no temporary file stays behind";

  auto bad = InstallBundledEngine(data + "/bundled", name, entry.size, std::string(64, 'z'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid bundled engine integrity record");
  auto mismatch = InstallBundledEngine(data + "/bundled", "other.wasm", entry.size, entry.sha256);
  ASSERT_FALSE(mismatch);
  fs::remove(path);
  auto wrong = InstallBundledEngine(data + "/bundled", name, entry.size, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "bundled engine failed integrity verification");
  fs::remove_all(data);
}

TEST(BundledEngines, EngineFieldsAndPaths) {
  Config cfg;
  Module http, ssh, custom, plain;
  http.id = "web";
  http.engine = "http";
  http.engineFile = "/x/old.wasm";
  ssh.id = "ssh";
  ssh.engine = "wasm";
  ssh.endpoints = {{"tcp", 22}, {"udp", 22}};
  custom.id = "custom";
  custom.engine = "wasm";
  plain.id = "redis";
  plain.engine = "wasm";
  cfg.modules = {http, ssh, custom, plain};
  NormalizeEngines(cfg);
  EXPECT_EQ(cfg.modules[0].engine, "wasm");
  EXPECT_EQ(cfg.modules[0].engineRef, "router");
  EXPECT_EQ(cfg.modules[0].engineFile, "");
  EXPECT_EQ(cfg.modules[1].engineRef, "ssh");
  EXPECT_EQ(cfg.modules[1].endpoints[0].transport, "ssh");
  EXPECT_EQ(cfg.modules[1].endpoints[1].transport, "udp");
  EXPECT_EQ(cfg.modules[2].engineRef, "");
  EXPECT_EQ(BundledEnginePath("/d", cfg.modules[3]), "/d/bundled/redis.wasm");
  EXPECT_EQ(BundledEnginePath("/d", cfg.modules[2]), "");
  EXPECT_EQ(BundledEnginePath("/d", cfg.modules[0]), "/d/bundled/router.wasm");
}

}  // namespace
}  // namespace core
