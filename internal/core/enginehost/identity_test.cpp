#include "core/enginehost/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/enginehost/certificate.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-identity-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<DecoyIdentities> Load() {
    auto ids = LoadDecoyIdentities(dir_);
    EXPECT_TRUE(ids) << ids.error().Message();
    return ids ? *ids : nullptr;
  }
  std::string CertDir() const { return dir_ + "/decoy-certificates"; }
  static std::string Base(const std::string& cache_key) { return base::HexEncode(base::Sha256(cache_key).substr(0, 16)); }

  // A pair made by the openssl tool with `args` after "req -x509 -nodes".
  void WritePair(const std::string& base_name, std::vector<std::string> args) {
    fs::create_directories(CertDir());
    std::vector<std::string> cmd = {"openssl", "req", "-x509", "-nodes", "-keyout", CertDir() + "/" + base_name + ".key",
                                    "-out", CertDir() + "/" + base_name + ".crt"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = base::RunCommand(cmd, std::chrono::seconds(30), 1 << 20);
    ASSERT_TRUE(r && r->status.Success()) << (r ? r->status.Describe() : r.error().Message());
  }

  std::string dir_;
};

Module WithPersona(const std::string& id, sdk::StringMap persona) {
  Module m;
  m.id = id;
  m.persona = std::move(persona);
  return m;
}

TEST_F(IdentityTest, TheSeedIsMadeOnceAndKept) {
  auto first = Load();
  ASSERT_TRUE(first);
  const std::string seed_path = dir_ + "/decoy-identity-seed";
  EXPECT_EQ(first->Seed().size(), 32u);
  EXPECT_EQ(base::Stat(seed_path)->st_mode & 0777, 0600u);
  auto second = Load();
  EXPECT_EQ(second->Seed(), first->Seed());
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "decoy-identity-seed");

  const auto identity = [&](const std::string& id) { return DecoyPersona(second.get(), WithPersona(id, {}))["identity"]; };
  EXPECT_EQ(identity("ssh").size(), 64u);
  EXPECT_EQ(identity("ssh"), identity("router"));
  EXPECT_EQ(identity("ssh"), identity("telnet"));
  EXPECT_NE(identity("ssh"), identity("camera"));
  EXPECT_EQ(identity("reolink"), identity("camera"));

  ASSERT_TRUE(base::WriteFileAtomic(seed_path, std::string(31, 'x')));
  EXPECT_EQ(LoadDecoyIdentities(dir_).error().Message(), "invalid decoy identity seed; restore from backup");
}

TEST_F(IdentityTest, PersonaRules) {
  const struct {
    const char* id;
    sdk::StringMap persona;
    sdk::StringMap want;
  } cases[] = {
      {"vnc", {{"authentication", "none"}}, {{"authentication", "none"}}},
      {"ftp", {{"authentication", "none"}}, {{"authentication", "observe"}}},
      {"ftp", {{"authentication", "configured"}, {"password", "x"}}, {{"authentication", "observe"}, {"password", "x"}}},
      {"redis", {}, {{"authentication", "observe"}}},
      {"mqtt", {{"username", "u"}, {"password", "p"}, {"hostname", "b"}}, {{"authentication", "observe"}, {"hostname", "b"}}},
  };
  for (const auto& c : cases) {
    const Module m = WithPersona(c.id, c.persona);
    EXPECT_EQ(DecoyPersona(nullptr, m), c.want) << c.id;
    EXPECT_EQ(m.persona, c.persona) << "the module is not changed";
  }
}

TEST_F(IdentityTest, CertificatesAreNamedAfterThePersona) {
  auto ids = Load();
  auto cert = DecoyCertificate(ids.get(), {}, WithPersona("router", {{"hostname", "OpenWrt"}}));
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->name, "openwrt.local");
  auto pair = ParseCertificatePair(cert->certificate, cert->key);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->commonName, "openwrt.local");
  EXPECT_TRUE(ReusableCertificate({"openwrt.local"}, {}, *pair, base::Now()));
  EXPECT_EQ(base::Stat(CertDir())->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(CertDir() + "/" + Base("module/router") + ".key")->st_mode & 0777, 0600u);
  // The same decoy gets the cached pair back.
  EXPECT_EQ(DecoyCertificate(ids.get(), {}, WithPersona("router", {{"hostname", "OpenWrt"}}))->certificate,
            cert->certificate);

  const std::string device = "device-" + DecoyPersona(ids.get(), WithPersona("nas", {}))["identity"].substr(0, 8) + ".local";
  for (const std::string bad : {std::string("my nas"), std::string("my_nas"), std::string("-nas"), std::string(64, 'a')}) {
    EXPECT_EQ(DecoyCertificate(ids.get(), {}, WithPersona("nas", {{"hostname", bad}}))->name, device) << bad;
  }
  EXPECT_EQ(DecoyCertificate(ids.get(), {}, WithPersona("nas", {{"serverName", "Box"}}))->name, "box.local");
  EXPECT_EQ(DecoyCertificate(nullptr, {}, WithPersona("nas", {})).error().Message(), "decoy identities are unavailable");
}

