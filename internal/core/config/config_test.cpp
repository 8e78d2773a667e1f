#include "core/config/config.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "core/config/validate.h"
#include "httpconfig/httpconfig.h"

namespace core {
namespace {

TEST(DefaultConfig, CarriesTheCatalogInOrder) {
  const Config cfg = DefaultConfig();
  const char* ids[] = {"ssh",         "telnet",  "adb",       "router",  "camera",  "rtsp",        "onvif",
                       "reolink",     "mqtt",    "redis",     "generic-tcp", "vnc", "snmp",        "ntp",
                       "docker-api",  "elasticsearch", "hadoop-yarn", "jenkins", "spark", "gitea", "nas",
                       "dvr",         "mongodb", "smb",       "ftp",     "smtp",    "upnp",        "apple-remote-desktop",
                       "afp"};
  ASSERT_EQ(cfg.modules.size(), std::size(ids));
  for (size_t i = 0; i < cfg.modules.size(); ++i) {
    const Module& m = cfg.modules[i];
    EXPECT_EQ(m.id, ids[i]);
    EXPECT_EQ(m.engineRef, m.id);
    EXPECT_EQ(m.engine, "wasm");
    EXPECT_EQ(m.publisher, "Vellastone");
    EXPECT_TRUE(m.enabled && !m.excluded && !m.pinned) << m.id;
    EXPECT_FALSE(m.name.empty() || m.description.empty() || m.endpoints.empty()) << m.id;
    const bool web = m.id == "router" || m.id == "camera" || m.id == "onvif";
    EXPECT_EQ(m.httpRules, web ? std::string(httpconfig::DefaultPackText()) : "") << m.id;
    EXPECT_TRUE(m.files.empty() && m.commands.empty() && m.secretCapture.empty() && m.engineFile.empty()) << m.id;
  }
  EXPECT_EQ(cfg.modules[11].limits.outputKiB, 1024);
  EXPECT_EQ(cfg.modules[8].persona.Get("statusValue"), R"({"online":true,"temperature":21.5})");
  EXPECT_TRUE(cfg.modules[24].passiveData);
  EXPECT_EQ(cfg.modules[17].routing->paths.size(), 8u);
  EXPECT_TRUE(ValidateConfig(cfg));
}

TEST(DefaultConfig, JSONRoundTripKeepsTheBytes) {
  const std::string text = base::json::Encode(DefaultConfig());
  Config decoded;
  ASSERT_TRUE(base::json::Decode(text, decoded));
  EXPECT_EQ(base::json::Encode(decoded), text);
  EXPECT_EQ(decoded, DefaultConfig());
  // Written always, left out when empty, and null for an empty persona.
  EXPECT_NE(text.find(R"("remoteManagement":{"port":47843,"enabled":false,"allowedSources":[]})"), std::string::npos);
  EXPECT_EQ(text.find("\"sharing\""), std::string::npos);
  EXPECT_EQ(text.find("allowUnfamiliarNetworks"), std::string::npos);
  EXPECT_NE(text.find(R"("limits":{},"engine":"wasm")"), std::string::npos);
  EXPECT_NE(text.find(R"("status":"","detail":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("publisher":"Vellastone","persona":null})"), std::string::npos);
}

TEST(DefaultConfig, YAMLRoundTripKeepsEverythingButTheJSONOnlyFields) {
  Config cfg = DefaultConfig();
  cfg.sharing = SharingPreferences{.enabled = true, .profile = "custom", .fields = {.summary = true}};
  cfg.discovery = DefaultDiscovery();
  cfg.notifications.push_back({.id = "tg", .kind = "telegram", .name = "Chat", .enabled = true, .token = "t", .chatId = "42"});
  const std::string json = base::json::Encode(cfg);

  cfg.modules[0].status = "running";
  cfg.modules[0].detail = "Listening";
  cfg.modules[0].autoDisabledReason = "port in use";
  const std::string yaml = ConfigYAML(cfg);
  EXPECT_EQ(yaml.find("\n    status:"), std::string::npos);
  EXPECT_EQ(yaml.find("\n    detail:"), std::string::npos);
  EXPECT_EQ(yaml.find("autoDisabledReason"), std::string::npos);
  EXPECT_EQ(yaml.find("limits: {}"), std::string::npos);
  EXPECT_NE(yaml.find("outputKiB: 1024"), std::string::npos);
  EXPECT_NE(yaml.find("chatid: \"42\""), std::string::npos);
  EXPECT_NE(yaml.find("password: \"\""), std::string::npos);
  EXPECT_EQ(yaml.find("userKey"), std::string::npos);

  Config decoded;
  ASSERT_TRUE(DecodeConfigYAML(yaml, decoded));
  EXPECT_EQ(base::json::Encode(decoded), json);
  EXPECT_EQ(ConfigYAML(decoded), yaml);
}

TEST(Config, BadInputIsRefusedWithAMessage) {
  const std::string good = base::json::Encode(DefaultConfig());
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {replace(R"("revision":1,)", R"("revision":1,"colour":"blue",)"), R"(json: unknown field "colour")"},
      {replace(R"("enabled":true,"excluded")", R"("enabled":true,"shiny":1,"excluded")"), R"(json: unknown field "modules[0].shiny")"},
      {replace(R"("retentionDays":30)", R"("retentionDays":"30")"),
       R"(json: cannot decode string into "retentionDays" of type integer)"},
      {replace(R"("bindAddress":"127.0.0.1")", R"("bindAddress":127)"),
       R"(json: cannot decode number 127 into "bindAddress" of type string)"},
      {replace(R"("retentionDays":30)", R"("retentionDays":99999999999999999999)"),
       R"(json: cannot decode number 1e+20 into "retentionDays" of type integer)"},
      {good.substr(0, good.size() / 2), nullptr},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto st = base::json::Decode(c.text, cfg);
    ASSERT_FALSE(st) << c.text.substr(0, 80);
    if (c.want) {
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }

  Config cfg;
  ASSERT_TRUE(base::json::Decode(replace(R"("retentionDays":30)", R"("retentionDays":400)"), cfg));
  EXPECT_EQ(ValidateConfig(cfg).error().Message(), "retention must be 1–365 days and storage 16–16384 MiB");

  const std::string yaml = ConfigYAML(DefaultConfig());
  const auto yamlReplace = [&](std::string_view from, std::string_view to) {
    std::string s = yaml;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  EXPECT_EQ(DecodeConfigYAML(yamlReplace("revision: 1\n", "revision: 1\ncolour: blue\n"), cfg).error().Message(),
            R"(yaml: line 4: unknown field "colour")");
  EXPECT_EQ(DecodeConfigYAML(yamlReplace("retentionDays: 30", "retentionDays: thirty"), cfg).error().Message().substr(0, 9),
            "yaml: lin");
  EXPECT_FALSE(DecodeConfigYAML("modules: [", cfg));
  EXPECT_FALSE(DecodeConfigYAML("modules: {id: x}", cfg));
}

// The build step that embeds the catalog's engines lists and compresses only catalog engines.
TEST(BundleStep, ListsTheCatalogsEngines) {
  const char* source = std::getenv("VS_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string dir = ::testing::TempDir() + "/bundle-" + base::NewID();
  ASSERT_TRUE(base::MkdirAll(dir + "/engines", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/engines/ssh.wasm", std::string("\0asm\1\0\0\0", 8)));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/engines/test-engine.wasm", "not in the catalog"));
  const std::string config = std::string(source) + "/internal/core/config";
  const auto run = base::RunCommand({"cmake", "-DFILES=" + config + "/data/modules.yaml", "-DCATALOG=" + config + "/data/modules.yaml",
                                     "-DENGINE_DIR=" + dir + "/engines", "-DWORK=" + dir + "/work", "-DOUT=" + dir + "/out.cpp",
                                     "-P", config + "/bundle.cmake"},
                                    std::chrono::seconds(30), 1 << 20);
  ASSERT_TRUE(run && run->status.Success());
  EXPECT_EQ(*base::ReadFileLimited(dir + "/work/engines.json", 4096, "too large"),
            "{\"ssh.wasm\":{\"size\":8,\"sha256\":\"93a44bbb96c751218e4c00d479e4c14358122a389acca16205b1e4d0dc5f9476\"}}\n");
  const auto unpacked = base::RunCommand({"gzip", "-dc", dir + "/work/ssh.wasm.gz"}, std::chrono::seconds(5), 4096);
  ASSERT_TRUE(unpacked && unpacked->status.Success());
  EXPECT_EQ(unpacked->out, std::string("\0asm\1\0\0\0", 8));
  const std::string generated = *base::ReadFileLimited(dir + "/out.cpp", 1 << 20, "too large");
  EXPECT_NE(generated.find("{\"ssh.wasm.gz\""), std::string::npos);
  EXPECT_NE(generated.find("{\"engines.json\""), std::string::npos);
  EXPECT_EQ(generated.find("test-engine"), std::string::npos);
}

}  // namespace
}  // namespace core
