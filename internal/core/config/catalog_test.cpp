#include "core/config/catalog.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "core/config/bundled.h"
#include "core/config/validate.h"

namespace core {
namespace {

TEST(Catalog, EveryRecordDeclaresItsEnginesTraits) {
  // Decoded strictly, the carried catalog holds module keys and known traits only.
  std::vector<CatalogRecord> strict;
  ASSERT_TRUE(yaml::Decode(*BundledFile("modules.yaml"), strict, /*strict=*/true));
  ASSERT_EQ(strict.size(), CatalogRecords().size());

  const std::map<std::string, EngineTraits> want = {
      {"ssh", {.remoteLogin = true, .identityClass = "gateway"}},
      {"telnet", {.remoteLogin = true, .identityClass = "gateway"}},
      {"adb", {.remoteLogin = true, .waitsForClient = true}},
      {"router", {.identityClass = "gateway", .defaultHTTPRules = true, .waitsForClient = true}},
      {"upnp", {.identityClass = "gateway", .waitsForClient = true, .discoveryGroup = "239.255.255.250"}},
      {"camera", {.identityClass = "camera", .defaultHTTPRules = true, .waitsForClient = true}},
      {"onvif",
       {.identityClass = "camera", .defaultHTTPRules = true, .waitsForClient = true,
        .discoveryGroup = "239.255.255.250"}},
      {"rtsp", {.identityClass = "camera", .waitsForClient = true}},
      {"reolink", {.identityClass = "camera", .waitsForClient = true}},
      {"vnc", {.identityClass = "mac", .authenticationNone = true}},
      {"apple-remote-desktop", {.identityClass = "mac"}},
      {"afp", {.identityClass = "mac", .waitsForClient = true}},
      {"mqtt", {.withoutCredentials = true, .waitsForClient = true}},
      {"redis", {.waitsForClient = true}},
      {"mongodb", {.waitsForClient = true}},
      {"smb", {.waitsForClient = true}},
      {"dvr", {.waitsForClient = true}},
      {"nas", {.waitsForClient = true}},
      {"docker-api", {.waitsForClient = true}},
      {"elasticsearch", {.waitsForClient = true}},
      {"hadoop-yarn", {.waitsForClient = true}},
      {"jenkins", {.waitsForClient = true}},
      {"spark", {.waitsForClient = true}},
      {"gitea", {.waitsForClient = true}},
  };
  for (size_t i = 0; i < strict.size(); ++i) {
    const std::string& id = strict[i].module.id;
    const auto it = want.find(id);
    EXPECT_TRUE(strict[i].traits == (it == want.end() ? EngineTraits{} : it->second)) << id;
    EXPECT_EQ(BuiltinEngineTraits(id), &CatalogRecords()[i].traits) << id;
    EXPECT_TRUE(IsBuiltinEngine(strict[i].module.engineRef)) << id;
  }
  EXPECT_EQ(BuiltinEngineTraits(""), nullptr);
  EXPECT_EQ(BuiltinEngineTraits("wasm"), nullptr);
  EXPECT_FALSE(IsBuiltinEngine("keydb"));
}

TEST(Catalog, TraitsNeverReachAConfiguration) {
  const Config cfg = DefaultConfig();
  const std::string json = base::json::Encode(cfg);
  const std::string yaml = ConfigYAML(cfg);
  for (const char* key : {"traits", "remoteLogin", "identityClass", "defaultHTTPRules", "authenticationNone",
                          "withoutCredentials", "waitsForClient", "discoveryGroup"}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key;
    EXPECT_EQ(yaml.find(key), std::string::npos) << key;
  }
  // A stored module record has no such key.
  std::string with_traits = yaml;
  with_traits.replace(with_traits.find("\n    persona:"), 0, "\n    traits:\n      remoteLogin: true");
  Config decoded;
  const auto st = DecodeConfigYAML(with_traits, decoded);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(R"(unknown field "modules[0].traits")"), std::string::npos) << st.error().Message();
}

TEST(Catalog, RemoteLoginByEngineNameTransportAndPort) {
  const struct {
    const char* name;
    Module decoy;
    bool remote;
  } cases[] = {
      {"adb id", {.id = "adb", .engine = "wasm"}, true},
      {"ssh engine reference", {.id = "box", .engineRef = "ssh", .engine = "wasm"}, true},
      {"earlier telnet kind", {.id = "box", .engine = "telnet", .endpoints = {{"tcp", 2323}}}, true},
      {"ssh transport anywhere", {.id = "box", .engine = "wasm", .endpoints = {{"ssh", 2222}}}, true},
      {"tls 22", {.id = "box", .engine = "wasm", .endpoints = {{"tls", 22}}}, true},
      {"tcp 23", {.id = "box", .engine = "wasm", .endpoints = {{"tcp", 80}, {"tcp", 23}}}, true},
      {"tls 5555", {.id = "box", .engine = "wasm", .endpoints = {{"tls", 5555}}}, true},
      {"udp on those ports", {.id = "box", .engine = "wasm", .endpoints = {{"udp", 22}, {"udp", 23}, {"udp", 5555}}}, false},
      {"another tcp port", {.id = "box", .engine = "wasm", .endpoints = {{"tcp", 2222}}}, false},
      {"built-in engine without the trait", {.id = "vnc", .engineRef = "vnc", .engine = "wasm"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteLogin(c.decoy), c.remote) << c.name;
}

TEST(Catalog, WaitsForClientByTheEngineThatRuns) {
  const struct {
    const char* name;
    Module decoy;
    bool waits;
  } cases[] = {
      {"built-in that waits", {.id = "redis", .engineRef = "redis"}, true},
      {"another id on that engine", {.id = "cache", .engineRef = "redis"}, true},
      {"no engine reference: the id", {.id = "mqtt"}, true},
      {"built-in that greets", {.id = "ftp", .engineRef = "ftp"}, false},
      {"a waiting engine's id on a greeting engine", {.id = "redis", .engineRef = "smtp"}, false},
      {"an engine of its own", {.id = "box", .engineRef = "keydb"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(WaitsForClient(c.decoy), c.waits) << c.name;
}

}  // namespace
}  // namespace core