TEST_F(IdentityTest, SharedListenersShareOneCertificate) {
  auto ids = Load();
  std::vector<Module> routes;
  for (const char* id : {"nas", "camera", "router"}) {
    Module m = WithPersona(id, {{"hostname", std::string(id) + "-box"}});
    m.routing = engineipc::Routing{1, "web", "http", {std::string("/") + id}, {}, false};
    routes.push_back(m);
  }
  auto cert = DecoyCertificate(ids.get(), routes, routes[2]);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->name, "camera-box.local");
  EXPECT_TRUE(fs::exists(CertDir() + "/" + Base("shared/web") + ".crt"));
  routes[0].routing->fallback = true;
  routes[0].routing->paths.clear();
  EXPECT_EQ(DecoyCertificate(ids.get(), routes, routes[2])->name, "nas-box.local");
}

TEST_F(IdentityTest, StoredCertificatesAreKeptOrRenewed) {
  auto ids = Load();
  const std::string base_name = Base("module/router");
  const std::string path = CertDir() + "/" + base_name;
  const Module router = WithPersona("router", {{"hostname", "openwrt"}});
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-subj", "/CN=openwrt.local",
                                       "-addext", "subjectAltName=DNS:openwrt.local", "-addext", "keyUsage=digitalSignature"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = ec;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool kept;
  } cases[] = {
      {"20 days left", with({"-days", "20"}), true},
      {"13 days left", with({"-days", "13"}), false},
      {"RSA of 1024 bits",
       {"-newkey", "rsa:1024", "-days", "100", "-subj", "/CN=openwrt.local", "-addext", "subjectAltName=DNS:openwrt.local",
        "-addext", "keyUsage=digitalSignature"},
       false},
      {"another name",
       {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-days", "100", "-subj", "/CN=openwrt.local", "-addext",
        "subjectAltName=DNS:other.local", "-addext", "keyUsage=digitalSignature"},
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(CertDir());
    WritePair(base_name, c.args);
    const std::string stored = *base::ReadFileLimited(path + ".crt", 1 << 20, "big");
    auto fresh = LoadDecoyIdentities(dir_);
    auto cert = DecoyCertificate(fresh->get(), {}, router);
    ASSERT_TRUE(cert) << c.what << ": " << cert.error().Message();
    EXPECT_EQ(cert->certificate == stored, c.kept) << c.what;
    EXPECT_EQ(fs::exists(path + ".crt.previous"), !c.kept) << c.what;
    if (!c.kept) {
      EXPECT_EQ(*base::ReadFileLimited(path + ".crt.previous", 1 << 20, "big"), stored) << c.what;
      EXPECT_EQ(*base::ReadFileLimited(path + ".crt", 1 << 20, "big"), cert->certificate) << c.what;
    }
  }
}

TEST_F(IdentityTest, CertificatesWithAddresses) {
  auto pair = CertificateWithName(dir_, "dashboard", "", {"box.local"}, {"192.168.1.20", "::1"});
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->commonName, "Vellastone");
  EXPECT_TRUE(ReusableCertificate({"box.local"}, {"192.168.1.20", "::1"}, *pair, base::Now()));
  EXPECT_FALSE(ReusableCertificate({}, {"192.168.1.21"}, *pair, base::Now()));
  EXPECT_FALSE(ReusableCertificate({}, {}, *pair, base::Now().Add(std::chrono::hours(24 * 384))));
  // The stored pair is reused as long as it covers what is asked.
  EXPECT_EQ(CertificateWithName(dir_, "dashboard", "", {"box.local"}, {"::1"})->certificate, pair->certificate);
  EXPECT_NE(CertificateWithName(dir_, "dashboard", "", {"other.local"}, {})->certificate, pair->certificate);
  EXPECT_FALSE(CertificateWithName(dir_, "x", "", {}, {"not-an-address"}));
}

}  // namespace
}  // namespace core
